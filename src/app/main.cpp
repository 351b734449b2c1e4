// The extractor's entry point on Linux: turns the arguments into a command
// tail, parses it, runs the archive and ends with the ExitStatus.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "app/archive_location.h"
#include "app/command_line.h"
#include "app/process_archive.h"
#include "app/run_state.h"
#include "sys/arena.h"
#include "sys/posix_platform.h"

namespace {

// Failures found before anything is read end the program with this status, as
// a reported error does.
constexpr int RefusedStatus = 7;
constexpr size_t TailSize = 4096;

void SayError(const char* a, const char* b = "", const char* c = "") {
  const char* parts[] = {"extractor: ", a, b, c, "\n"};
  for (const char* p : parts) {
    const ssize_t ignored = write(2, p, std::strlen(p));
    (void)ignored;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sfx;

  // Console output is not checked: a closed pipe on standard output loses the
  // text, but must not kill the program halfway through writing a file.
  signal(SIGPIPE, SIG_IGN);

  static char tail[TailSize];
  int bad = 0;
  switch (app::BuildCommandTail(argc, argv, tail, sizeof tail, &bad)) {
    case app::ArgumentsResult::Ok:
      break;
    case app::ArgumentsResult::Unrepresentable:
      SayError("cannot pass \"", argv[bad],
               "\": it holds white space, a control character or a character code page 437 lacks");
      return RefusedStatus;
    case app::ArgumentsResult::TooLong:
      SayError("the command line is too long");
      return RefusedStatus;
  }

  const ArchiveLocation where = app::ReadArchiveLocation();
  if (where.archiveOffset == 0xFFFFFFFF) {
    SayError("no archive is attached to this program; make a self-extracting file with mksfx");
    return RefusedStatus;
  }

  sys::PosixPlatform platform;
  sys::Arena arena;
  RunState run(platform, arena, where);

  if (app::ParseCommandTail(tail, run.outputPrefix, run.overwriteFlag) !=
      app::TailResult::Ok) {
    SayError("the output directory name is too long (at most 78 characters)");
    return RefusedStatus;
  }
  run.exitStatus = 0;
  app::ProcessArchive(run, run.outputPrefix);
  run.console.Flush();
  return run.exitStatus;
}
