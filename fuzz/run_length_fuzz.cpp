// The run-length decoder over arbitrary data with arbitrary splits of input
// and room: the output must equal that of one call with everything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoders/run_length.h"

namespace {

// Plan bytes are used in a cycle, one per call: the low four bits plus 1 give the chunk size, the
// high four plus 1 the room. 0x3A means 11 bytes in and room for 4. With planSize 0 the whole
// payload goes in at once, with 4096 bytes of room per call.
std::vector<uint8_t> Decode(const uint8_t* data, size_t size, const uint8_t* plan,
                            size_t planSize) {
  sfx::decoders::RunLengthDecoder d;
  d.ResetRunLength();
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(size + 1);
  uint8_t room[4096];
  size_t offset = 0, step = 0;
  uint16_t left = 0, pos = 0;
  bool last = false;
  for (int calls = 0; calls < 10000000; ++calls) {
    const uint8_t p = planSize ? plan[step++ % planSize] : 0xFF;
    // A new chunk is copied only once the old one is used up. Until then the decoder gets the
    // unread rest at pos, while the room still changes with each plan byte.
    if (left == 0 && !last) {
      size_t want = planSize ? (p & 0x0F) + 1 : size;
      if (want > size - offset) want = size - offset;
      std::memcpy(buffer.data(), data + offset, want);
      offset += want;
      left = static_cast<uint16_t>(want);
      pos = 0;
      // An empty payload sets this on the first call, so the decoder is still called once with no
      // input.
      last = offset == size;
    }
    uint16_t in = left;
    uint16_t o = planSize ? static_cast<uint16_t>((p >> 4) + 1) : 4096;
    const uint8_t done = d.DecodeRunLength(buffer.data() + pos, in, room, o, last);
    // Both counts go in as limits and come back as bytes used and bytes written.
    if (in > left || o > (planSize ? (p >> 4) + 1 : 4096)) abort();
    out.insert(out.end(), room, room + o);
    if (done) return out;
    if (in == 0 && o == 0) abort();  // no progress: would be called for ever
    pos += in;
    left -= in;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t planSize = data[0] % 16;
  if (size < 1 + planSize) return 0;
  const uint8_t* plan = data + 1;
  const uint8_t* payload = data + 1 + planSize;
  const size_t payloadSize = size - 1 - planSize;
  const auto whole = Decode(payload, payloadSize, nullptr, 0);
  const auto split = Decode(payload, payloadSize, plan, planSize);
  if (whole != split) abort();
  return 0;
}
