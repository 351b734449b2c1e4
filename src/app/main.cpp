// The extractor's entry point on Linux: turns the arguments into a command
// tail, parses it, runs the archive and ends with the ExitStatus.
#include <unistd.h>

#include <cstring>

#include "app/archive_location.h"
#include "app/command_line.h"
#include "app/process_archive.h"
#include "app/run_state.h"
#include "sys/arena.h"
#include "sys/interrupts.h"
#include "sys/posix_platform.h"
#include "sys/shown_text.h"

namespace {

// Failures found before anything is read end the program with this status, as
// a reported error does.
constexpr int RefusedStatus = 7;
constexpr size_t TailSize = 4096;

void SayError(const char* a, const char* b = "", const char* c = "") {
  // The parts may hold an argument as given: it is shown, never obeyed.
  const char* parts[] = {"extractor: ", a, b, c};
  for (const char* p : parts) sfx::sys::WriteShown(2, p);
  const ssize_t ignored = write(2, "\n", 1);
  (void)ignored;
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
