// Method 10 decoder over arbitrary data: the stream expanded in one go must
// equal the stream expanded over a split of input chunks and rooms taken from
// the data, with the split run's WorkArea left dirty by a fill byte from the
// data. Output is bounded, and so is the number of calls. With byte 0 odd the
// arbitrary bytes follow a well-formed stream that fills the dictionary (made
// by the builder's encoder, its end code cut off), so that damage also meets
// the decoder's paths for a full dictionary.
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

constexpr size_t OutputCap = 1u << 20;

sfx::testing::DriveResult Run(const std::vector<uint8_t>& stream,
                              const sfx::testing::DrivePlan& plan, uint8_t fill) {
  std::vector<uint64_t> area(40214 / 8 + 1);
  std::memset(area.data(), fill, area.size() * 8);
  auto* state = reinterpret_cast<uint8_t*>(area.data());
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
    while (text.size() < 120000) {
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
  split.chunks = {static_cast<size_t>(data[1] % 16 + 1), static_cast<size_t>(data[2] + 1)};
  split.rooms = {static_cast<uint16_t>(data[3] % 8 + 1), static_cast<uint16_t>(data[3] * 16 + 1)};
  split.outputCap = OutputCap;
  split.callCap = 4'000'000;
  std::vector<uint8_t> stream;
  if ((data[0] & 1) != 0) stream = FullPrelude();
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
