#include "builder/verify.h"

#include <cstring>
#include <memory>

#include "archive/methods.h"
#include "decoders/adaptive_lzw.h"
#include "decoders/decode_call.h"
#include "decoders/huffman_lz.h"
#include "decoders/lzw.h"
#include "decoders/run_length.h"
#include "extract/expand_entry.h"

namespace sfx::builder {

bool PackedExpandsTo(uint8_t method, const std::vector<uint8_t>& packed,
                     const std::vector<uint8_t>& data) {
  if (method == archive::MethodStored) return packed == data;
  if (!extract::MethodSupported(method)) return false;

  struct alignas(16) WorkArea {
    uint8_t bytes[decoders::WorkAreaSize];
  };
  auto work = std::make_unique<WorkArea>();
  uint8_t* state = work->bytes;
  decoders::RunLengthDecoder runLength;
  size_t at = 0;  // next packed byte
  switch (method) {
    case archive::MethodRunLength:
      runLength.ResetRunLength();
      break;
    case archive::MethodLzwRunLength:
      if (packed.empty() || packed[0] > 13) return false;
      decoders::InitLzw(state, packed[0], 1);
      at = 1;
      break;
    case archive::MethodLzw13:
      decoders::InitLzw(state, 13, 0);
      break;
    case archive::MethodAdaptiveLzw:
      decoders::InitAdaptiveLzw(state);
      break;
    case archive::MethodHuffmanLz:
      decoders::InitHuffmanLz(state);
      break;
    default:
      return false;
  }

  // Chunks of the largest InputBuffer and 4096 bytes of room per call, as the
  // expansion loop offers them.
  constexpr size_t Chunk = 65024;
  std::vector<uint8_t> input(Chunk);
  uint8_t room[4096];
  size_t produced = 0;
  for (;;) {
    const size_t want = std::min(Chunk, packed.size() - at);
    if (want != 0) std::memcpy(input.data(), packed.data() + at, want);
    at += want;
    const uint8_t last = at == packed.size() ? 1 : 0;
    uint16_t left = static_cast<uint16_t>(want);
    uint16_t pos = 0;
    for (;;) {
      uint16_t inCount = left;
      uint16_t outCount = sizeof room;
      const uint8_t* in = input.data() + pos;
      uint8_t complete = 0;
      switch (method) {
        case archive::MethodRunLength:
          complete = runLength.DecodeRunLength(in, inCount, room, outCount, last);
          break;
        case archive::MethodLzwRunLength:
        case archive::MethodLzw13:
          complete = decoders::DecodeLzw(in, inCount, room, outCount, state, last);
          break;
        case archive::MethodAdaptiveLzw:
          complete = decoders::DecodeAdaptiveLzw(in, inCount, room, outCount, state, last);
          break;
        default:
          complete = decoders::DecodeHuffmanLz(in, inCount, room, outCount, state, last);
          break;
      }
      // (No memcmp for nothing written: data.data() may be null.)
      if (outCount > data.size() - produced ||
          (outCount != 0 && std::memcmp(room, data.data() + produced, outCount) != 0))
        return false;
      produced += outCount;
      if (complete) return produced == data.size();
      if (inCount == 0 && outCount == 0) return false;  // no progress
      pos += inCount;
      left -= inCount;
      if (left == 0) break;
    }
  }
}

}  // namespace sfx::builder
