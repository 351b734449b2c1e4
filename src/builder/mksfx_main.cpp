// mksfx: builds a self-extracting file from the extractor stub and a list of
// files. Everything is read, checked and packed in memory first; the output
// is written whole, or not at all, only when nothing was refused.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/archive_writer.h"
#include "builder/dos_names.h"
#include "sys/cp437.h"
#include "sys/dos_time.h"
#include "sys/interrupts.h"
#include "sys/version.h"

namespace {

using sfx::builder::ArchiveFile;

constexpr const char* Usage =
    "usage: mksfx [options] -o OUTPUT FILE...\n"
    "  -o OUTPUT      the self-extracting file to write (required)\n"
    "  -s STUB        the extractor stub (default: extractor beside mksfx, or\n"
    "                 ../lib/sfx/extractor or ../libexec/sfx/extractor from it)\n"
    "  -c TEXT        archive comment\n"
    "  -C FILE        archive comment read from FILE\n"
    "  -e NAME=TEXT   comment for the entry named NAME (may repeat)\n"
    "  -m METHOD      use this method (2, 3, 8, 9, 10 or 11) for every file\n"
    "  --best         pack tighter, taking more time (method 11's slower parse)\n"
    "  -j THREADS     pack on this many threads (default: one per processor)\n"
    "  -f NAME        fallback name written into the stub (default: the output's\n"
    "                 name if it is a valid 8.3 name, else SFX.EXE)\n"
    "  -q             quiet: no line per file, no progress\n"
    "  --exact        refuse a name that is not a valid 8.3 name, rather than\n"
    "                 storing the file under a shortened one\n"
    "  -h, --help     this help\n"
    "  --version      the version\n"
    "Comments are UTF-8 text, stored in code page 437 with CR LF line ends.\n"
    "Each FILE is stored under its base name; one that is not a valid 8.3 name\n"
    "is shortened (README.Debian -> README.DEB, clashes made ~1, ~2...).\n"
    "With SOURCE_DATE_EPOCH set, later file dates are stored as that time.\n";

// A message may hold names and arguments as given: each control character in
// it is shown as its code page 437 glyph, never passed to the terminal.
int Fail(const std::string& message) {
  std::string shown;
  for (const char ch : message) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c < 0x20 || c == 0x7F) {
      uint8_t glyph[3];
      const size_t n = sfx::sys::EncodeUtf8(sfx::sys::Cp437GlyphCodePoint(c), glyph);
      shown.append(reinterpret_cast<const char*>(glyph), n);
    } else {
      shown.push_back(ch);
    }
  }
  std::fprintf(stderr, "mksfx: %s\n", shown.c_str());
  return 1;
}

// Reads a whole regular file of at most limit bytes. Anything else (a
// device such as /dev/zero, a FIFO, a folder) is refused before a byte is
// read, and so is a longer file, also one that grows while it is read.
bool ReadRegularFile(const std::string& path, uint64_t limit, std::vector<uint8_t>& out,
                     std::string& error) {
  out.clear();
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    error = "cannot examine " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    error = path + ": is " + std::to_string(st.st_size) + " bytes long; at most " +
            std::to_string(limit) + " bytes fit";
    ok = false;
  } else {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (out.size() + static_cast<size_t>(n) > limit) {
      error = path + ": grew past " + std::to_string(limit) + " bytes while it was read";
      ok = false;
    } else {
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  close(fd);
  if (!ok) out.clear();
  return ok;
}

// Everything behind the stub lies below 4 GiB: a comment's length and the
// stub's are 32-bit, and an archive offset of 0xFFFFFFFF marks a stub that
// carries no archive.
constexpr uint64_t MaxCommentFileSize = 0xFFFFFFFFu;
constexpr uint64_t MaxStubSize = 0xFFFFFFFEu;

std::string BaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

// UTF-8 comment text to code page 437: LF becomes CR LF (a CR LF already
// there stays one), tab and CR pass as they are; any other control character
// or a character code page 437 lacks is refused with a message.
bool CommentToCp437(const std::string& utf8, std::string& out, std::string& error) {
  out.clear();
  size_t i = 0;
  size_t line = 1;
  while (i < utf8.size()) {
    uint32_t cp;
    if (!sfx::builder::NextCodePoint(utf8, i, cp)) {
      error = "line " + std::to_string(line) + " is not valid UTF-8";
      return false;
    }
    if (cp == '\n') {
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      ++line;
      continue;
    }
    if (cp == '\r' || cp == '\t') {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    const int c = sfx::sys::UnicodeToCp437(cp);
    if (c < 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(cp));
      error = "line " + std::to_string(line) + " holds " + hex +
              ", which code page 437 lacks";
      return false;
    }
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// A host (UTF-8) base name as a code page 437 8.3 name.
bool NameToDos(const std::string& host, std::string& dos) {
  char buffer[64];
  if (host.empty() || host.size() >= sizeof buffer) return false;
  if (!sfx::sys::HostNameToDos(host.c_str(), buffer, sizeof buffer)) return false;
  dos = buffer;
  return sfx::builder::IsValidDosName(dos);
}

// The stub beside mksfx, or where an installation puts it: lib/sfx or
// libexec/sfx next to the bin folder that holds mksfx. The first that exists;
// the one beside mksfx when none does, for the message.
std::string DefaultStubPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "extractor";
  self[n] = '\0';
  std::string dir(self);
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return "extractor";
  dir.resize(slash + 1);
  const std::string candidates[] = {dir + "extractor", dir + "../lib/sfx/extractor",
                                    dir + "../libexec/sfx/extractor"};
  for (const std::string& c : candidates) {
    if (access(c.c_str(), R_OK) == 0) return c;
  }
  return candidates[0];
}

// SOURCE_DATE_EPOCH, when set to a number of seconds: no stored date is later.
bool SourceDateEpoch(time_t& epoch) {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return false;
  epoch = static_cast<time_t>(value);
  return true;
}

// The UTF-8 form of a code page 437 name, for messages.
std::string ShownDosName(const std::string& dos) {
  char host[64];
  return sfx::sys::NameToHost(dos.c_str(), host, sizeof host) ? host : dos;
}

struct EntryComment {
  std::string name;  // as given on the command line
  std::string text;  // UTF-8
};

}  // namespace

int main(int argc, char** argv) {
  // A closed descriptor 1 or 2 would be taken by the output file, and the
  // summary or a message written into it.
  if (!sfx::sys::OpenMissingStandardDescriptors()) return 1;
  // A signal that ends the program removes the temporary output file.
  sfx::sys::InstallInterruptHandlers();

  std::string output;
  std::string stubPath;
  bool hasArchiveComment = false;
  std::string archiveCommentUtf8;
  std::string archiveCommentFile;
  std::vector<EntryComment> entryComments;
  int method = -1;
  bool hasFallback = false;
  std::string fallbackUtf8;
  bool quiet = false;
  bool exact = false;
  sfx::builder::PackOptions packOptions;

  constexpr int VersionOption = 0x100;
  constexpr int BestOption = 0x101;
  constexpr int ExactOption = 0x102;
  static const struct option longOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, VersionOption},
      {"best", no_argument, nullptr, BestOption},
      {"exact", no_argument, nullptr, ExactOption},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, ":o:s:c:C:e:m:f:j:qh", longOptions, nullptr)) != -1) {
    switch (opt) {
      case ExactOption:
        exact = true;
        break;
      case 'o':
        output = optarg;
        break;
      case 's':
        stubPath = optarg;
        break;
      case 'c':
      case 'C':
        if (hasArchiveComment) return Fail("the archive comment is given more than once");
        hasArchiveComment = true;
        if (opt == 'c') {
          archiveCommentUtf8 = optarg;
        } else {
          archiveCommentFile = optarg;
        }
        break;
      case 'e': {
        const std::string arg = optarg;
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
          return Fail("-e wants NAME=TEXT, not \"" + arg + "\"");
        }
        entryComments.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
        break;
      }
      case 'm': {
        const std::string arg = optarg;
        if (arg == "2" || arg == "3" || arg == "8" || arg == "9" || arg == "10" || arg == "11") {
          method = std::atoi(arg.c_str());
        } else {
          return Fail("unknown method \"" + arg + "\" (use 2, 3, 8, 9, 10 or 11)");
        }
        break;
      }
      case 'f':
        hasFallback = true;
        fallbackUtf8 = optarg;
        break;
      case 'q':
        quiet = true;
        break;
      case BestOption:
        packOptions.best = true;
        break;
      case 'j': {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > 1024 ||
            optarg[0] == '-' || optarg[0] == '+') {
          return Fail(std::string("-j wants a number of threads from 1 to 1024, not \"") + optarg +
                      "\"");
        }
        packOptions.threads = static_cast<unsigned>(n);
        break;
      }
      case 'h':
        std::fputs(Usage, stdout);
        return 0;
      case VersionOption:
        std::printf("mksfx %s\n", sfx::sys::Version);
        return 0;
      case ':':
        std::fputs(Usage, stderr);
        return Fail(std::string("option -") + static_cast<char>(optopt) + " needs a value");
      default:
        std::fputs(Usage, stderr);
        if (optopt == 0) return Fail(std::string("unknown option ") + argv[optind - 1]);
        return Fail(std::string("unknown option -") + static_cast<char>(optopt));
    }
  }
  if (output.empty()) {
    std::fputs(Usage, stderr);
    return Fail("no output file given (-o OUTPUT)");
  }
  if (optind >= argc) {
    std::fputs(Usage, stderr);
    return Fail("no files given");
  }
  if (stubPath.empty()) stubPath = DefaultStubPath();

  std::string error;

  // The names first, so that a bad one is refused before any file is read.
  std::vector<ArchiveFile> files;
  std::vector<std::string> paths;
  std::vector<std::string> bases;
  for (int a = optind; a < argc; ++a) {
    paths.push_back(argv[a]);
    bases.push_back(BaseName(argv[a]));
  }
  const std::vector<sfx::builder::MappedName> mapped = sfx::builder::MapDosNames(bases);
  for (size_t i = 0; i < paths.size(); ++i) {
    ArchiveFile f;
    if (exact || !mapped[i].changed) {
      if (!NameToDos(bases[i], f.name)) {
        return Fail(paths[i] + ": \"" + bases[i] +
                    "\" is not a valid 8.3 file name (1 to 8 characters, optionally a dot and 1 "
                    "to 3 more, no spaces or characters code page 437 lacks)");
      }
    } else {
      f.name = mapped[i].dos;
    }
    for (size_t j = 0; j < files.size(); ++j) {
      if (sfx::builder::SameDosName(files[j].name, f.name)) {
        return Fail(paths[i] + ": the name " + bases[i] + " is given twice (also " + paths[j] + ")");
      }
    }
    files.push_back(std::move(f));
  }
  if (!quiet) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (!exact && mapped[i].changed) {
        std::printf("%s -> %s\n", bases[i].c_str(), ShownDosName(files[i].name).c_str());
      }
    }
  }

  for (const EntryComment& c : entryComments) {
    // NAME is the file's name as given, or the 8.3 name it is stored under.
    std::string dos;
    size_t index = files.size();
    for (size_t j = 0; j < files.size(); ++j) {
      if (bases[j] == c.name) index = j;
    }
    if (index == files.size() && NameToDos(c.name, dos)) {
      for (size_t j = 0; j < files.size(); ++j) {
        if (sfx::builder::SameDosName(files[j].name, dos)) index = j;
      }
    }
    if (index == files.size()) return Fail("-e " + c.name + ": no file of that name is given");
    if (files[index].hasComment) return Fail("-e " + c.name + ": a second comment for that file");
    if (!CommentToCp437(c.text, files[index].comment, error)) {
      return Fail("comment for " + c.name + ": " + error);
    }
    files[index].hasComment = true;
  }

  std::string archiveComment;
  if (hasArchiveComment) {
    if (!archiveCommentFile.empty()) {
      std::vector<uint8_t> bytes;
      if (!ReadRegularFile(archiveCommentFile, MaxCommentFileSize, bytes, error)) return Fail(error);
      archiveCommentUtf8.assign(bytes.begin(), bytes.end());
      // A text file ends in a line end; the comment's own line end is added
      // when it is shown, so one final line end is dropped.
      if (!archiveCommentUtf8.empty() && archiveCommentUtf8.back() == '\n') {
        archiveCommentUtf8.pop_back();
        if (!archiveCommentUtf8.empty() && archiveCommentUtf8.back() == '\r')
          archiveCommentUtf8.pop_back();
      }
    }
    if (!CommentToCp437(archiveCommentUtf8, archiveComment, error)) {
      return Fail("archive comment: " + error);
    }
  }

  std::string fallback;
  if (hasFallback) {
    if (!NameToDos(fallbackUtf8, fallback)) {
      return Fail("-f " + fallbackUtf8 + ": not a valid 8.3 file name");
    }
  } else if (!NameToDos(BaseName(output), fallback)) {
    fallback = "SFX.EXE";
  }

  time_t epoch = 0;
  const bool hasEpoch = SourceDateEpoch(epoch);
  // The files read, by device and inode: the output must be none of them.
  struct Identity {
    dev_t device;
    ino_t inode;
  };
  std::vector<Identity> inputs;
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    if (stat(paths[i].c_str(), &st) != 0) {
      return Fail("cannot open " + paths[i] + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) return Fail(paths[i] + ": is a directory, not a file");
    if (!S_ISREG(st.st_mode)) return Fail(paths[i] + ": not a regular file");
    if (static_cast<uint64_t>(st.st_size) > sfx::builder::MaxExpandedSize) {
      return Fail(paths[i] + ": is " + std::to_string(st.st_size) +
                  " bytes long; an entry holds at most " +
                  std::to_string(sfx::builder::MaxExpandedSize) + " bytes");
    }
    if (!sfx::builder::ReadWholeFile(paths[i], files[i].data, error)) return Fail(error);
    inputs.push_back({st.st_dev, st.st_ino});
    time_t modified = st.st_mtime;
    if (hasEpoch && modified > epoch) modified = epoch;
    const sfx::sys::DosDateTime dt = sfx::sys::DosDateTimeFromUnix(modified);
    files[i].date = dt.date;
    files[i].time = dt.time;
    files[i].hasMode = true;
    files[i].mode = st.st_mode & 07777;
  }

  std::vector<uint8_t> stub;
  if (!ReadRegularFile(stubPath, MaxStubSize, stub, error)) return Fail("stub: " + error);
  struct stat stubStat;
  if (stat(stubPath.c_str(), &stubStat) == 0) inputs.push_back({stubStat.st_dev, stubStat.st_ino});

  // Writing the output over one of the files it is made from would lose it.
  struct stat outStat;
  if (stat(output.c_str(), &outStat) == 0) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].device != outStat.st_dev || inputs[i].inode != outStat.st_ino) continue;
      return Fail(output + ": is the same file as " + (i < paths.size() ? paths[i] : "the stub " + stubPath) +
                  "; the output must be a file of its own");
    }
  }

  std::vector<uint8_t> archive;
  std::vector<sfx::builder::ComposedEntry> entries;
  packOptions.forcedMethod = method;
  // The progress line goes to a terminal only, never into a pipe or a log.
  packOptions.showProgress = !quiet && isatty(STDERR_FILENO) == 1;
  if (!sfx::builder::ComposeArchive(files, hasArchiveComment, archiveComment, packOptions,
                                    archive, entries, error)) {
    return Fail(error);
  }

  std::vector<uint8_t> image;
  if (!sfx::builder::MakeSelfExtractor(stub, archive, fallback, image, error)) {
    return Fail(stubPath + ": " + error);
  }
  if (!sfx::builder::WriteFileWhole(output, image, true, error)) return Fail(error);

  if (!quiet) {
    for (size_t i = 0; i < files.size(); ++i) {
      std::printf("%-12s  method %2u  %10zu -> %10zu\n", BaseName(paths[i]).c_str(),
                  static_cast<unsigned>(entries[i].method), entries[i].expandedSize,
                  entries[i].packedSize);
    }
    std::printf("%s: %zu bytes (stub %zu, archive %zu)\n", output.c_str(), image.size(),
                stub.size(), archive.size());
  }
  return 0;
}
