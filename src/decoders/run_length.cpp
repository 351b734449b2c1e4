#include "decoders/run_length.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfx::decoders {

namespace {

#if defined(__SSE2__)
// The method-3 fast loop runs while a whole block of input and the longest
// thing one step can write (a block of literals, or a run of 254 copies
// written in 16-byte stores) fit, so it checks nothing else. Stores may run
// past what a step produces, never past the room: what lies beyond the
// produced count is overwritten by the next step or ignored by the caller.
constexpr uint16_t FastInput = 16;
constexpr uint16_t FastRoom = 16 + 256;
#endif

// The offset of the first RunMarker in b[from .. n), or n; reads up to 15
// bytes past n.
inline unsigned NextMarker(const uint8_t* b, unsigned from, unsigned n) {
#if defined(__SSE2__)
  const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
  for (unsigned j = from; j < n; j += 16) {
    unsigned found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)), markers)));
    if (n - j < 16) found &= (1u << (n - j)) - 1;
    if (found != 0) return j + static_cast<unsigned>(__builtin_ctz(found));
  }
  return n;
#else
  while (from < n && b[from] != RunMarker) ++from;
  return from;
#endif
}

}  // namespace

void WriteCopiesDue(uint8_t*& out, const uint8_t* outEnd, uint8_t lastByte, uint16_t& repeatLeft) {
  const auto room = static_cast<size_t>(outEnd - out);
  const uint16_t n = repeatLeft <= room ? repeatLeft : static_cast<uint16_t>(room);
  std::memset(out, lastByte, n);
  out += n;
  repeatLeft = static_cast<uint16_t>(repeatLeft - n);
}

void RunLengthCareful(const uint8_t*& in, uint16_t& avail, uint8_t*& out, uint16_t& room,
                      uint16_t& markerSeen, uint8_t& lastByte, uint16_t& repeatLeft) {
  const uint8_t* p = in;
  const uint8_t* const inEnd = in + avail;
  uint8_t* o = out;
  uint8_t* const outEnd = out + room;
  WriteCopiesDue(o, outEnd, lastByte, repeatLeft);
  while (repeatLeft == 0 && p != inEnd && o != outEnd) {
    if (markerSeen != 0) {
      markerSeen = 0;
      repeatLeft = static_cast<uint16_t>(TakePair(*p++, o));
      WriteCopiesDue(o, outEnd, lastByte, repeatLeft);
      continue;
    }
    // Literals up to the next marker go out in one copy: this is byte for
    // byte what the one-at-a-time rule gives, with lastByte the last of them.
    const auto inLeft = static_cast<size_t>(inEnd - p);
    const auto roomLeft = static_cast<size_t>(outEnd - o);
    const size_t span = inLeft < roomLeft ? inLeft : roomLeft;
    const auto* marker = static_cast<const uint8_t*>(std::memchr(p, RunMarker, span));
    const size_t literals = marker ? static_cast<size_t>(marker - p) : span;
    if (literals != 0) {
      std::memcpy(o, p, literals);
      lastByte = p[literals - 1];
      p += literals;
      o += literals;
    }
    if (marker != nullptr) {  // room and input are both left: take the marker
      ++p;
      markerSeen = 1;
    }
  }
  avail = static_cast<uint16_t>(avail - (p - in));
  room = static_cast<uint16_t>(room - (o - out));
  in = p;
  out = o;
}

unsigned RunLengthBatch(const uint8_t* b, unsigned n, uint8_t*& out, const uint8_t* outEnd,
                        unsigned& markerSeen, uint16_t& lastByte) {
  constexpr uint64_t Ones = 0x0101010101010101ull;
  uint8_t* o = out;
  unsigned last = static_cast<uint8_t>(lastByte);
  unsigned i = 0;
  bool marker = markerSeen != 0;
  for (;;) {
    if (marker) {  // b[i] is the count of a pair
      if (i == n || outEnd - o < static_cast<ptrdiff_t>(b[i]) + BatchPieceOvershoot) break;
      marker = false;
      const unsigned copies = TakePair(b[i++], o);
      const uint64_t fill = Ones * last;
      for (unsigned k = 0; k < copies; k += 8) std::memcpy(o + k, &fill, 8);
      o += copies;
    }
    unsigned m;
#if defined(__SSE2__)
    if (outEnd - o >= static_cast<ptrdiff_t>(n - i) + BatchPieceOvershoot) {
      // Room for all the rest: copy and look for the next marker in one go.
      const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
      m = n;
      unsigned j = i;
      unsigned found = 0;  // bit k: b[j + k] is a marker
      // Whole 32-byte blocks first (their stores end within the rest), then
      // the last bytes 16 at a time.
      for (; n - j >= 32; j += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (j - i)), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (j - i) + 16), high);
        found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(low, markers))) |
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, markers))) << 16;
        if (found != 0) break;
      }
      for (; found == 0 && j < n; j += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, markers)));
        if (n - j < 16) found &= (1u << (n - j)) - 1;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (j - i)), chunk);
        if (found != 0) break;
      }
      if (found != 0) m = j + static_cast<unsigned>(__builtin_ctz(found));
    } else
#endif
    {
      m = NextMarker(b, i, n);
      if (m > i && outEnd - o < static_cast<ptrdiff_t>(m - i) + BatchPieceOvershoot) break;
      for (unsigned k = i; k < m; k += 16) std::memcpy(o + (k - i), b + k, 16);
    }
    if (m > i) {
      o += m - i;
      last = b[m - 1];
    }
    i = m;
    if (m == n) break;
    marker = true;  // the count may come with a later batch
    ++i;
  }
  markerSeen = marker ? 1 : 0;
  out = o;
  lastByte = static_cast<uint16_t>(last);
  return i;
}

uint8_t RunLengthDecoder::DecodeRunLength(const uint8_t* input, uint16_t& inputCount,
                                          uint8_t* output, uint16_t& outputCount,
                                          uint8_t lastInput) {
  const uint8_t* in = input;
  uint8_t* out = output;
  uint16_t avail = inputCount;
  uint16_t room = outputCount;

  // A run that did not fit last time is finished before any input is read.
  if (repeatLeft != 0) {
    WriteCopiesDue(out, output + room, lastByte, repeatLeft);
    room = static_cast<uint16_t>(outputCount - (out - output));
  }

#if defined(__SSE2__)
  if (avail >= FastInput && room >= FastRoom) {
    const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
    // On locals of its own: in and out are handed to the careful form by
    // reference, so the compiler would store them back at every step.
    const uint8_t* p = in;
    uint8_t* o = out;
    const uint8_t* const inEnd = in + avail;
    uint8_t* const outEnd = out + room;
    const uint8_t* const inStop = inEnd - FastInput;  // the last place with a block of input
    const uint8_t* const outStop = outEnd - FastRoom;
    uint8_t last = lastByte;
    bool marker = markerSeen != 0;
    while (p <= inStop && o <= outStop) {
      if (marker) {
        marker = false;
        const unsigned copies = TakePair(*p++, o);
        const __m128i fill = _mm_set1_epi8(static_cast<char>(last));
        for (unsigned i = 0; i < copies; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), fill);
        o += copies;
        continue;
      }
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), block);
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, markers)));
      const unsigned literals = mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
      if (literals != 0) last = p[literals - 1];
      p += literals;
      o += literals;
      if (mask != 0) {
        ++p;
        marker = true;
      }
    }
    lastByte = last;
    markerSeen = marker ? 1 : 0;
    in = p;
    out = o;
    avail = static_cast<uint16_t>(inEnd - p);
    room = static_cast<uint16_t>(outEnd - o);
  }
#endif
  // Near the ends of the input and the room (where the fast loop stops, it
  // cannot start again in this call).
  RunLengthCareful(in, avail, out, room, markerSeen, lastByte, repeatLeft);

  inputCount = static_cast<uint16_t>(in - input);
  outputCount = static_cast<uint16_t>(out - output);
  return (avail == 0 && lastInput != 0 && repeatLeft == 0) ? 1 : 0;
}

}  // namespace sfx::decoders
