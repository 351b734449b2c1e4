#include "app/process_archive.h"

#include "app/archive_walk.h"
#include "app/extract_entry.h"
#include "app/listing.h"
#include "archive/mode_records.h"
#include "decoders/adaptive_lzw.h"
#include "decoders/lzw.h"

namespace sfx::app {

namespace {
constexpr uint16_t LeftFree = 375;        // paragraphs: 6000 bytes left free by each buffer
constexpr uint16_t LargestBuffer = 4064;  // paragraphs: 65,024 bytes
constexpr uint16_t SmallestBuffer = 62;

// The permission bits by entry number, found when the first pass ends. In
// static storage, so that its 128 KiB cost no file bytes and only the pages
// written are ever touched; one run at a time uses it.
archive::ModeTable entryModes;
// The LZW decoder's strings held whole, static for the same reason.
alignas(16) uint8_t lzwStrings[decoders::LzwHeldTableBytes];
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

uint64_t FirstPass(RunState& run) {
  HandleSource source(run.platform, run.archiveHandle);
  archive::ArchiveReader reader(source, run.location.archiveOffset);
  archive::Entry entry;
  while (TakeStep(run, reader.NextEntry(entry), true)) {
  }
  const uint64_t recordsOffset = reader.RecordsOffset();
  run.commentHandle = run.archiveHandle;
  run.platform.MoveFilePointer(run.commentHandle, 0, recordsOffset);
  entryModes.Clear();
  archive::ReadModeRecords(run.platform, run.commentHandle, entryModes);
  run.entryCounter = 0;
  return recordsOffset;
}

namespace {

// The second pass: each entry's comment, and the entry extracted, tested or
// listed (its line before its comment), until the archive ends or the
// ExitStatus reaches 2.
void SecondPass(RunState& run, Comments& comments) {
  const bool listing = run.mode == RunMode::List;
  HandleSource source(run.platform, run.archiveHandle);
  archive::ArchiveReader reader(source, run.location.archiveOffset);
  archive::Entry entry;
  while (TakeStep(run, reader.NextEntry(entry), false)) {
    run.header = entry.header;
    if (listing) ListEntry(run);
    ShowComment(run, comments);
    // Entries beyond the 65,535th have no permission bits.
    run.entryMode = entryModes.Find(entry.number);
    if (!listing) ExtractEntry(run);
    if (run.exitStatus >= 2) return;
  }
}

}  // namespace

void ProcessArchive(RunState& run) {
  const uint16_t workParagraphs =
      static_cast<uint16_t>((decoders::AdaptiveLzwStateSize() + 15u) / 16u);
  uint16_t largest = 0;
  if (!run.arena.Allocate(workParagraphs, run.buffers.workArea, largest)) {
    sys::ReportNoMemory(run);
    return;
  }
  run.buffers.inputSize = AllocateBuffer(run, 2, run.buffers.input);
  if (run.buffers.inputSize == 0) return;
  run.buffers.outputSize = AllocateBuffer(run, 1, run.buffers.output);
  if (run.buffers.outputSize == 0) return;
  run.buffers.lzwStrings = lzwStrings;

  const char* ownName = LocateOwnFile(run);
  uint16_t handle = sys::OpenForReading(run, ownName);
  if (handle == NoHandle) return;
  run.archiveHandle = handle;
  run.platform.MoveFilePointer(run.archiveHandle, 0, run.location.archiveOffset);

  Comments comments(run.platform, run.archiveHandle, FirstPass(run));
  ReadNextComment(run, comments);
  ShowComment(run, comments);

  handle = sys::OpenForReading(run, ownName);
  if (handle == NoHandle) return;
  run.archiveHandle = handle;

  SecondPass(run, comments);
  if (run.mode == RunMode::List) PrintListTotals(run);
  if (run.mode == RunMode::Test) PrintTestResult(run);
}

}  // namespace sfx::app
