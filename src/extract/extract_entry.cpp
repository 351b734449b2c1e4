#include "extract/extract_entry.h"

#include <cstring>

#include "extract/expand_entry.h"

namespace sfx::extract {

bool IsSafeEntryName(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

namespace {

// Reported as a path that cannot be found: "Could not open " and the path,
// the ExitStatus left as it is. The prefix holds at most 79 characters and the
// name 13, so the joined path fits here even when it does not fit outputPath.
void RefuseEntry(RunState& run, const char* outputPrefix, const char* name) {
  char path[OutputPrefixSize + 14];
  const size_t prefixLength = std::strlen(outputPrefix);
  std::memcpy(path, outputPrefix, prefixLength);
  std::memcpy(path + prefixLength, name, std::strlen(name) + 1);
  sys::ReportOpenFailure(run, {false, sys::DosPathNotFound}, path);
}

}  // namespace

void ExtractEntry(RunState& run, const char* outputPrefix) {
  const archive::EntryHeader& header = run.header;
  if (!MethodSupported(header.method)) {
    sys::PrintString(run, "compression type ");
    sys::PrintNumber(run, header.method);
    sys::PrintLine(run, " not supported.");
    return;
  }

  // The output path: the prefix, then the name as stored. A name that would
  // leave the output directory, or a path longer than the buffer holds, is
  // refused before the existence test, so no question is asked for it.
  const size_t prefixLength = std::strlen(outputPrefix);
  const size_t nameLength = std::strlen(header.name);
  if (!IsSafeEntryName(header.name) || prefixLength + nameLength >= OutputPathSize) {
    RefuseEntry(run, outputPrefix, header.name);
    return;
  }
  char outputPath[OutputPathSize];
  std::memcpy(outputPath, outputPrefix, prefixLength);
  std::memcpy(outputPath + prefixLength, header.name, nameLength + 1);

  const bool exists = run.platform.FindFirst(outputPath);
  if (exists && run.overwriteFlag != 1) {
    sys::PrintPath(run, outputPath);
    sys::PrintString(run, " exists.  Overwrite it?");
    if (sys::AskYesNo(run) == 0) return;
  }

  const uint16_t handle = sys::CreateFile(run, outputPath);
  if (handle == NoHandle) return;
  run.outputHandle = handle;
  const uint16_t expanded = ExpandEntry(run);
  run.platform.SetFileDateTime(handle, header.date, header.time);
  if (run.entryMode != archive::NoMode) run.platform.SetFileMode(handle, run.entryMode);
  run.platform.CloseFile(handle);
  run.outputHandle = NoHandle;
  if (expanded == 0) run.platform.DeleteFile(outputPath);
}

}  // namespace sfx::extract
