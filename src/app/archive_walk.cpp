/*
 * Turns the format reader's steps into console text and prints each entry's comment when its turn
 * comes. HandleSource feeds the reader from an open handle, and TakeStep tells its caller whether
 * a step gave something to work on. ReadNextComment has to run before the first ShowComment, since
 * it fetches the pending record; ShowComment then calls it again after a comment it has printed.
 */
#include "app/archive_walk.h"

namespace sfx::app {

archive::ReadResult HandleSource::ReadAt(uint64_t offset, uint8_t* buffer, size_t count) {
  platform_.MoveFilePointer(handle_, 0, offset);
  const sys::DosResult r = platform_.ReadFile(handle_, buffer, static_cast<uint16_t>(count));
  // The platform's one value is the byte count on success and the error code on failure, so it
  // goes into one field and the other is zeroed.
  return {r.ok, r.ok ? r.value : 0u, r.ok ? uint16_t{0} : r.value};
}

bool TakeStep(RunState& run, const archive::ReadStep& step, bool quiet) {
  for (uint8_t i = 0; !quiet && i < step.warningCount; ++i) {
    const archive::Warning& w = step.warnings[i];
    if (w.kind == archive::WarningKind::SkippedBytes ||
        w.kind == archive::WarningKind::SkippedRecordBytes) {
      sys::PrintString(run, "Skipped ");
      sys::PrintNumber(run, static_cast<uint32_t>(w.count));
      sys::PrintLine(run, " bytes.");
    } else {
      sys::PrintLine(run, "Warning!  Encountered bad archive header!");
    }
  }
  if (step.status == archive::ReadStatus::Failed) sys::ReportDosError(run, step.error);
  return step.status == archive::ReadStatus::Item;
}

void ReadNextComment(RunState& run, Comments& c) {
  // Cleared first, so that the end of the list or a failed read leaves nothing pending.
  c.hasPending = false;
  while (TakeStep(run, c.records.Next(c.pending), false)) {
    if (c.pending.type == archive::RecordComment) {
      // A comment numbered 0xFFFF never comes up: it holds the list there.
      c.hasPending = c.pending.entryNumber != 0xFFFF;
      return;
    }
  }
}

void ShowComment(RunState& run, Comments& c) {
  const uint16_t turn = run.entryCounter++;
  // Only one record is held, so a comment numbered below the current turn keeps those behind it
  // waiting; the records need to be in entry order.
  if (!c.hasPending || c.pending.entryNumber != turn) return;

  // The text goes through the InputBuffer in chunks one byte short of its
  // size, so the NUL behind each chunk fits.
  uint64_t at = c.pending.dataOffset;
  uint32_t remaining = c.pending.length;
  // With an input buffer of 1024 bytes, a comment of 2500 is printed as 1023, 1023 and 454.
  const uint16_t chunk = static_cast<uint16_t>(run.buffers.inputSize - 1);
  while (remaining != 0) {
    const uint16_t want = remaining < chunk ? static_cast<uint16_t>(remaining) : chunk;
    const archive::ReadResult r = c.source.ReadAt(at, run.buffers.input, want);
    if (!r.ok) {
      sys::ReportDosError(run, r.error);
      c.hasPending = false;  // the list ends here
      return;
    }
    // The data ended before the recorded length; without this the loop would never finish.
    if (r.count == 0) break;
    run.buffers.input[r.count] = 0;
    remaining -= static_cast<uint32_t>(r.count);
    at += r.count;
    sys::PrintString(run, reinterpret_cast<const char*>(run.buffers.input));
  }
  sys::PrintString(run, "\r\n");
  ReadNextComment(run, c);
}

}  // namespace sfx::app
