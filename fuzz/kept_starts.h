// Kept starts for the LZW and method-10 fuzz targets: a long stream whose
// dictionary fills is decoded once per process, in one go and over a few
// fixed splits, and the inputs that take it go on from one of those states
// over its last bytes and whatever follows them, so that each costs little.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../tests/support/decoder_harness.h"
#include "decoders/decode_call.h"

namespace sfx::fuzzing {

// A decoder's WorkArea (with the LZW decoder's table beside it, when it
// has one) and what it produced so far.
struct Snapshot {
  std::vector<uint8_t> area;
  std::vector<uint8_t> held;
  std::vector<uint8_t> output;
};

inline Snapshot SnapshotOf(testing::WorkArea& area, testing::DriveResult&& r, bool held = false) {
  Snapshot s;
  s.area.assign(area.bytes(), area.bytes() + decoders::WorkAreaSize);
  if (held) s.held.assign(area.lzwHeld(), area.lzwHeld() + decoders::LzwHeldTableBytes);
  s.output = std::move(r.output);
  return s;
}

struct FullStream {
  std::vector<uint8_t> tail;     // the stream's last bytes, after the snapshots
  Snapshot whole;                // its start decoded in one go
  std::vector<Snapshot> splits;  // and in small steps
};

// Fills f.whole and f.splits. take(plan, fill) decodes the stream's start
// over plan in a WorkArea filled with the byte fill and gives its snapshot;
// the splits (one byte per call each way among them) must give the start of
// the same output as the whole, or the run stops.
template <typename Take>
void KeepStarts(FullStream& f, Take take) {
  f.whole = take(testing::DrivePlan{}, uint8_t{0x00});
  const testing::DrivePlan plans[] = {
      {{1}, {1}, SIZE_MAX, SIZE_MAX},  // one byte per call each way
      {{1, 7, 300}, {3, 1, 700}, SIZE_MAX, SIZE_MAX},
      {{2, 3}, {5, 4096, 2}, SIZE_MAX, SIZE_MAX},
      {{64, 1, 3000}, {1, 97, 13}, SIZE_MAX, SIZE_MAX},
  };
  for (const testing::DrivePlan& plan : plans) {
    f.splits.push_back(take(plan, uint8_t{0xFF}));
    const std::vector<uint8_t>& a = f.whole.output;
    const std::vector<uint8_t>& b = f.splits.back().output;
    const size_t n = std::min(a.size(), b.size());
    if (!std::equal(a.begin(), a.begin() + static_cast<long>(n), b.begin())) std::abort();
  }
}

// Output byte i of a run that went on from a snapshot.
inline uint8_t At(const Snapshot& start, const testing::DriveResult& rest, size_t i) {
  return i < start.output.size() ? start.output[i] : rest.output[i - start.output.size()];
}

// Goes on from start over the whole of stream: run(area, stream, plan, true)
// in a WorkArea that holds start's.
template <typename Run>
testing::DriveResult GoOn(const Snapshot& start, const std::vector<uint8_t>& stream,
                          const testing::DrivePlan& plan, Run run) {
  testing::WorkArea area;
  std::memcpy(area.bytes(), start.area.data(), decoders::WorkAreaSize);
  if (!start.held.empty()) std::memcpy(area.lzwHeld(), start.held.data(), start.held.size());
  return run(area, stream, plan, true);
}

// Two runs that went on from two starts of the same output: the starts agree
// (checked when they were made), and what both made after them must too, or
// the run stops.
inline void CheckSameOutput(const Snapshot& startA, const testing::DriveResult& a,
                            const Snapshot& startB, const testing::DriveResult& b) {
  const size_t n = std::min(startA.output.size() + a.output.size(),
                            startB.output.size() + b.output.size());
  for (size_t i = std::min(startA.output.size(), startB.output.size()); i < n; ++i) {
    if (At(startA, a, i) != At(startB, b, i)) std::abort();
  }
}

}  // namespace sfx::fuzzing
