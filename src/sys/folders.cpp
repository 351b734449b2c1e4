#include "sys/folders.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstring>

namespace sfx::sys {

namespace {

int FolderState(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

int PrepareFolder(const char* path, bool create) {
  const int state = FolderState(path);
  if (state != ENOENT || !create) return state;
  char partial[PATH_MAX];
  const size_t length = std::strlen(path);
  if (length >= sizeof partial) return ENAMETOOLONG;
  std::memcpy(partial, path, length + 1);
  // Each parent in turn, then the folder itself; one that is there already
  // is passed over.
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    if (partial[i - 1] == '/') continue;
    const char kept = partial[i];
    partial[i] = '\0';
    if (mkdir(partial, 0777) != 0 && errno != EEXIST) return errno;
    partial[i] = kept;
  }
  return FolderState(path);
}

}  // namespace sfx::sys
