// Method 10 decoder over arbitrary data: the stream expanded in one go must
// equal the stream expanded over a split of input chunks and rooms taken from
// the data, with the split run's WorkArea left dirty by a fill byte from the
// data. Output is bounded, and so is the number of calls.
//
// With the low four bits of byte 0 at 0001 (one input in 16) the arbitrary
// bytes follow a well-formed stream that fills the dictionary (made by the
// builder's encoder, its end code cut off), so that damage also meets the
// decoder's paths for a full dictionary. That stream is expanded once, at the
// first such input, up to its last TailBytes bytes: in one go and over four
// fixed splits of small chunks and rooms (one byte per call among them), and
// the WorkArea and output of each are kept. The cut lies where the reuse
// search, in its second round over the slots, nears the last slot. Each input
// then starts its one-go run from the first of these and its split run from
// the one that bits 4 and 5 of byte 0 pick, and expands only those last bytes
// (which take the reuse search round to the first slot again) and the damage
// behind them, over the split the input chooses: a millisecond, where
// expanding the whole stream twice took ten.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/decoder_harness.h"
#include "kept_starts.h"
#include "builder/pack.h"
#include "decoders/adaptive_lzw.h"

namespace {

using sfx::decoders::AdaptiveLzwState;
using sfx::decoders::DecodeAdaptiveLzw;
using sfx::decoders::InitAdaptiveLzw;
using sfx::decoders::WorkAreaSize;
using sfx::testing::DrivePlan;
using sfx::testing::DriveResult;
using sfx::testing::WorkArea;
using sfx::fuzzing::CheckSameOutput;
using sfx::fuzzing::GoOn;
using sfx::fuzzing::FullStream;
using sfx::fuzzing::KeepStarts;
using sfx::fuzzing::Snapshot;
using sfx::fuzzing::SnapshotOf;

// Enough for what damage makes, small enough that a run takes milliseconds.
constexpr size_t OutputCap = 1u << 18;
// Output of a run that goes on from a kept start: the stream's last bytes
// expand to a few KB; what damage behind them makes with a full dictionary is
// cut here, since it would take most of the run's time.
constexpr size_t TailOutputCap = 1u << 16;
constexpr size_t CallCap = 4'000'000;
// Stream bytes decoded by every input with a full dictionary before the
// damage: slot reuse on well-formed data, over the input's split.
constexpr size_t TailBytes = 1024;
// Slots before the last one at which the reuse search stands when the tail
// begins: the tail takes it round to the first slot again.
constexpr unsigned HandMargin = 400;

DriveResult Run(WorkArea& area, const std::vector<uint8_t>& stream, const DrivePlan& plan,
                bool lastAtEnd = true) {
  uint8_t* state = area.bytes();
  const sfx::testing::DecodeFn decode = [state](const uint8_t* in, uint16_t& inCount,
                                                uint8_t* out, uint16_t& outCount,
                                                uint8_t last) -> uint8_t {
    return DecodeAdaptiveLzw(in, inCount, out, outCount, state, last);
  };
  return sfx::testing::Drive(lastAtEnd ? decode : sfx::testing::StartOfStream(decode), stream,
                             plan);
}

DriveResult RunFresh(const std::vector<uint8_t>& stream, const DrivePlan& plan, uint8_t fill) {
  WorkArea area(fill);
  InitAdaptiveLzw(area.bytes());
  return Run(area, stream, plan);
}

// A WorkArea and the output so far, part of the way through a stream.
// A stream whose dictionary is full long before it ends, without its end
// code, and its start expanded in one go and in small steps.
const FullStream& Full() {
  static const FullStream full = [] {
    // 55 KB of this text fill all 7935 slots; the reuse search then goes
    // round them once and nears the end of a second round some 3 KB of
    // stream before the end (checked below).
    const std::vector<uint8_t> text = sfx::testing::FillerText(55000);
    std::vector<uint8_t> packed;
    if (!sfx::builder::PackAdaptiveLzw(text.data(), text.size(), packed) || packed.size() < 3) {
      std::abort();
    }
    packed.resize(packed.size() - 3);

    // Where the reuse search, in its second lap over the slots, comes near
    // the last slot: stream bytes offered one at a time.
    size_t consumed = 0;
    size_t start = 0;
    {
      WorkArea area;
      uint8_t* state = area.bytes();
      InitAdaptiveLzw(state);
      DrivePlan bytewise;
      bytewise.chunks = {1};
      unsigned lastHand = 0;
      bool wrapped = false;
      sfx::testing::Drive(
          [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
              uint8_t last) {
            const uint8_t done = DecodeAdaptiveLzw(in, inCount, out, outCount, state, last);
            consumed += inCount;
            const AdaptiveLzwState& s = area.state<AdaptiveLzwState>();
            if (s.highestSlot == sfx::decoders::AdaptiveLastSlot) {
              if (s.lastReused < lastHand) wrapped = true;
              lastHand = s.lastReused;
              if (start == 0 && wrapped && lastHand + HandMargin >= sfx::decoders::AdaptiveLastSlot) {
                start = consumed;
              }
            }
            return done;
          },
          packed, bytewise);
    }
    if (start == 0 || start + TailBytes > packed.size()) std::abort();  // the text no longer gets there
    const std::vector<uint8_t> head(packed.begin(), packed.begin() + static_cast<long>(start));

    FullStream f;
    f.tail.assign(packed.begin() + static_cast<long>(start),
                  packed.begin() + static_cast<long>(start + TailBytes));
    auto take = [&](const DrivePlan& plan, uint8_t fill) {
      WorkArea area(fill);
      InitAdaptiveLzw(area.bytes());
      DriveResult r = Run(area, head, plan, false);
      if (r.stalled || r.capped ||
          area.state<AdaptiveLzwState>().highestSlot != sfx::decoders::AdaptiveLastSlot) {
        std::abort();
      }
      return SnapshotOf(area, std::move(r));
    };
    KeepStarts(f, take);
    {
      // The last bytes take the reuse search round to the first slot.
      WorkArea area;
      std::memcpy(area.bytes(), f.whole.area.data(), WorkAreaSize);
      const unsigned hand = area.state<AdaptiveLzwState>().lastReused;
      Run(area, f.tail, DrivePlan{}, false);
      if (area.state<AdaptiveLzwState>().lastReused >= hand) std::abort();
    }
    return f;
  }();
  return full;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Byte 0: fill of the split run's WorkArea, or the full stream's snapshot.
  // Bytes 1 to 3: the split.
  const uint8_t fill = data[0];
  const bool afterFull = (data[0] & 15) == 1;
  DrivePlan split;
  split.chunks = {static_cast<size_t>(data[1] % 16 + 1), static_cast<size_t>(data[2] + 1), 3000};
  split.rooms = {static_cast<uint16_t>(data[3] % 8 + 1), static_cast<uint16_t>(data[3] * 16 + 1),
                 4096};
  split.outputCap = afterFull ? TailOutputCap : OutputCap;
  split.callCap = CallCap;
  DrivePlan whole;
  whole.outputCap = split.outputCap;
  whole.callCap = CallCap;

  if (!afterFull) {
    const std::vector<uint8_t> stream(data + 4, data + size);
    const DriveResult a = RunFresh(stream, whole, 0);
    const DriveResult b = RunFresh(stream, split, fill);
    if (a.stalled || b.stalled) std::abort();
    if (!a.capped && !b.capped) {
      if (!a.completed || !b.completed || a.output != b.output) std::abort();
    } else {
      const size_t n = std::min(a.output.size(), b.output.size());
      if (!std::equal(a.output.begin(), a.output.begin() + static_cast<long>(n), b.output.begin()))
        std::abort();
    }
    return 0;
  }

  const FullStream& full = Full();
  std::vector<uint8_t> stream = full.tail;
  stream.insert(stream.end(), data + 4, data + size);
  const Snapshot& startA = full.whole;
  const Snapshot& startB = full.splits[(data[0] >> 4) & 3];
  const DriveResult a = GoOn(startA, stream, whole, Run);
  const DriveResult b = GoOn(startB, stream, split, Run);
  if (a.stalled || b.stalled) std::abort();
  const size_t sizeA = startA.output.size() + a.output.size();
  const size_t sizeB = startB.output.size() + b.output.size();
  if (!a.capped && !b.capped && (!a.completed || !b.completed || sizeA != sizeB)) std::abort();
  CheckSameOutput(startA, a, startB, b);
  return 0;
}
