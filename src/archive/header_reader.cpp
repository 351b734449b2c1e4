#include "archive/header_reader.h"

namespace sfx::archive {

namespace {

// Reads count bytes into buffer; false after a DOS error has been reported.
bool ReadInto(RunState& run, uint8_t* buffer, uint16_t count, uint16_t& got) {
  const sys::DosResult r = run.platform.ReadFile(run.archiveHandle, buffer, count);
  if (!r.ok) {
    sys::ReportDosError(run, r.value);
    return false;
  }
  got = r.value;
  return true;
}

HeaderResult Deliver(const EntryHeader& header) {
  return header.method == 0 ? HeaderResult::NoMoreEntries : HeaderResult::Ready;
}

}  // namespace

HeaderResult ReadEntryHeader(RunState& run) {
  EntryHeader& header = run.header;
  run.scanPosition = TellPosition(run, run.archiveHandle) + 1;
  ResetHeader(header);
  uint16_t got = 0;
  if (!ReadInto(run, header.raw, HeaderSize, got)) return HeaderResult::NoMoreEntries;
  DecodeHeader(header);
  if (ValidateHeader(header)) return Deliver(header);

  if (run.quietFlag != 1) sys::PrintLine(run, "Warning!  Encountered bad archive header!");

  // The scan begins with the second byte of the bad header. It reads one byte
  // at a time and goes back behind each rejected 0x1A, so a valid header that
  // overlaps a rejected candidate is still found.
  const uint64_t recoveryStart = run.scanPosition;
  run.platform.MoveFilePointer(run.archiveHandle, 0, run.scanPosition);
  for (;;) {
    uint8_t byte = 0;
    if (!ReadInto(run, &byte, 1, got)) return HeaderResult::NoMoreEntries;
    if (got == 0) return HeaderResult::NoMoreEntries;
    if (byte != HeaderMarker) continue;
    run.scanPosition = TellPosition(run, run.archiveHandle);
    ResetHeader(header);
    header.raw[0] = HeaderMarker;
    if (!ReadInto(run, header.raw + 1, HeaderSize - 1, got)) return HeaderResult::NoMoreEntries;
    DecodeHeader(header);
    if (ValidateHeader(header)) break;
    run.platform.MoveFilePointer(run.archiveHandle, 0, run.scanPosition);
  }

  if (run.quietFlag != 1) {
    sys::PrintString(run, "Skipped ");
    sys::PrintNumber(run, static_cast<uint32_t>(run.scanPosition - recoveryStart));
    sys::PrintLine(run, " bytes.");
  }
  return Deliver(header);
}

}  // namespace sfx::archive
