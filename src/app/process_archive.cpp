#include "app/process_archive.h"

#include "archive/comments.h"
#include "archive/header_reader.h"
#include "archive/mode_records.h"
#include "decoders/adaptive_lzw.h"
#include "extract/extract_entry.h"
#include "extract/listing.h"

namespace sfx::app {

namespace {
constexpr uint16_t LeftFree = 375;        // paragraphs: 6000 bytes left free by each buffer
constexpr uint16_t LargestBuffer = 4064;  // paragraphs: 65,024 bytes
constexpr uint16_t SmallestBuffer = 62;

// The permission bits by entry number, found when the first pass ends. In
// static storage, so that its 128 KiB cost no file bytes and only the pages
// written are ever touched; one run at a time uses it.
archive::ModeTable entryModes;
}  // namespace

uint16_t AllocateBuffer(RunState& run, uint16_t divisor, uint8_t*& block) {
  uint8_t* unused = nullptr;
  uint16_t largest = 0;
  if (run.arena.Allocate(0xFFFF, unused, largest)) {
    // Cannot happen: the arena never holds 0xFFFF free paragraphs once the
    // WorkArea is taken. Treat it as a block of that size.
    largest = 0xFFFF;
  }
  const uint16_t share = largest / divisor;
  if (share < LeftFree) {
    sys::ReportNoMemory(run);
    return 0;
  }
  uint16_t paragraphs = static_cast<uint16_t>((share - LeftFree) & ~0x1Fu);
  if (paragraphs < SmallestBuffer) {
    sys::ReportNoMemory(run);
    return 0;
  }
  if (paragraphs > LargestBuffer) paragraphs = LargestBuffer;
  if (!run.arena.Allocate(paragraphs, block, largest)) {
    sys::ReportNoMemory(run);
    return 0;
  }
  return static_cast<uint16_t>(paragraphs * 16);
}

const char* LocateOwnFile(RunState& run) {
  if (run.platform.GetOwnPath(run.ownPath, sizeof run.ownPath)) return run.ownPath;
  return run.location.fallbackName;
}

void FirstPass(RunState& run) {
  run.quietFlag = 1;
  while (archive::ReadEntryHeader(run) == archive::HeaderResult::Ready) {
    run.platform.MoveFilePointer(run.archiveHandle, 0,
                                 run.scanPosition + run.header.packedSize + 28);
  }
  run.quietFlag = 0;
  run.commentHandle = run.archiveHandle;
  run.platform.MoveFilePointer(run.commentHandle, 0, run.scanPosition + 1);
  entryModes.Clear();
  archive::ReadModeRecords(run.platform, run.commentHandle, entryModes);
  run.entryCounter = 0;
  archive::ReadExtRecord(run);
  archive::ShowComment(run);
}

namespace {

// The second pass: each entry's comment, and the entry extracted, tested or
// listed (its line before its comment), until the archive ends or the
// ExitStatus reaches 2.
void SecondPass(RunState& run) {
  const bool listing = run.mode == RunMode::List;
  uint64_t nextHeader = run.location.archiveOffset;
  // Counts the entries read as EntryCounter does, but never wraps: entries
  // beyond the 65,535th have no permission bits.
  uint32_t entryNumber = 0;
  for (;;) {
    run.platform.MoveFilePointer(run.archiveHandle, 0, nextHeader);
    if (archive::ReadEntryHeader(run) != archive::HeaderResult::Ready) return;
    if (listing) extract::ListEntry(run);
    archive::ShowComment(run);
    run.entryMode = entryModes.Find(++entryNumber);
    // Taken before extraction, so the next header is found wherever the
    // extraction leaves the handle.
    nextHeader = TellPosition(run, run.archiveHandle) + run.header.packedSize;
    if (!listing) extract::ExtractEntry(run);
    if (run.exitStatus >= 2) return;
  }
}

}  // namespace

void ProcessArchive(RunState& run) {
  const uint16_t workParagraphs =
      static_cast<uint16_t>((decoders::AdaptiveLzwStateSize() + 15u) / 16u);
  uint16_t largest = 0;
  if (!run.arena.Allocate(workParagraphs, run.workArea, largest)) {
    sys::ReportNoMemory(run);
    return;
  }
  run.inputBufferSize = AllocateBuffer(run, 2, run.inputBuffer);
  if (run.inputBufferSize == 0) return;
  run.outputBufferSize = AllocateBuffer(run, 1, run.outputBuffer);
  if (run.outputBufferSize == 0) return;

  const char* ownName = LocateOwnFile(run);
  uint16_t handle = sys::OpenForReading(run, ownName);
  if (handle == NoHandle) return;
  run.archiveHandle = handle;
  run.platform.MoveFilePointer(run.archiveHandle, 0, run.location.archiveOffset);

  FirstPass(run);

  handle = sys::OpenForReading(run, ownName);
  if (handle == NoHandle) return;
  run.archiveHandle = handle;

  SecondPass(run);
  if (run.mode == RunMode::List) extract::PrintListTotals(run);
  if (run.mode == RunMode::Test) extract::PrintTestResult(run);
}

}  // namespace sfx::app
