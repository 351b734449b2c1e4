// Method 10 decoder over arbitrary data: the stream expanded in one go must
// equal the stream expanded over a split of input chunks and rooms taken from
// the data, with the split run's WorkArea left dirty by a fill byte from the
// data. Output is bounded, and so is the number of calls. With the low three
// bits of byte 0 at 001 (one input in 8) the arbitrary bytes follow a
// well-formed stream that fills the dictionary (made by the builder's encoder,
// its end code cut off), so that damage also meets the decoder's paths for a
// full dictionary. The split run cycles between the small chunks and rooms
// the data chooses and a large step, which keeps every small step's checks
// and moves through the long stream in far fewer calls.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../tests/support/decoder_harness.h"
#include "builder/pack.h"
#include "decoders/adaptive_lzw.h"

namespace {

using sfx::decoders::DecodeAdaptiveLzw;
using sfx::decoders::InitAdaptiveLzw;

// Enough for the prelude and what damage behind it makes, small enough that a
// run takes milliseconds.
constexpr size_t OutputCap = 1u << 18;

sfx::testing::DriveResult Run(const std::vector<uint8_t>& stream,
                              const sfx::testing::DrivePlan& plan, uint8_t fill) {
  sfx::testing::WorkArea area(fill);
  uint8_t* state = area.bytes();
  InitAdaptiveLzw(state);
  auto decode = [state](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                        uint8_t last) {
    return DecodeAdaptiveLzw(in, inCount, out, outCount, state, last);
  };
  return sfx::testing::Drive(decode, stream, plan);
}

// A stream whose dictionary is full long before it ends, without its end code.
const std::vector<uint8_t>& FullPrelude() {
  static const std::vector<uint8_t> prelude = [] {
    std::vector<uint8_t> text;
    uint32_t x = 1;
    // 40 KB of this text fill all 7935 slots after about 25 KB (checked below),
    // so that the rest and the damage behind it reuse slots.
    while (text.size() < 40000) {
      x = x * 1103515245u + 12345u;
      const unsigned pick = (x >> 16) % 40;
      if (pick == 0) {
        text.insert(text.end(), 3 + (x >> 24) % 20, static_cast<uint8_t>(x >> 8));  // runs
      } else {
        text.push_back(static_cast<uint8_t>("the quick brown fox jumps over a lazy dog\n"[pick]));
      }
    }
    std::vector<uint8_t> packed;
    if (!sfx::builder::PackAdaptiveLzw(text.data(), text.size(), packed) || packed.size() < 3) std::abort();
    packed.resize(packed.size() - 3);
    sfx::testing::WorkArea area;
    uint8_t* state = area.bytes();
    InitAdaptiveLzw(state);
    sfx::testing::Drive(
        [state](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                uint8_t last) { return DecodeAdaptiveLzw(in, inCount, out, outCount, state, last); },
        packed, {});
    if (area.state<sfx::decoders::AdaptiveLzwState>().highestSlot != sfx::decoders::AdaptiveLastSlot) {
      std::abort();  // the prelude no longer fills the dictionary
    }
    return packed;
  }();
  return prelude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Byte 0: fill of the split run's WorkArea. Bytes 1 to 3: the split.
  const uint8_t fill = data[0];
  sfx::testing::DrivePlan split;
  split.chunks = {static_cast<size_t>(data[1] % 16 + 1), static_cast<size_t>(data[2] + 1), 3000};
  split.rooms = {static_cast<uint16_t>(data[3] % 8 + 1), static_cast<uint16_t>(data[3] * 16 + 1),
                 4096};
  split.outputCap = OutputCap;
  split.callCap = 4'000'000;
  std::vector<uint8_t> stream;
  if ((data[0] & 7) == 1) stream = FullPrelude();
  stream.insert(stream.end(), data + 4, data + size);

  sfx::testing::DrivePlan whole;
  whole.outputCap = OutputCap;
  whole.callCap = 4'000'000;
  const auto a = Run(stream, whole, 0);
  const auto b = Run(stream, split, fill);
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
