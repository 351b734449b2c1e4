#include "decoders/run_length.h"

#include <cstring>

namespace sfx::decoders {

uint8_t RunLengthDecoder::DecodeRunLength(const uint8_t* input, uint16_t& inputCount,
                                          uint8_t* output, uint16_t& outputCount,
                                          uint8_t lastInput) {
  const uint8_t* in = input;
  uint8_t* out = output;
  uint16_t avail = inputCount;
  uint16_t room = outputCount;

  // A run that did not fit last time is finished before any input is read.
  if (repeatLeft != 0) {
    const uint16_t n = repeatLeft <= room ? repeatLeft : room;
    std::memset(out, lastByte, n);
    out += n;
    room -= n;
    repeatLeft -= n;
  }

  while (room != 0 && avail != 0) {
    if (markerSeen != 0) {
      const uint8_t count = *in++;
      --avail;
      markerSeen = 0;
      if (count == 0) {
        *out++ = RunMarker;  // a literal 0x90 never becomes lastByte
        --room;
      } else {
        const uint16_t due = count - 1;
        const uint16_t n = due <= room ? due : room;
        std::memset(out, lastByte, n);
        out += n;
        room -= n;
        repeatLeft = due - n;
      }
      continue;
    }
    // Literals up to the next marker go out in one copy: this is byte for
    // byte what the one-at-a-time rule gives, with lastByte the last of them.
    const uint16_t span = avail < room ? avail : room;
    const auto* marker = static_cast<const uint8_t*>(std::memchr(in, RunMarker, span));
    const uint16_t literals = marker ? static_cast<uint16_t>(marker - in) : span;
    if (literals != 0) {
      std::memcpy(out, in, literals);
      lastByte = in[literals - 1];
      in += literals;
      out += literals;
      avail -= literals;
      room -= literals;
    }
    if (marker != nullptr) {  // room and input are both left: take the marker
      ++in;
      --avail;
      markerSeen = 1;
    }
  }

  inputCount = static_cast<uint16_t>(in - input);
  outputCount = static_cast<uint16_t>(out - output);
  return (avail == 0 && lastInput != 0 && repeatLeft == 0) ? 1 : 0;
}

}  // namespace sfx::decoders
