#include "builder/verify.h"

#include <cstring>
#include <memory>

#include "archive/methods.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"
#include "decoders/run_length.h"
#include "extract/method_table.h"

namespace sfx::builder {

bool PackedExpandsTo(uint8_t method, const std::vector<uint8_t>& packed,
                     const std::vector<uint8_t>& data) {
  if (method == archive::MethodStored) return packed == data;
  const extract::MethodCodec* codec = extract::FindMethod(method);
  if (codec == nullptr) return false;

  struct alignas(16) WorkArea {
    uint8_t bytes[decoders::WorkAreaSize];
  };
  auto work = std::make_unique<WorkArea>();
  // The LZW decoder's table, as the extractor has it (its contents before
  // the first call do not matter).
  std::unique_ptr<uint64_t[]> held;
  if (method == archive::MethodLzwRunLength || method == archive::MethodLzw13)
    held = std::make_unique_for_overwrite<uint64_t[]>(decoders::LzwHeldTableBytes / 8);
  decoders::RunLengthDecoder runLength;
  extract::DecoderState state{work->bytes, &runLength, reinterpret_cast<uint8_t*>(held.get())};
  size_t at = 0;  // next packed byte
  uint8_t width = 0;
  if (codec->widthByte) {
    if (packed.empty() || packed[0] > extract::MaxLzwWidth) return false;
    width = packed[0];
    at = 1;
  }
  extract::SetUpDecoder(*codec, state, width);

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
      const uint8_t complete =
          extract::StepDecoder(*codec, state, in, inCount, room, outCount, last);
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
