/*
 * Expands the current entry from the archive handle to the output handle and turns the outcome
 * into messages, the exit status and a 1 or 0. Expand pulls packed bytes through HandleInput,
 * pushes its output into the sink and reports its progress to Bar. Only a complete expansion
 * reaches CommitOutput, so a damaged file never takes its final name.
 */
#include "app/expand_entry.h"

#include "app/extract_entry.h"
#include "extract/expansion.h"
#include "extract/progress.h"

namespace sfx::app {

namespace {

// The packed bytes as they come through the ArchiveHandle, from where the
// header left it.
class HandleInput : public extract::PackedInput {
 public:
  HandleInput(sys::Platform& platform, uint16_t handle) : platform_(platform), handle_(handle) {}
  archive::ReadResult Read(uint8_t* buffer, size_t count) override {
    // The driver's buffers hold at most 65,024 bytes, so a count up to a whole buffer survives the
    // cast to 16 bits.
    const sys::DosResult r = platform_.ReadFile(handle_, buffer, static_cast<uint16_t>(count));
    // The platform's value is a byte count on success and an error number on failure, so it goes
    // into one field or the other.
    return {r.ok, r.ok ? r.value : 0u, r.ok ? uint16_t{0} : r.value};
  }

 private:
  sys::Platform& platform_;
  uint16_t handle_;
};

class Bar : public extract::ProgressObserver {
 public:
  Bar(RunState& run, uint32_t total) : run_(run), total_(total) {}
  void Produced(uint64_t done) override {
    extract::UpdateProgress(run_, static_cast<uint32_t>(done), total_, extract::ProgressCells,
                            cells);
  }
  uint16_t cells = 0;

 private:
  RunState& run_;
  uint32_t total_;
};

uint16_t ExpandAndCheck(RunState& run) {
  const archive::EntryHeader& header = run.header;
  if (run.quietOutput) {
    // Quiet mode has printed no line with the name, so a failure message needs this label to say
    // which entry it is about.
    run.failureLabel = header.name;
  } else {
    sys::PrintString(run, run.mode == RunMode::Test ? "Testing " : "Expanding ");
    sys::PrintString(run, header.name);
    sys::PrintString(run, " ");
    extract::BeginProgress(run);
  }

  HandleInput input(run.platform, run.archiveHandle);
  // In test mode the OutputHandle is NoHandle: the bytes go nowhere.
  static_assert(NoHandle == extract::NoFileHandle);
  extract::PlatformFileSink sink(run.platform, run.outputHandle);
  Bar bar(run, header.expandedSize);
  const extract::ExpandOutcome o = extract::Expand(header.method, header.packedSize, header.crc,
                                                   input, sink, run.buffers, &bar);

  using extract::ExpandStatus;
  // The bar is closed once the loop has run to its end.
  if (o.status == ExpandStatus::Complete || o.status == ExpandStatus::CrcMismatch || o.atEnd) {
    extract::EndProgress(run, bar.cells);
  }
  if (o.status == ExpandStatus::ReadFailed || o.status == ExpandStatus::WriteFailed) {
    sys::ReportDosError(run, o.error);
    return 0;
  }
  if (o.status != ExpandStatus::Complete) {
    sys::BeginFailure(run);
    if (o.status == ExpandStatus::TooManyBits) {
      sys::PrintString(run, "Packed with too many bits (");
      sys::PrintNumber(run, o.width);
      sys::PrintLine(run, ")");
    } else {
      sys::PrintLine(run, "CRC mismatch, file damaged.");
    }
    // Raises the status to 1 but keeps a higher one already set.
    if (run.exitStatus < 1) run.exitStatus = 1;
    return 0;
  }
  // The file takes its final name before the entry counts as finished.
  if (!CommitOutput(run)) return 0;
  // Comes after the commit, so an entry whose commit failed is not called finished. In test mode
  // CommitOutput returns true at once.
  if (!run.quietOutput) sys::PrintLine(run, "Finished. ");
  return 1;
}

}  // namespace

// Clears the label on success and failure alike: it points into run.header, which the next entry
// overwrites.
uint16_t ExpandEntry(RunState& run) {
  const uint16_t expanded = ExpandAndCheck(run);
  run.failureLabel = nullptr;
  return expanded;
}

}  // namespace sfx::app
