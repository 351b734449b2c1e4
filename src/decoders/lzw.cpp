// LZW decoder of methods 8 and 9.
//
// Codes are read least significant bit first, in code groups of codeWidth
// bytes (8 codes each). A group that the input does not hold whole is copied
// into partialGroup and completed from the next chunk; a group near the end
// of the input, or in partialGroup, is copied into a small local buffer with
// zero bytes behind it, so code extraction never needs to care where the
// group ends. Groups with 4 bytes of input behind them are read in place.
//
// Strings. A string is found by following prefixCode links from its code back
// to a byte. Its length is known before the walk: stringLength keeps four bits
// a code in the WorkArea's spare room behind the fields (an entry's length is
// its previousCode's plus one; 15 stands for 15 or more). Two ways of writing
// a string out:
//  - the fast walk (RunGroups), over whole groups that lie in the input: the
//    eight codes of a group come from two 8-byte loads, and each string of up
//    to 8 bytes is walked in four or eight steps without a test, its last
//    bytes collected in a 64-bit word and written with one 8-byte store
//    (bytes past the string are written over by the next one); strings of 9
//    to 14 bytes are walked the same way in two words, the last 8 bytes by
//    eight steps, then the first 1 to 6 by six more, the head word stored
//    first and the tail word over its spare bytes. The entries 0 to 255 link
//    to themselves (InitLzw sets their prefixCode), so once the walk has
//    reached the string's first byte it stays there. With the run-length
//    stage on, a group's strings are written to a batch at the end of
//    decodeStack instead, and the batch then goes through the run-length
//    stage (markers found 16 bytes at a time, literals copied 16 at a time);
//    what the room cannot take stays on decodeStack for the stack path.
//    Everything else (a group that may change the width, the clear code,
//    longer strings, the last 16 bytes of room or of the input) is handed
//    back, code by code, to
//  - the stack: the string is built on decodeStack (it grows downwards from
//    its bottom, the string's last byte, so the pending bytes lie in output
//    order at decodeStack[StackSize - stackDepth .. StackSize)) and goes out
//    from there, through the run-length stage if it is on, over as many
//    calls as the room needs.
// Method 8 and method 9 each get their own copy of the loops (a template
// parameter), so method 9 does no run-length work at all.
//
// Why the walks need no test per step. Call a code accepted when it is below
// nextFree, or equal to nextFree with previousCode below nextFree (the code
// that names the entry being made). Codes above nextFree never come in
// well-formed data. While only accepted codes have come since the last clear,
// every entry k from 257 up to nextFree - 1 has prefixCode[k] < k and
// prefixCode[k] != 256: entry k is made from previousCode, which is an
// accepted code handled before, so it is below nextFree of that time, which is
// k, or it equals the k - 1 that was just made; and it is never the clear code.
// Entry 256, made by the first code after a clear from whatever previousCode
// held, is never reached: no code names it (256 is the clear code) and no
// link points to it. So a walk from an accepted code strictly descends through
// entries written since the clear, reaches a byte within code - 255 steps, and
// a string is at most 8191 - 255 + 1 = 7937 bytes long: it fits decodeStack.
// The walk reads nothing that this entry did not write, and the lengths are
// exact (up to 15).
//
// Damaged data. A code above nextFree is still taken as previousCode's string
// and firstByte, as it always was, but it sets looseLinks: entries made from
// then on may link upwards, to entries not yet written or in a loop, and
// lengths may be wrong. Until the next clear every string then goes the
// careful way, with a check at each step: a link to an entry at or above
// nextFree, or a chain longer than decodeStack, ends the entry as complete,
// like an impossible code, and the CRC comparison reports it. A clear makes
// the dictionary new, and looseLinks 0 again. The output is the same as that
// of the plain checked walk for every input.
//
// Tried and left out (the figures are in docs/decisions.md): a fast loop
// taking and checking one code at a time; the walk over a group unrolled;
// for method 8, a marker test per string, strings written straight to the
// output with a marker flag, the batch copied out in fixed steps, the
// run-length stage byte by byte in the fast loop; the stack copied out 16
// bytes at a time; eight steps for every short string with or without the
// length table; two codes walked side by side. Kept: the string's first byte
// taken from the walk's final code.
#include "decoders/lzw.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfx::decoders {

namespace {

constexpr uint16_t ClearCode = 256;
constexpr uint16_t TableSize = 8192;   // entries of prefixCode and suffixByte
constexpr uint16_t StackSize = 8192;   // bytes of decodeStack
constexpr uint16_t LargestWidth = 13;  // the tables hold 13-bit codes at most
constexpr unsigned FastBytes = 8;      // a string of up to this many bytes takes one word
constexpr unsigned LongString = 15;    // a stringLength of 15 or more

// Where the next call continues.
enum class Resume : uint16_t {
  Start = 0,       // first call of the entry: input starts the first group
  WriteStack = 1,  // waits for room: the rest of decodeStack is to be written
  WriteRun = 2,    // waits for room: copies of lastByte, then the rest of decodeStack
  FillGroup = 3,   // waits for input: the group begun in partialGroup is incomplete
  HandleCode = 4,  // waits for room: currentCode was read and is to be handled
};

// The scalar fields, loaded into a local copy at the start of a call and
// stored back at its single return of 0.
struct LzwScalars {
  uint16_t stackDepth;    // bytes on decodeStack not yet written out
  uint16_t firstByte;     // first byte of the string decoded last
  uint16_t currentCode;   // the code read and not yet handled
  uint16_t previousCode;  // the code handled before currentCode
  uint16_t lastByte;      // run-length stage: the last literal written
  uint8_t runLengthOn;    // 1 = the run-length stage is on (method 8)
  uint8_t looseLinks;     // 1 = a code above nextFree came since the last clear
  uint16_t repeatLeft;    // run-length stage: copies of lastByte still due
  uint16_t markerSeen;    // run-length stage: a RunMarker waits for its count
  uint16_t codeWidth;     // width of the codes being read
  uint16_t maxCode;       // largest code of the current width
  uint16_t codeLimit;     // no entry is made at or above this code
  int16_t groupBits;      // bit position from which no whole code fits; 0 ends the group
  uint16_t groupBitPos;   // bit position of the next code within the group
  uint16_t nextFree;      // next dictionary code to be assigned
  uint16_t groupTaken;    // bytes of the group taken from the input, not yet reported consumed
  const uint8_t* readPos;       // byte holding the next code's first bit
  const uint8_t* nextGroupPos;  // where the next group begins in the caller's input
  Resume resumeState;
};

struct LzwState {
  LzwScalars s;
  uint16_t prefixCode[TableSize];  // for each entry, the code whose string it extends
  uint8_t suffixByte[TableSize];   // for each code, the last byte of its string
  uint8_t decodeStack[StackSize];  // the string being written out
  uint8_t partialGroup[LargestWidth];  // the first bytes of a group the input ended in
  uint16_t partialCount;               // bytes in partialGroup
  uint16_t maxWidth;                   // the maximum code width
  // Beyond the fields above, in the WorkArea's spare room: the length of each
  // code's string, four bits a code (low nibble for even codes), 15 standing
  // for 15 or more. Valid for the entries written since the last clear while
  // looseLinks is 0, and for 0 to 255 (length 1).
  uint8_t stringLength[TableSize / 2];
  // How the fast walk takes strings of up to 8 bytes (see WalkChoice).
  uint16_t walkBytes;    // bytes written in the current window so far
  uint16_t walkCounted;  // codes of whole groups in the current window so far
  uint8_t walkShort;     // 4: four steps for strings of up to 4 bytes; 0: eight steps always
};

static_assert(sizeof(LzwState) <= WorkAreaSize, "the LZW state must fit in the WorkArea");
static_assert(alignof(LzwState) <= 8, "the WorkArea is 8-byte aligned");

// The widest accesses of the steps, and the margins of input and room that
// follow from them. Each margin is its span rounded up to 16 bytes (no
// tighter margin measured faster).
constexpr ptrdiff_t RoundUp16(ptrdiff_t n) { return (n + 15) / 16 * 16; }
//  - TakeCode reads 4 bytes from a code's first byte (the careful loop);
constexpr ptrdiff_t CodeLoadBytes = 4;
//  - RunGroups reads a group with two 8-byte loads, the second from byte
//    4 * width / 8 on: 14 bytes at most from the group's start;
constexpr ptrdiff_t GroupReadSpan = (4 * LargestWidth) / 8 + 8;
constexpr ptrdiff_t GroupLoadMargin = RoundUp16(GroupReadSpan);
//  - a string of the fast walk (at most LongestFastString bytes) goes out as
//    an 8-byte head and an 8-byte tail that ends at the string's end; a
//    shorter one as one 8-byte store;
constexpr unsigned LongestFastString = LongString - 1;
constexpr ptrdiff_t StringStoreBytes = 8;
constexpr ptrdiff_t FastStringSpan = (LongestFastString - FastBytes) + StringStoreBytes;
constexpr ptrdiff_t StringRoomMargin = RoundUp16(FastStringSpan);
//  - the run-length batch copies literals 16 bytes at a time and writes runs
//    8 bytes at a time, so a piece reaches at most 15 bytes past its end; it
//    looks for markers 16 bytes at a time, reading up to 15 bytes past the
//    batch.
constexpr ptrdiff_t LiteralCopyBytes = 16;
constexpr ptrdiff_t BatchPieceOvershoot = RoundUp16(LiteralCopyBytes);
constexpr ptrdiff_t MarkerScanBytes = 16;
static_assert(GroupReadSpan <= GroupLoadMargin && FastStringSpan <= StringRoomMargin);

// A group copied out of the input or partialGroup, with zero bytes behind it
// so that a code can always be taken with one load of CodeLoadBytes (the
// last code of a group starts at most 2 bytes before its end). Invariant: the
// next code starts at bit groupBitPos of bytes[]; whole codes fit below
// groupBits.
struct GroupBuffer {
  uint8_t bytes[LargestWidth + CodeLoadBytes];

  void Load(const uint8_t* from, uint16_t count) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, from, count);
  }
};

// The item reader of the careful steps: the code under `mask` (the width's
// bits) at bit bitPos of the group at gp, least significant bit first.
// REQUIRES: CodeLoadBytes readable bytes at gp + bitPos / 8.
inline uint16_t TakeCode(const uint8_t* gp, uint16_t bitPos, uint32_t mask) {
  uint32_t v;
  static_assert(sizeof v == CodeLoadBytes);
  std::memcpy(&v, gp + (bitPos >> 3), sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return static_cast<uint16_t>((v >> (bitPos & 7)) & mask);
}

// Stores the low `length` bytes of a word whose byte j (from the least
// significant) is the j-th byte from the end of a string, as the string in
// order at out, with one 8-byte store. REQUIRES: 1 <= length <= 8, 8 bytes of
// room at out (those past the string are written over later or left unused).
inline void StoreString(uint8_t* out, uint64_t tail, unsigned length) {
  uint64_t w = __builtin_bswap64(tail) >> (8 * (FastBytes - length));
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(out, &w, sizeof w);
}

// The batch of strings for the run-length stage: it takes groups until it
// holds more than BatchGroups groups' most (eight strings of the fast walk),
// so at most one group's most more, written with 8-byte stores and read 16
// bytes at a time. (Batches of 1, 2 and 4 groups' most: 2 takes 0.98 to 0.99
// of the cycles of 1, 4 no fewer than 2, with more branch misses on text.)
constexpr unsigned GroupMost = 8 * LongestFastString;
constexpr unsigned BatchGroups = 2;
constexpr unsigned BatchRoom = (BatchGroups + 1) * GroupMost + StringStoreBytes + MarkerScanBytes;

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

// The run-length stage over b[0 .. n), the strings of a batch, as the stack
// path does it (a marker may wait for its count from an earlier batch, and
// leave one waiting for the next), writing at out while the room takes a
// piece with 16 bytes to spare (literals go in 16-byte copies, runs in 8-byte
// stores). Returns the bytes taken: n, or fewer when the room would not take
// the next piece, whose bytes (from a literal, or from a marker) are left for
// the stack path.
[[gnu::noinline]] unsigned RunLengthBatch(const uint8_t* b, unsigned n, uint8_t*& out, const uint8_t* outEnd,
                               unsigned& markerSeen, uint16_t& lastByte) {
  constexpr uint64_t Ones = 0x0101010101010101ull;
  uint8_t* o = out;
  unsigned last = static_cast<uint8_t>(lastByte);
  unsigned i = 0;
  auto run = [&](unsigned count) {  // the pair marker, count
    if (count == 0) {
      *o++ = RunMarker;  // a literal 0x90 never becomes lastByte
      return;
    }
    const uint64_t fill = Ones * last;
    for (unsigned k = 0; k + 1 < count; k += 8) std::memcpy(o + k, &fill, 8);
    o += count - 1;
  };
  if (markerSeen != 0 && n != 0) {
    if (outEnd - o < static_cast<ptrdiff_t>(b[0]) + BatchPieceOvershoot) goto done;
    run(b[0]);
    markerSeen = 0;
    i = 1;
  }
  while (i < n) {
    unsigned m;
#if defined(__SSE2__)
    if (outEnd - o >= static_cast<ptrdiff_t>(n - i) + BatchPieceOvershoot) {
      // Room for all the rest: copy and look for the next marker in one go.
      const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
      m = n;
      for (unsigned j = i; j < n; j += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, markers)));
        if (n - j < 16) found &= (1u << (n - j)) - 1;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + (j - i)), chunk);
        if (found != 0) {
          m = j + static_cast<unsigned>(__builtin_ctz(found));
          break;
        }
      }
      if (m > i) {
        o += m - i;
        last = b[m - 1];
        i = m;
      }
    } else
#endif
    {
      m = NextMarker(b, i, n);
      if (m > i) {
        const unsigned literals = m - i;
        if (outEnd - o < static_cast<ptrdiff_t>(literals) + BatchPieceOvershoot) break;
        for (unsigned k = 0; k < literals; k += 16) std::memcpy(o + k, b + i + k, 16);
        o += literals;
        last = b[m - 1];
        i = m;
      }
    }
    if (m == n) break;
    if (m + 1 == n) {  // the count comes with a later string
      markerSeen = 1;
      i = n;
      break;
    }
    if (outEnd - o < static_cast<ptrdiff_t>(b[m + 1]) + BatchPieceOvershoot) break;
    run(b[m + 1]);
    i = m + 2;
  }
done:
  out = o;
  lastByte = static_cast<uint16_t>(last);
  return i;
}


inline unsigned LengthOf(const uint8_t* lengths, unsigned code) {
  return (lengths[code >> 1] >> ((code & 1) * 4)) & 15u;
}

// Entries are made in order from 256 on after each clear, so an even one
// clears its odd neighbour's nibble, which is written next.
inline void SetLength(uint8_t* lengths, unsigned code, unsigned length) {
  if (length > LongString) length = LongString;
  uint8_t& b = lengths[code >> 1];
  const unsigned keep = (code & 1) ? b : 0u;
  b = static_cast<uint8_t>(keep | (length << ((code & 1) * 4)));
}

LzwState& StateOf(uint8_t* state) { return *reinterpret_cast<LzwState*>(state); }

// WalkChoice. A string of up to 8 bytes takes four steps of the walk when it
// has up to 4 bytes and eight otherwise; where both kinds are common the
// branch between them is mispredicted often, and eight steps for all of them
// cost less. The fast walk measures the mean string length over windows of
// WalkWindow codes and chooses for the next window: eight steps always from
// a mean of WalkMeanTenths / 10 bytes on. (text.bin, mean 3.7: strings of 5
// to 8 bytes are a quarter of those up to 8, branch misses fall from 2.0 to
// 0.7 million and cycles to 0.92; bin.bin, mean 2.6: a tenth, and eight steps
// always would take 1.12 of the cycles, the choice about 1.01.)
constexpr unsigned WalkWindow = 512;
constexpr unsigned WalkMeanTenths = 32;

inline unsigned ShortLimitFor(uintptr_t bytes, unsigned counted) {
  return bytes * 10 >= counted * WalkMeanTenths ? 0u : 4u;
}

// Where the fast walk is, in and out.
struct GroupRun {
  uint8_t* out;
  const uint8_t* group;  // the group begun (in), the group the result refers to (out)
  unsigned nextFree;
  unsigned previous;
  unsigned previousLength;  // at most LongString
  unsigned first;
  uint16_t lastByte;    // run-length stage
  unsigned markerSeen;  // run-length stage: a marker waits for its count
  // Out only: with the run-length stage, bytes left pending at the end of
  // decodeStack (the room would not take them).
  unsigned pending;
  // In only.
  const uint8_t* end;     // end of the input
  const uint8_t* outEnd;  // end of the room
  unsigned width;
  unsigned gate;  // with Adding: entries below it change no width
};

// The fast walk: decodes the codes of whole groups, eight codes each, taken
// from two 8-byte loads, while a group lies in the input with 16 bytes
// readable from its start, up to a code that could change the width (with
// Adding, one that makes the entry gate or a later one; otherwise the
// dictionary is full and no code makes one).
// Returns 8 at a group boundary where one of those conditions fails, or the
// index (0 to 7) of a code of the group that the caller must read and handle
// itself: that code, the clear code, a code above the entry being made, a
// string of 15 bytes or more, or (without the run-length stage) one that finds
// fewer than 16 bytes of room (strings go out with 8-byte stores). It starts at code k
// of the group at r.group (which the caller has begun) and leaves r.group at
// the group the returned index refers to; 8 means that the group before
// r.group was finished and the one at r.group is not begun. With r.pending
// above 0 that many bytes wait at the end of decodeStack, to be written
// before the code at the returned place is read. Run on its own, with few
// values live, so that the compiler keeps them all in registers.
template <bool RunLength, bool Adding>
[[gnu::noinline]] unsigned RunGroups(GroupRun& r, LzwState& st, unsigned k) {
  uint8_t* out = r.out;
  const uint8_t* g = r.group;
  unsigned nextFree = r.nextFree;
  unsigned previous = r.previous;
  // 15 stands for 15 or more; as 14 it still makes entries of 15 (or
  // more), and a string taken as previousLength + 1 is then too long for the
  // walk, as it should be. So no entry's length needs a bound here.
  unsigned previousLength = r.previousLength < LongString ? r.previousLength : LongString - 1;
  // The length of the even entry just below nextFree, when nextFree is odd:
  // entries are made in order, so each pair's byte is written whole.
  unsigned evenLength = (nextFree & 1) != 0 ? LengthOf(st.stringLength, nextFree - 1) : 0;
  unsigned first = r.first;
  uint16_t lastByte = r.lastByte;
  unsigned markerSeen = r.markerSeen;
  r.pending = 0;
  const unsigned width = r.width;
  const unsigned mask = (1u << width) - 1;
  unsigned shortLimit = st.walkShort;
  unsigned counted = st.walkCounted;
  uintptr_t windowStart = reinterpret_cast<uintptr_t>(out) - st.walkBytes;
  uint8_t* const outLimit = const_cast<uint8_t*>(r.outEnd) - StringRoomMargin;  // room for one more string
  // With the run-length stage the strings go first to the batch, the last
  // BatchRoom bytes of decodeStack, and from there through the stage
  // (RunLengthBatch) once it holds more than BatchGroups groups' most, and
  // whenever the walk stops; put is where the next string goes, the batch or
  // out.
  uint8_t* const batch = st.decodeStack + StackSize - BatchRoom;
  uint8_t* put = RunLength ? batch : out;
  // Whether the group at g can be run from code k on.
  auto fits = [&](const uint8_t* at) { return r.end - at >= GroupLoadMargin; };
  // The batch through the run-length stage; what the room cannot take moves
  // to the end of decodeStack, pending for the stack path. True if all went.
  auto flush = [&]() {
    const auto n = static_cast<unsigned>(put - batch);
    const unsigned taken = RunLengthBatch(batch, n, out, r.outEnd, markerSeen, lastByte);
    put = batch;
    if (taken == n) return true;
    std::memmove(st.decodeStack + StackSize - (n - taken), batch + taken, n - taken);
    r.pending = n - taken;
    return false;
  };
  if (!fits(g)) return k;
  for (;;) {
    // Codes 0 to 3 lie in the group's first 52 bits, codes 4 to 7 in the 52
    // bits from bit 4 * width on.
    uint64_t v;
    uint64_t second;
    std::memcpy(&v, g, 8);
    std::memcpy(&second, g + (4 * width) / 8, 8);
    if constexpr (std::endian::native == std::endian::big) {
      v = __builtin_bswap64(v);
      second = __builtin_bswap64(second);
    }
    second >>= (4 * width) % 8;
    if (k < 4) {
      v >>= k * width;
    } else {
      v = second >> ((k - 4) * width);
    }
    // With Adding, the codes from stop on would make the entry gate or later,
    // which may change the width: the first of them is left to the caller.
    unsigned stop = 8;
    if constexpr (Adding) {
      if (nextFree + (8 - k) > r.gate) stop = r.gate > nextFree ? k + (r.gate - nextFree) : k;
    }
#pragma GCC unroll 1
    for (; k < stop; ++k) {
      if (k == 4) v = second;
      const unsigned c = static_cast<unsigned>(v) & mask;
      v >>= width;
      if ((!RunLength && put > outLimit) || c == ClearCode) [[unlikely]] goto leave;
      unsigned length;
      uint32_t w;
      uint64_t tail;  // byte j: the j-th byte from the end
      if (c < nextFree) [[likely]] {
        length = LengthOf(st.stringLength, c);
        w = st.prefixCode[c];
        tail = st.suffixByte[c];
      } else {
        // The entry being made: previous's string and its first byte.
        if (!Adding || c != nextFree) goto leave;
        length = previousLength + 1;
        w = previous;
        tail = first;
      }
#define SFX_LZW_STEP(j)                                         \
  tail |= static_cast<uint64_t>(st.suffixByte[w]) << (8 * (j)); \
  w = st.prefixCode[w];
      if (length > FastBytes) [[unlikely]] {
        if (length >= LongString) goto leave;
        SFX_LZW_STEP(1)
        SFX_LZW_STEP(2)
        SFX_LZW_STEP(3)
        SFX_LZW_STEP(4)
        SFX_LZW_STEP(5)
        SFX_LZW_STEP(6)
        SFX_LZW_STEP(7)
        const unsigned headLength = length - FastBytes;
        uint64_t head = st.suffixByte[w];
        w = st.prefixCode[w];
#define SFX_LZW_HEAD_STEP(j)                                    \
  head |= static_cast<uint64_t>(st.suffixByte[w]) << (8 * (j)); \
  w = st.prefixCode[w];
        SFX_LZW_HEAD_STEP(1)
        SFX_LZW_HEAD_STEP(2)
        SFX_LZW_HEAD_STEP(3)
        SFX_LZW_HEAD_STEP(4)
#undef SFX_LZW_HEAD_STEP
        head |= static_cast<uint64_t>(w) << 40;  // w is the first byte
        StoreString(put, head, headLength);
        StoreString(put + headLength, tail, FastBytes);
      } else {
        SFX_LZW_STEP(1)
        SFX_LZW_STEP(2)
        if (length > shortLimit) {
          SFX_LZW_STEP(3)
          SFX_LZW_STEP(4)
          SFX_LZW_STEP(5)
          SFX_LZW_STEP(6)
          tail |= static_cast<uint64_t>(w) << 56;  // w is the first byte
        } else {
          tail |= static_cast<uint64_t>(w) << 24;
        }
        StoreString(put, tail, length);
      }
#undef SFX_LZW_STEP
      put += length;
      first = w;  // the walk stays on the first byte
      if constexpr (Adding) {
        st.prefixCode[nextFree] = static_cast<uint16_t>(previous);
        st.suffixByte[nextFree] = static_cast<uint8_t>(first);
        const unsigned entryLength = previousLength + 1;
        if ((nextFree & 1) != 0) {
          st.stringLength[nextFree >> 1] = static_cast<uint8_t>(evenLength | entryLength << 4);
        } else {
          st.stringLength[nextFree >> 1] = static_cast<uint8_t>(entryLength);
          evenLength = entryLength;
        }
        ++nextFree;
      }
      previous = c;
      previousLength = length;
    }
    if (k < 8) goto leave;
    if (RunLength && put - batch > static_cast<ptrdiff_t>(BatchGroups * GroupMost)) {
      if (!flush()) {
        g += width;
        k = 8;
        goto done;
      }
    }
    g += width;
    k = 0;
    counted += 8;
    if (counted >= WalkWindow) [[unlikely]] {
      if constexpr (!RunLength) out = put;
      shortLimit = ShortLimitFor(reinterpret_cast<uintptr_t>(out) - windowStart, counted);
      windowStart = reinterpret_cast<uintptr_t>(out);
      counted = 0;
    }
    if (!fits(g)) {
      k = 8;
      if constexpr (RunLength) flush();  // what it leaves pending is written before the next group
      break;
    }
  }
  goto done;
leave:
  if constexpr (RunLength) flush();
done:
  if constexpr (!RunLength) out = put;
  r.out = out;
  r.group = g;
  r.nextFree = nextFree;
  r.previous = previous;
  r.previousLength = previousLength;
  r.first = first;
  r.lastByte = lastByte;
  r.markerSeen = markerSeen;
  st.walkShort = static_cast<uint8_t>(shortLimit);
  st.walkBytes = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(out) - windowStart);
  st.walkCounted = static_cast<uint16_t>(counted);
  return k;
}

template <bool RunLength>
uint8_t Decode(const uint8_t* input, uint16_t& inputCount, uint8_t* output, uint16_t& outputCount,
               LzwState& st, uint8_t lastInput) {
  LzwScalars s = st.s;
  const uint8_t* const end = input + inputCount;
  uint8_t* out = output;
  uint8_t* const outEnd = output + outputCount;
  uint8_t* const stackBottom = st.decodeStack + StackSize;
  uint16_t* const prefixCode = st.prefixCode;
  uint8_t* const suffixByte = st.suffixByte;
  GroupBuffer group;
  const uint8_t* groupStart = nullptr;  // first byte of the current group
  const uint8_t* gp = group.bytes;      // where its bytes are read: the input or group

  Resume mode = s.resumeState;
  if (mode == Resume::Start) {
    s.nextGroupPos = input;
    mode = Resume::HandleCode;
  }
  if (mode != Resume::FillGroup && s.groupBitPos < s.groupBits) {
    // A group is in progress: it lies in this input (unconsumed) or in
    // partialGroup; readPos still points into it.
    groupStart = s.readPos - (s.groupBitPos >> 3);
    const auto bytes = static_cast<uint16_t>((s.groupBits + s.codeWidth - 1) >> 3);
    const auto at = reinterpret_cast<uintptr_t>(groupStart);
    if (at >= reinterpret_cast<uintptr_t>(input) && at < reinterpret_cast<uintptr_t>(end) &&
        end - groupStart >= bytes + CodeLoadBytes) {
      gp = groupStart;  // in this input, with 4 bytes behind it: read in place
    } else {
      group.Load(groupStart, bytes);
      gp = group.bytes;
    }
  }

  // Internal step after a string is written: read the next code.
  enum class Step { Handle, WriteRun, WriteStack, Read, FillGroup };
  Step step;
  switch (mode) {
    case Resume::WriteStack: step = Step::WriteStack; break;
    case Resume::WriteRun: step = Step::WriteRun; break;
    case Resume::FillGroup: step = Step::FillGroup; break;
    default: step = Step::Handle; break;
  }

  for (;;) {
    switch (step) {
      case Step::Handle: {
        if (out == outEnd) {
          mode = Resume::HandleCode;
          goto suspend;
        }
        // Handles codes and reads the next one while the next group lies
        // whole in the input with 4 bytes behind it (codes are taken with
        // 4-byte loads). A string that must wait for room or for the
        // run-length stage, or a group at the end of the input, is left to
        // the careful steps below.
        uint16_t code = s.currentCode;
        uint16_t width = s.codeWidth;
        uint16_t bitPos = s.groupBitPos;
        int groupBits = s.groupBits;
        uint16_t nextFree = s.nextFree;
        uint16_t maxCode = s.maxCode;
        uint16_t previous = s.previousCode;
        uint8_t first = static_cast<uint8_t>(s.firstByte);
        uint8_t loose = s.looseLinks;
        const uint8_t* nextGroup = s.nextGroupPos;
        uint16_t taken = s.groupTaken;
        const uint16_t codeLimit = s.codeLimit;
        const uint16_t maxWidth = st.maxWidth;
        uint8_t* const lengths = st.stringLength;
        unsigned previousLength = LengthOf(lengths, previous);
        // With a marker waiting for its count, or copies of a run due, every
        // string goes through the run-length stage on decodeStack.
        bool runPending = RunLength && (s.markerSeen != 0 || s.repeatLeft != 0);
        // Makes the entry nextFree: previousCode's string and `first`.
        // Below `gate` an entry is made and the width stays.
        uint16_t gate = maxCode < codeLimit ? maxCode : codeLimit;
        uint32_t codeMask = (1u << width) - 1;
        auto addEntry = [&](unsigned length) {
          if (nextFree < gate) [[likely]] {
            prefixCode[nextFree] = previous;
            suffixByte[nextFree] = first;
            SetLength(lengths, nextFree, previousLength + 1);
            ++nextFree;
          } else if (nextFree < codeLimit) {
            prefixCode[nextFree] = previous;
            suffixByte[nextFree] = first;
            SetLength(lengths, nextFree, previousLength + 1);
            ++nextFree;
            if (nextFree > maxCode) {
              ++width;
              maxCode = width == maxWidth ? codeLimit : static_cast<uint16_t>((1u << width) - 1);
              groupBits = 0;
              codeMask = (1u << width) - 1;
            }
            gate = maxCode < codeLimit ? maxCode : codeLimit;
          }
          previous = code;
          previousLength = length > LongString ? LongString : length;
        };
        for (;;) {
          // One code the careful way.
          if (code == ClearCode) {
            nextFree = ClearCode;
            width = 9;
            maxCode = 511;
            groupBits = 0;
            loose = 0;
            gate = maxCode < codeLimit ? maxCode : codeLimit;
            codeMask = (1u << width) - 1;
          } else {
            if (code > nextFree || (code == nextFree && previous >= nextFree)) {
              if (previous >= nextFree) {  // impossible in well-formed data
                outputCount = static_cast<uint16_t>(out - output);
                return 1;
              }
              loose = 1;  // a code above nextFree: links may point anywhere now
            }
            // The string onto decodeStack.
            uint8_t* sp = stackBottom;
            uint16_t c = code;
            if (code >= nextFree) {
              *--sp = first;
              c = previous;
            }
            unsigned markers = 0;
            if (loose == 0) {
              while (c >= 256) {
                const uint8_t b = suffixByte[c];
                *--sp = b;
                if constexpr (RunLength) markers |= b == RunMarker;
                c = prefixCode[c];
              }
            } else {
              while (c >= 256) {
                if (c >= nextFree || sp == st.decodeStack) {  // unwritten entry, or a loop
                  outputCount = static_cast<uint16_t>(out - output);
                  return 1;
                }
                const uint8_t b = suffixByte[c];
                *--sp = b;
                if constexpr (RunLength) markers |= b == RunMarker;
                c = prefixCode[c];
              }
              if (sp == st.decodeStack) {
                outputCount = static_cast<uint16_t>(out - output);
                return 1;
              }
            }
            *--sp = static_cast<uint8_t>(c);
            if constexpr (RunLength) markers |= (c == RunMarker) | runPending;
            first = static_cast<uint8_t>(c);
            const uint16_t length = static_cast<uint16_t>(stackBottom - sp);
            addEntry(length);
            if (markers != 0 || length > outEnd - out) {
              s.stackDepth = length;
              step = Step::WriteStack;
              break;
            }
            std::memcpy(out, sp, length);
            out += length;
            if constexpr (RunLength) s.lastByte = stackBottom[-1];
          }
        next_code:
          if (bitPos >= groupBits) {
            if (end - nextGroup < width + CodeLoadBytes) {
              step = Step::Read;
              break;
            }
            gp = groupStart = nextGroup;
            nextGroup += width;
            taken = width;
            bitPos = 0;
            groupBits = 7 * width + 1;
          }
          if (loose == 0 && (!RunLength || s.repeatLeft == 0) && gp == groupStart &&
              groupBits == 7 * width + 1 && end - groupStart >= GroupLoadMargin) {
            // A whole group in place, at a code boundary: on by the fast walk.
            GroupRun r{out,        groupStart,   nextFree, previous, previousLength, first,
                       s.lastByte, s.markerSeen, 0,        end,      outEnd,         width,
                       gate};
            const unsigned k = nextFree < codeLimit
                                   ? RunGroups<RunLength, true>(r, st, bitPos / width)
                                   : RunGroups<RunLength, false>(r, st, bitPos / width);
            out = r.out;
            nextFree = static_cast<uint16_t>(r.nextFree);
            previous = static_cast<uint16_t>(r.previous);
            previousLength = r.previousLength;
            first = static_cast<uint8_t>(r.first);
            if constexpr (RunLength) {
              s.lastByte = r.lastByte;
              s.markerSeen = static_cast<uint16_t>(r.markerSeen);
              runPending = s.markerSeen != 0;
            }
            if (k == 8) {
              // The groups up to r.group are done; the next one is not begun.
              gp = groupStart = r.group - width;
              nextGroup = r.group;
              bitPos = static_cast<uint16_t>(groupBits);
            } else {
              gp = groupStart = r.group;
              nextGroup = r.group + width;
              bitPos = static_cast<uint16_t>(k * width);
            }
            if (RunLength && r.pending != 0) {
              // Bytes the room did not take wait on decodeStack; the code at
              // bitPos is read after them.
              s.stackDepth = static_cast<uint16_t>(r.pending);
              step = Step::WriteStack;
              break;
            }
            if (k == 8) goto next_code;
          }
          code = TakeCode(gp, bitPos, codeMask);
          bitPos = static_cast<uint16_t>(bitPos + width);
          if (out == outEnd) {
            step = Step::Handle;  // suspends: room ran out just after a code was read
            break;
          }
        }
        s.currentCode = code;
        s.codeWidth = width;
        s.groupBitPos = bitPos;
        s.groupBits = static_cast<int16_t>(groupBits);
        s.nextFree = nextFree;
        s.maxCode = maxCode;
        s.previousCode = previous;
        s.firstByte = first;
        s.looseLinks = loose;
        s.nextGroupPos = nextGroup;
        s.groupTaken = taken;
        break;
      }
      case Step::WriteRun: {
        const size_t roomLeft = static_cast<size_t>(outEnd - out);
        const uint16_t n = s.repeatLeft <= roomLeft ? s.repeatLeft : static_cast<uint16_t>(roomLeft);
        std::memset(out, static_cast<uint8_t>(s.lastByte), n);
        out += n;
        s.repeatLeft = static_cast<uint16_t>(s.repeatLeft - n);
        if (s.repeatLeft != 0) {
          mode = Resume::WriteRun;
          goto suspend;
        }
        step = Step::WriteStack;
        break;
      }

      case Step::WriteStack: {
        const uint8_t* p = stackBottom - s.stackDepth;
        if constexpr (!RunLength) {
          const size_t roomLeft = static_cast<size_t>(outEnd - out);
          const uint16_t n = s.stackDepth <= roomLeft ? s.stackDepth : static_cast<uint16_t>(roomLeft);
          std::memcpy(out, p, n);
          out += n;
          s.stackDepth = static_cast<uint16_t>(s.stackDepth - n);
        } else {
          // The run-length stage, as in the method-3 decoder; a marker and its
          // count may come from different strings and different calls.
          while (s.stackDepth != 0 && out != outEnd) {
            if (s.markerSeen != 0) {
              const uint8_t count = *p++;
              --s.stackDepth;
              s.markerSeen = 0;
              if (count == 0) {
                *out++ = RunMarker;  // a literal 0x90 never becomes lastByte
              } else {
                const uint16_t due = static_cast<uint16_t>(count - 1);
                const size_t roomLeft = static_cast<size_t>(outEnd - out);
                const uint16_t n = due <= roomLeft ? due : static_cast<uint16_t>(roomLeft);
                std::memset(out, static_cast<uint8_t>(s.lastByte), n);
                out += n;
                s.repeatLeft = static_cast<uint16_t>(due - n);
                if (s.repeatLeft != 0) break;
              }
              continue;
            }
            const size_t roomLeft = static_cast<size_t>(outEnd - out);
            const uint16_t span = s.stackDepth < roomLeft ? s.stackDepth : static_cast<uint16_t>(roomLeft);
            const auto* marker = static_cast<const uint8_t*>(std::memchr(p, RunMarker, span));
            const uint16_t literals = marker ? static_cast<uint16_t>(marker - p) : span;
            if (literals != 0) {
              std::memcpy(out, p, literals);
              s.lastByte = p[literals - 1];
              p += literals;
              out += literals;
              s.stackDepth = static_cast<uint16_t>(s.stackDepth - literals);
            }
            if (marker != nullptr) {
              ++p;
              --s.stackDepth;
              s.markerSeen = 1;
            }
          }
          if (s.repeatLeft != 0) {
            mode = Resume::WriteRun;
            goto suspend;
          }
        }
        if (s.stackDepth != 0) {
          mode = Resume::WriteStack;
          goto suspend;
        }
        step = Step::Read;
        break;
      }

      case Step::Read: {
        if (s.groupBitPos >= s.groupBits) {  // signed: a short group may hold no code
          // A new group; the finished one now counts as consumed.
          const uint8_t* const at = s.nextGroupPos;
          const size_t avail = static_cast<size_t>(end - at);
          uint16_t count;
          if (avail >= s.codeWidth) {
            count = s.codeWidth;
          } else if (lastInput != 0) {
            if (avail < 2) {  // the code stream has ended
              outputCount = static_cast<uint16_t>(out - output);
              return 1;
            }
            count = static_cast<uint16_t>(avail);  // the short last group
          } else {
            std::memcpy(st.partialGroup, at, avail);
            st.partialCount = static_cast<uint16_t>(avail);
            s.nextGroupPos = end;
            s.groupTaken = 0;
            mode = Resume::FillGroup;
            goto suspend;
          }
          groupStart = at;
          if (end - at >= count + CodeLoadBytes) {
            gp = at;  // read in place
          } else {
            group.Load(at, count);
            gp = group.bytes;
          }
          s.nextGroupPos = at + count;
          s.groupTaken = count;
          s.groupBitPos = 0;
          s.groupBits = static_cast<int16_t>(8 * count - s.codeWidth + 1);
        }
        s.currentCode = TakeCode(gp, s.groupBitPos, (1u << s.codeWidth) - 1);
        s.groupBitPos = static_cast<uint16_t>(s.groupBitPos + s.codeWidth);
        step = Step::Handle;
        break;
      }

      case Step::FillGroup: {
        // Complete the group begun in partialGroup from the new input.
        const size_t avail = static_cast<size_t>(end - input);
        const uint16_t need = static_cast<uint16_t>(s.codeWidth - st.partialCount);
        uint16_t take = need <= avail ? need : static_cast<uint16_t>(avail);
        std::memcpy(st.partialGroup + st.partialCount, input, take);
        st.partialCount = static_cast<uint16_t>(st.partialCount + take);
        s.nextGroupPos = input + take;
        s.groupTaken = take;
        if (take < need && lastInput == 0) {
          mode = Resume::FillGroup;
          goto suspend;
        }
        // A whole group, or with lastInput the short last one (which holds no
        // code at all if it has only one byte).
        const uint16_t count = st.partialCount;
        groupStart = st.partialGroup;
        group.Load(st.partialGroup, count);
        gp = group.bytes;
        s.groupBitPos = 0;
        s.groupBits = static_cast<int16_t>(8 * count - s.codeWidth + 1);
        step = Step::Read;
        break;
      }
    }
  }

suspend:
  // Bytes before the group being decoded count as consumed; in FillGroup the
  // bytes of the unfinished group are already in partialGroup.
  if (mode == Resume::FillGroup) {
    inputCount = static_cast<uint16_t>(end - input);
  } else {
    inputCount = static_cast<uint16_t>((s.nextGroupPos - s.groupTaken) - input);
  }
  if (groupStart != nullptr) s.readPos = groupStart + (s.groupBitPos >> 3);
  s.resumeState = mode;
  outputCount = static_cast<uint16_t>(out - output);
  st.s = s;
  return 0;
}

}  // namespace

uint16_t LzwStateSize() { return sizeof(LzwState); }

void InitLzw(uint8_t* state, uint16_t maxWidth, uint8_t runLengthOn) {
  LzwState& st = StateOf(state);
  // The expansion loop refuses widths above 13; a larger one would outgrow
  // the tables, so it is taken as 13.
  if (maxWidth > LargestWidth) maxWidth = LargestWidth;
  LzwScalars& s = st.s;
  s.stackDepth = 0;
  s.firstByte = 0;     // defined values for streams that open with a code above 256
  s.currentCode = ClearCode;  // the opening clear
  s.previousCode = 0;
  s.lastByte = 0;      // and for method-8 data that opens with a run
  s.runLengthOn = runLengthOn;
  s.looseLinks = 0;
  s.repeatLeft = 0;
  s.markerSeen = 0;
  s.codeWidth = 9;
  s.maxCode = 511;
  s.codeLimit = static_cast<uint16_t>(1u << maxWidth);
  s.groupBits = 0;
  s.groupBitPos = 0;
  s.nextFree = ClearCode;
  s.groupTaken = 0;
  s.readPos = nullptr;
  s.nextGroupPos = nullptr;
  s.resumeState = Resume::Start;
  for (uint16_t c = 0; c < 256; ++c) {
    st.suffixByte[c] = static_cast<uint8_t>(c);
    st.prefixCode[c] = c;  // a byte links to itself: the fast walk stays on it
  }
  std::memset(st.stringLength, 0x11, 128);  // bytes 0 to 255: strings of 1
  st.partialCount = 0;
  st.maxWidth = maxWidth;
  st.walkBytes = 0;
  st.walkCounted = 0;
  st.walkShort = 4;
}

uint8_t DecodeLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                  uint16_t& outputCount, uint8_t* state, uint8_t lastInput) {
  LzwState& st = StateOf(state);
  if (st.s.runLengthOn != 0)
    return Decode<true>(input, inputCount, output, outputCount, st, lastInput);
  return Decode<false>(input, inputCount, output, outputCount, st, lastInput);
}

}  // namespace sfx::decoders
