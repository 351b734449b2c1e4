// The extractor's entry point on Linux: reads the argument words, answers
// --help and --version, refuses what it cannot do before anything is read,
// makes the output folder ready, runs the archive and ends with the
// ExitStatus.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#include "app/archive_location.h"
#include "app/command_line.h"
#include "app/process_archive.h"
#include "app/run_state.h"
#include "sys/arena.h"
#include "sys/console.h"
#include "sys/folders.h"
#include "sys/interrupts.h"
#include "sys/posix_platform.h"
#include "sys/version.h"

namespace {

// Failures found before anything is read end the program with this status, as
// a reported error does.
constexpr int RefusedStatus = 7;

// Text of the front end, to standard output or standard error. Words that
// came from outside (the program's name, an argument) show control
// characters as glyphs, as everywhere on the console.
class Say {
 public:
  explicit Say(int fd) : platform_(fd, -1), console_(platform_) {}
  Say& operator<<(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p == '\n') {
        console_.PutChar('\n');
      } else {
        const char one[2] = {*p, '\0'};
        console_.PutHostText(one);
      }
    }
    return *this;
  }
  ~Say() { console_.Flush(true); }

 private:
  sfx::sys::PosixPlatform platform_;
  sfx::sys::Console console_;
};

const char* BaseName(const char* path) {
  if (path == nullptr || path[0] == '\0') return "extractor";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

void PrintUsage(const char* name) {
  Say(1) << "Usage: " << name << " [options] [FOLDER]\n"
         << "Expands the files of this self-extracting archive into FOLDER (made if\n"
            "missing) or the current folder.\n"
            "  -w, /W        overwrite existing files without asking\n"
            "  -n            never overwrite existing files\n"
            "  -l, --list    list the files and write nothing\n"
            "  -t, --test    expand and check the files and write nothing\n"
            "  -q, --quiet   no line for files that expand well\n"
            "  -h, --help    this text\n"
            "  --version     the version\n"
            "  --            every later word is the folder\n"
            "Exit status: 0 all well; 1 a file failed its check or was not written;\n"
            "2 too little memory; 7 an error that stopped the run, or a refusal.\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sfx;

  // Descriptors 0 to 2 closed at start-up would be taken by the first files
  // opened: the own file as standard input would answer the overwrite
  // question from the archive's bytes.
  if (!sys::OpenMissingStandardDescriptors()) return RefusedStatus;
  // Console output is not checked: a closed pipe on standard output loses the
  // text, but must not kill the program halfway through writing a file. A
  // signal that ends the program leaves no temporary file behind.
  sys::InstallInterruptHandlers();

  const char* name = BaseName(argc > 0 ? argv[0] : nullptr);
  const app::Arguments args = app::ReadArguments(argc, argv);
  switch (args.request) {
    case app::Request::Run:
      break;
    case app::Request::Help:
      PrintUsage(name);
      return 0;
    case app::Request::Version:
      Say(1) << name << " " << sys::Version << "\n";
      return 0;
    case app::Request::UnknownOption:
      Say(2) << name << ": unknown option " << args.word << "\n"
             << "Try '" << name << " --help' for more information.\n";
      return RefusedStatus;
    case app::Request::TwoFolders:
      Say(2) << name << ": more than one output folder: " << args.folder << " and " << args.word
             << " (quote a folder name that holds spaces)\n";
      return RefusedStatus;
  }

  const ArchiveLocation where = app::ReadArchiveLocation();
  if (where.archiveOffset == 0xFFFFFFFF) {
    Say(2) << name << ": no archive is attached to this program; make a self-extracting file "
                      "with mksfx\n";
    return RefusedStatus;
  }

  const char* folder = args.folder != nullptr && args.folder[0] != '\0' ? args.folder : "";
  if (folder[0] != '\0') {
    const int err = sys::PrepareFolder(folder, args.mode == RunMode::Extract);
    // Listing and testing write nothing, so a folder that is not there is no
    // concern of theirs.
    if (err != 0 && !(err == ENOENT && args.mode != RunMode::Extract)) {
      Say(2) << name << ": " << folder
             << (err == ENOTDIR ? ": not a folder\n" : ": cannot make the folder: ")
             << (err == ENOTDIR ? "" : strerror(err)) << (err == ENOTDIR ? "" : "\n");
      return RefusedStatus;
    }
  }

  sys::PosixPlatform platform;
  sys::Arena arena;
  RunState run(platform, arena, where);
  run.overwriteFlag = args.overwriteFlag;
  run.mode = args.mode;
  run.quietOutput = args.quiet;
  run.outputFolder = folder;
  run.showBar = !args.quiet && platform.ConsoleIsTerminal();
  run.exitStatus = 0;
  app::ProcessArchive(run);
  run.console.Flush(true);
  return run.exitStatus;
}
