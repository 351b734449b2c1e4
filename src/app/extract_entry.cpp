#include "app/extract_entry.h"

#include <cstring>

#include "app/expand_entry.h"
#include "extract/method_table.h"
#include "sys/cp437.h"

namespace sfx::app {

using extract::IsSafeEntryName;
using extract::MethodSupported;

namespace {

// The output path: the folder as typed, a '/' unless it already ends in one,
// and the stored name in UTF-8. False when it does not fit (the front end
// refuses a folder that long before the run).
bool BuildOutputPath(RunState& run, const char* name) {
  const char* folder = run.outputFolder;
  const size_t folderLength = std::strlen(folder);
  char* path = run.outputPath;
  path[0] = '\0';
  if (folderLength + 2 > OutputPathSize) return false;
  std::memcpy(path, folder, folderLength);
  size_t used = folderLength;
  if (used > 0 && path[used - 1] != '/') path[used++] = '/';
  if (sys::NameToHost(name, path + used, OutputPathSize - used)) return true;
  path[used] = '\0';
  return false;
}

}  // namespace

bool CommitOutput(RunState& run) {
  if (run.outputHandle == NoHandle) return true;
  // The stamp's outcome is ignored, as it always was.
  run.platform.SetFileDateTime(run.outputHandle, run.header.date, run.header.time);
  if (run.entryMode != archive::NoMode) run.platform.SetFileMode(run.outputHandle, run.entryMode);
  const sys::DosResult r = run.platform.CommitFile(run.outputHandle);
  if (r.ok) return true;
  sys::ReportOpenFailure(run, r, run.outputPath);
  return false;
}

void ExtractEntry(RunState& run) {
  const archive::EntryHeader& header = run.header;
  ++run.entriesSeen;
  if (!MethodSupported(header.method)) {
    if (run.quietOutput) run.failureLabel = header.name;
    sys::BeginFailure(run);
    sys::PrintString(run, "compression type ");
    sys::PrintNumber(run, header.method);
    sys::PrintLine(run, " not supported.");
    // An entry that is never written is a failure a script must see.
    if (run.exitStatus < 1) run.exitStatus = 1;
    ++run.entriesFailed;
    return;
  }

  if (run.mode == RunMode::Test) {
    // Expanded to nowhere: no file is looked for, made, changed or deleted.
    run.outputHandle = NoHandle;
    if (ExpandEntry(run) == 0) ++run.entriesFailed;
    return;
  }

  // A name that would leave the output folder, or a path the buffer cannot
  // hold, is refused before the existence test, so no question is asked.
  if (!BuildOutputPath(run, header.name) || !IsSafeEntryName(header.name)) {
    sys::ReportOpenFailure(run, {false, sys::DosPathNotFound}, run.outputPath);
    return;
  }
  const char* outputPath = run.outputPath;

  if (run.platform.FindFirst(outputPath)) {
    if (run.overwriteFlag == OverwriteNever) return;
    if (run.overwriteFlag != OverwriteAlways) {
      sys::PrintPath(run, outputPath);
      sys::PrintString(run, " exists.  Overwrite it?");
      if (sys::AskYesNo(run) == 0) return;
    }
  }

  const uint16_t handle = sys::CreateFile(run, outputPath);
  if (handle == NoHandle) return;
  run.outputHandle = handle;
  // A failure after the create leaves nothing: the new file is abandoned.
  if (ExpandEntry(run) == 0) {
    run.platform.AbandonFile(handle);
    ++run.entriesFailed;
  }
  run.outputHandle = NoHandle;
}

}  // namespace sfx::app
