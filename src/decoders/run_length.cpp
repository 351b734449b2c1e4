#include "decoders/run_length.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfx::decoders {

namespace {

#if defined(__SSE2__)
// The fast loop runs while a whole block of input and the longest thing one
// step can write (a block of literals, or a run of 254 copies written in
// 16-byte stores) fit, so it checks nothing else. Stores may run past what a
// step produces, never past the room: what lies beyond the produced count is
// overwritten by the next step or ignored by the caller.
constexpr uint16_t FastInput = 16;
constexpr uint16_t FastRoom = 16 + 256;
#endif

}  // namespace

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
#if defined(__SSE2__)
    if (avail >= FastInput && room >= FastRoom) {
      const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
      uint8_t last = lastByte;
      bool marker = markerSeen != 0;
      while (avail >= FastInput && room >= FastRoom) {
        if (marker) {
          const uint8_t count = *in++;
          --avail;
          marker = false;
          if (count == 0) {
            *out++ = RunMarker;  // a literal 0x90 never becomes lastByte
            --room;
          } else {
            const uint16_t copies = count - 1;
            const __m128i fill = _mm_set1_epi8(static_cast<char>(last));
            for (uint16_t i = 0; i < copies; i += 16)
              _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), fill);
            out += copies;
            room -= copies;
          }
          continue;
        }
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        const unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, markers)));
        const uint16_t literals = mask == 0 ? 16 : static_cast<uint16_t>(__builtin_ctz(mask));
        if (literals != 0) last = in[literals - 1];
        in += literals;
        out += literals;
        avail -= literals;
        room -= literals;
        if (mask != 0) {
          ++in;
          --avail;
          marker = true;
        }
      }
      lastByte = last;
      markerSeen = marker ? 1 : 0;
      continue;
    }
#endif
    // The careful step, near the ends of the input and the room.
    if (markerSeen != 0) {
      const uint8_t count = *in++;
      --avail;
      markerSeen = 0;
      if (count == 0) {
        *out++ = RunMarker;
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
