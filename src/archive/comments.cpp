#include "archive/comments.h"

#include <cstring>

namespace sfx::archive {

namespace {

enum class Fetch { Ok, Short, Failed };

Fetch ReadRecordBytes(RunState& run, uint8_t* into, uint16_t count) {
  const sys::DosResult r = run.platform.ReadFile(run.commentHandle, into, count);
  if (!r.ok) {
    sys::ReportDosError(run, r.value);
    return Fetch::Failed;
  }
  return r.value < count ? Fetch::Short : Fetch::Ok;
}

void DecodeRecord(ExtRecordHeader& rec) {
  const uint8_t* r = rec.raw;
  rec.marker = r[0];
  rec.type = r[1];
  rec.entryNumber = static_cast<uint16_t>(r[2] | (r[3] << 8));
  rec.length = static_cast<uint32_t>(r[4]) | (static_cast<uint32_t>(r[5]) << 8) |
               (static_cast<uint32_t>(r[6]) << 16) | (static_cast<uint32_t>(r[7]) << 24);
}

// A record candidate found by the recovery scan is taken when its type is
// one this program knows (the end of the list or a comment): records of other
// types met inside a damaged region are more likely stray bytes than records.
bool CandidateTaken(const ExtRecordHeader& rec) { return rec.type <= 1; }

// Recovery after a record whose first byte is not 0xFE: scan one byte at a
// time from the byte after it for a 0xFE that begins an acceptable record.
// False: the list has ended.
bool RecoverRecord(RunState& run) {
  const uint64_t scanStart = run.scanPosition;
  run.platform.MoveFilePointer(run.commentHandle, 0, run.scanPosition);
  ExtRecordHeader& rec = run.pending;
  for (;;) {
    uint8_t byte = 0;
    const sys::DosResult r = run.platform.ReadFile(run.commentHandle, &byte, 1);
    if (!r.ok) {
      sys::ReportDosError(run, r.value);
      return false;
    }
    if (r.value == 0) return false;
    if (byte != ExtRecordMarker) continue;
    run.scanPosition = TellPosition(run, run.commentHandle);
    rec.raw[0] = ExtRecordMarker;
    if (ReadRecordBytes(run, rec.raw + 1, 7) != Fetch::Ok) return false;
    DecodeRecord(rec);
    if (CandidateTaken(rec)) break;
    run.platform.MoveFilePointer(run.commentHandle, 0, run.scanPosition);
  }
  sys::PrintString(run, "Skipped ");
  sys::PrintNumber(run, static_cast<uint32_t>(run.scanPosition - scanStart));
  sys::PrintLine(run, " bytes.");
  return true;
}

}  // namespace

bool ReadExtRecord(RunState& run) {
  ExtRecordHeader& rec = run.pending;
  for (;;) {
    run.scanPosition = TellPosition(run, run.commentHandle) + 1;
    rec.entryNumber = NoCommentPending;
    if (ReadRecordBytes(run, rec.raw, 8) != Fetch::Ok) {
      rec.entryNumber = NoCommentPending;
      return false;
    }
    DecodeRecord(rec);
    if (rec.marker != ExtRecordMarker) {
      sys::PrintLine(run, "Warning!  Encountered bad archive header!");
      if (!RecoverRecord(run)) {
        rec.entryNumber = NoCommentPending;
        return false;
      }
    }
    if (rec.type == 0) {
      rec.entryNumber = NoCommentPending;
      return false;
    }
    if (rec.type == 1) return true;
    run.platform.MoveFilePointer(run.commentHandle, 1, rec.length);
  }
}

void ShowComment(RunState& run) {
  const uint16_t turn = run.entryCounter++;
  ExtRecordHeader& rec = run.pending;
  if (rec.entryNumber == NoCommentPending || rec.entryNumber != turn) return;

  // The text goes through the InputBuffer in chunks one byte short of its
  // size, so the NUL behind each chunk fits.
  uint32_t remaining = rec.length;
  const uint16_t chunk = static_cast<uint16_t>(run.inputBufferSize - 1);
  while (remaining != 0) {
    const uint16_t want = remaining < chunk ? static_cast<uint16_t>(remaining) : chunk;
    const sys::DosResult r = run.platform.ReadFile(run.commentHandle, run.inputBuffer, want);
    if (!r.ok) {
      sys::ReportDosError(run, r.value);
      return;  // the comment stays pending under a number already passed
    }
    if (r.value == 0) break;
    run.inputBuffer[r.value] = 0;
    remaining -= r.value;
    sys::PrintString(run, reinterpret_cast<const char*>(run.inputBuffer));
  }
  sys::PrintString(run, "\r\n");
  ReadExtRecord(run);
}

}  // namespace sfx::archive
