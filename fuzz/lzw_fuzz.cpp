// Runs the LZW decoder over arbitrary data and checks that decoding in
// chunks with small rooms gives the same bytes as one call with all the data.
// Byte 0 picks the maximum width (0 to 13) and the run-length stage; bytes 1
// and 2 pick the chunk and room sizes; the rest is the code stream. With bits
// 5 and 6 of byte 0 set (a quarter of the inputs), the rest is data instead:
// it is packed by the builder's encoder (so that the decoder meets well-formed
// streams, which take its fastest paths) and both decodings must give it
// back. With bit 7 set as well and the low two bits of byte 1 clear (one
// input in 32), the data is repeated to 50 KB, so that the dictionary fills;
// the other inputs stay short, and most runs take a few hundred calls.
//
// The split run cycles between the chosen small chunks and rooms and a large
// step, which keeps every small step's checks and moves through a long
// stream in far fewer calls.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoders/decode_call.h"
#include "builder/pack.h"
#include "decoders/lzw.h"
#include "../tests/support/decoder_harness.h"

namespace {

sfx::testing::DriveResult Run(const std::vector<uint8_t>& stream, uint16_t maxWidth, uint8_t rle,
                              const sfx::testing::DrivePlan& plan, uint8_t fill) {
  sfx::testing::WorkArea area(fill);  // leftovers of another entry must not matter
  sfx::decoders::InitLzw(area.bytes(), maxWidth, rle);
  return sfx::testing::Drive(
      [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
        return sfx::decoders::DecodeLzw(in, inCount, out, outCount, area.bytes(), last);
      },
      stream, plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint16_t maxWidth = data[0] % 14;
  const uint8_t rle = (data[0] >> 4) & 1;
  const bool packed = (data[0] & 0x60) == 0x60;
  const bool longStream = (data[0] & 0xE0) == 0xE0 && (data[1] & 3) == 0;
  std::vector<uint8_t> stream(data + 3, data + size);
  std::vector<uint8_t> expected;  // with packed: what the stream holds
  if (packed) {
    // The input repeated, so that strings grow long and the dictionary fills.
    // At most 1 KB of the data, so that a run stays short whatever the
    // fuzzer makes the input grow to.
    if (stream.size() > 1024) stream.resize(1024);
    std::vector<uint8_t> input;
    const size_t length = longStream ? 50000 : 2000;
    while (input.size() < length && !stream.empty()) input.insert(input.end(), stream.begin(), stream.end());
    input.insert(input.end(), stream.begin(), stream.end());
    stream.clear();
    if (rle) {
      maxWidth = static_cast<uint16_t>(9 + data[0] % 5);
      if (!sfx::builder::PackLzwRunLength(input.data(), input.size(), stream, maxWidth)) std::abort();
      stream.erase(stream.begin());
    } else {
      maxWidth = 13;
      if (!sfx::builder::PackLzw13(input.data(), input.size(), stream)) std::abort();
    }
    expected = input;
  }
  constexpr size_t Cap = 1 << 18;  // well past every stream the inputs make

  sfx::testing::DrivePlan whole;
  whole.rooms = {4096};
  whole.outputCap = Cap;
  const auto one = Run(stream, maxWidth, rle, whole, 0x00);

  sfx::testing::DrivePlan split;
  split.chunks = {static_cast<size_t>(1 + data[1] % 17), static_cast<size_t>(1 + data[1] / 17),
                  2000};
  split.rooms = {static_cast<uint16_t>(1 + data[2] % 31), static_cast<uint16_t>(1 + data[2] * 3),
                 4096};
  split.outputCap = Cap;
  const auto many = Run(stream, maxWidth, rle, split, 0xFF);

  if (one.stalled || many.stalled) std::abort();
  // Compare what both produced up to the shorter one (a cap may cut either).
  const size_t n = one.output.size() < many.output.size() ? one.output.size() : many.output.size();
  for (size_t i = 0; i < n; ++i)
    if (one.output[i] != many.output[i]) std::abort();
  if (one.completed && many.completed && one.output.size() != many.output.size()) std::abort();
  if (one.completed && !many.capped && !many.completed) std::abort();
  if (packed && (!one.completed || !many.completed || one.output != expected)) std::abort();
  return 0;
}
