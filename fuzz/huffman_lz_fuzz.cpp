// Method-11 decoder over arbitrary data: decoding in the chunks and rooms that
// the first two bytes choose must give the same bytes as decoding the rest
// whole, stay inside its buffers and end. With bit 7 of byte 0 set the rest is
// data instead: the builder's encoder packs it (so that the decoder meets
// sound trees and long matches, where most arbitrary trees are refused) and
// both decodings must give it back; with bit 6 set as well and the low two
// bits of byte 1 clear (one input in 16) it is repeated to 70 KB first, past
// the history and the saturation of the position counter.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/decoder_harness.h"
#include "builder/pack.h"
#include "decoders/huffman_lz.h"

namespace {

using namespace sfx::decoders;

sfx::testing::DriveResult DecodeWith(const std::vector<uint8_t>& data,
                                     const sfx::testing::DrivePlan& plan) {
  sfx::testing::WorkArea area(0x5A);
  uint8_t* state = area.bytes();
  InitHuffmanLz(state);
  return sfx::testing::Drive(
      [state](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
              uint8_t last) { return DecodeHuffmanLz(in, inCount, out, outCount, state, last); },
      data, plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const uint8_t chunkSeed = bytes[0];
  const uint8_t roomSeed = bytes[1];
  std::vector<uint8_t> data(bytes + 2, bytes + size);
  std::vector<uint8_t> expected;
  const bool encoded = (chunkSeed & 0x80) != 0;
  if (encoded) {
    expected = data;
    if ((chunkSeed & 0x40) != 0 && (roomSeed & 3) == 0) {
      while (!data.empty() && expected.size() < 70000) expected.insert(expected.end(), data.begin(), data.end());
    }
    data.clear();
    if (!sfx::builder::PackHuffmanLz(expected.data(), expected.size(), data)) __builtin_trap();
  }
  constexpr size_t Cap = 1 << 18;  // well past every stream the inputs make

  sfx::testing::DrivePlan whole;
  whole.outputCap = Cap;
  whole.callCap = 100000;
  sfx::testing::DrivePlan split;
  split.outputCap = Cap;
  split.callCap = 2000000;
  split.chunks = {size_t{1} + (chunkSeed & 7), size_t{1} + (chunkSeed >> 3 & 7), 1, 3000};
  split.rooms = {static_cast<uint16_t>(256 + roomSeed), 4096, static_cast<uint16_t>(256 + roomSeed * 7)};

  const sfx::testing::DriveResult a = DecodeWith(data, whole);
  const sfx::testing::DriveResult b = DecodeWith(data, split);
  if (a.stalled || b.stalled) __builtin_trap();
  if (encoded && (!a.completed || !b.completed || a.output != expected)) __builtin_trap();
  if (!a.capped && !a.completed) __builtin_trap();
  if (a.completed && b.completed) {
    if (a.output != b.output) __builtin_trap();
  } else {
    const size_t n = std::min(a.output.size(), b.output.size());
    if (!std::equal(a.output.begin(), a.output.begin() + static_cast<ptrdiff_t>(n), b.output.begin()))
      __builtin_trap();
  }
  return 0;
}
