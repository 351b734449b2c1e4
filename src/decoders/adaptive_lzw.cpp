// The method-10 decoder.
//
// Each step reads one item, builds the string of its code on decodeStack (one
// walk of the prefix chain, last byte at the bottom), writes the string from
// the top through the run-length stage and then updates the dictionary: the
// history of the last 500 items and the mode it selects, a new slot or a
// reused one, and the new entry (previous code + first byte of this string).
//
// A call can stop at the seven places listed in Resume below (kept in
// resumeState). Items are read bit by bit through those states, except that
// a whole item is taken with one load while at least ItemLoadBytes input bytes
// are left; both ways take the same bits, consume the same bytes and leave
// bitOffset the same, which the one-byte-per-call tests check.
//
// Most of the time is spent in the fast loop of Start instead (FastLoop below):
// while at least FastInput bytes of input are left and there is room, it runs
// whole steps on locals with a 64-bit bit buffer and hands a step to the
// states above only where something unusual happens: a RunMarker in the
// string or a count pending, a string that does not fit the room, the end
// code, a code above highestSlot, or a damaged chain. It leaves in, avail and
// bitOffset exactly where the item-by-item reading would have left them.
//
// Once all slots are in use (most of every large entry) the fast loop hands
// whole runs of steps to RunFull, its own loop for that state, which walks by
// length hints and finds each step's slot before the walk (see there).
//
// Tried and left out (the figures are in docs/decisions.md):
// - the reuse search's word of ages from eight byte loads; the search out of
//   line; its 16 ages from byte loads; a mask of candidates; the search one
//   item ahead on its own (kept only with the length hints, below);
// - strings of up to 16 bytes gathered in two registers; of up to 8 in one,
//   on the walk by the length hint or alone;
// - the three slot tables interleaved into records;
// - the RunMarker test by a zero-byte test over words, on the output after
//   the walk (one or two steps later), by a table, or left out for calls
//   whose table holds no RunMarker suffix (RunFull made twice);
// - the first links of the walk in fixed steps (with selects, masks, or
//   literal links as their own links); the walk unrolled by four; eight
//   fixed steps for every string of up to 8 bytes;
// - RunFull rewritten (a bit position, rare items out of line, in assembly),
//   with a literal as a chain of no links, with the run-length stage inside;
// - the next item's code (and its first links) read before the walk; two
//   items walked in one loop; each entry stored one step later;
// - the decoded ages as bitsets; the length hints in the stamps' top bits;
//   the lap set by the side of the hand; profile-guided optimisation.
// Kept, each measured faster: RunFull for a full dictionary, lap stamps for
// the ages, length hints together with the reuse search before the walk, the
// decoded age stored always.
#include "decoders/adaptive_lzw.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfx::decoders {

namespace {

// decodeStack grows downward: its bottom (the string's last byte) is the
// last place of the array and its top (the first byte) lies stackDepth places
// from the end, so the unwritten rest of a string is in order in memory.
constexpr unsigned StackBottom = AdaptiveSlotCount - 1;

// Where a call stops and the next one continues (resumeState), each with what
// it waits for. An item is read Start -> Selector -> Value -> Middle -> Last
// (Selector only in selector mode, Middle and Last only for a value that goes
// past the byte it starts in); its string is built on decodeStack, written
// through Write and Run, and the dictionary updated before the next Start.
enum class Resume : uint16_t {
  Start = 0,     // room: check it, then begin a new item
  Selector = 1,  // input: the selector bit (bitsNeeded = codeWidth)
  Value = 2,     // input: the first bits of the value (selector, bitsNeeded set)
  Write = 3,     // room: the rest of the string on decodeStack
  Run = 4,       // room: repeatLeft copies of lastByte, then the rest of the string
  Middle = 5,    // input: the whole middle byte of a value over three bytes
  Last = 6,      // input: the last 1 to 7 bits of a value
};

// The margins, from the widest step. An item is at most MaxItemBits long (the
// selector and a 13-bit value); the bit reader refills from one load of
// RefillBytes bytes; strings of up to WordBytes bytes are written as one word
// and longer ones by RunFull in chunks of ChunkBytes.
constexpr unsigned MaxItemBits = 1 + AdaptiveMaxWidth;
constexpr unsigned RefillBytes = 8;
constexpr unsigned WordBytes = 8;
constexpr unsigned ChunkBytes = 16;
// The careful loop takes a whole item with one 32-bit load when this many
// bytes are left: an item that starts at bit 7 of the first still ends within.
constexpr unsigned ItemLoadBytes = 4;
static_assert(7 + MaxItemBits <= 8 * ItemLoadBytes);
// The fast loop starts with at least this many bytes: its first load takes
// RefillBytes - 1 of them in, and its first step's refill loads RefillBytes
// more, so it always takes one step.
constexpr unsigned FastInput = 2 * RefillBytes;
static_assert(FastInput >= (RefillBytes - 1) + RefillBytes);
// A refill leaves at least 56 bits, enough for an item, with the bits of the
// last one still to be dropped.
static_assert(8 * (RefillBytes - 1) >= MaxItemBits);
// RunFull takes a step only with ChunkBytes of room: a string's last chunk, or
// the word of a short one, may be stored past the string's end.
constexpr unsigned FullRoom = ChunkBytes;
static_assert(FullRoom >= WordBytes);
// The reuse search looks at this many slots after the hand inline (one
// 16-byte compare).
constexpr unsigned SearchSpan = 16;

// The leading scalar fields, as they lie at the start of the state.
#pragma pack(push, 1)
struct Scalars {
  uint8_t codeWidth;
  uint16_t widthLimit;
  uint8_t selectorMode;
  uint16_t highestSlot;
  uint16_t firstByte;
  int16_t previousCode;
  int16_t currentCode;
  uint16_t lastReused;
  uint16_t stackDepth;
  uint16_t historyCount;
  uint16_t historyIndex;
  uint16_t markerSeen;
  uint16_t repeatLeft;
  uint16_t lastByte;
  uint16_t bitOffset;
  uint16_t selector;
  uint16_t bitsNeeded;
};
#pragma pack(pop)
static_assert(sizeof(Scalars) == offsetof(AdaptiveLzwState, resumeState));
static_assert(offsetof(Scalars, bitsNeeded) == offsetof(AdaptiveLzwState, bitsNeeded));
static_assert(offsetof(Scalars, lastReused) == offsetof(AdaptiveLzwState, lastReused));

inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline unsigned LimitFor(unsigned codeWidth, unsigned selectorMode) {
  return (1u << codeWidth) - (selectorMode != 0 ? 0u : 256u);
}

// Records an item in the history ring (flag 1 for a slot code, 0 for a
// literal) and switches the mode when the count of slot codes crosses the
// threshold; the width stays, only its limit follows the new mode.
inline void RecordItem(uint8_t* history, unsigned flag, unsigned& historyCount,
                       unsigned& historyIndex, unsigned& selectorMode, unsigned& widthLimit,
                       unsigned codeWidth) {
  historyCount = historyCount - history[historyIndex] + flag;
  history[historyIndex] = static_cast<uint8_t>(flag);
  if (++historyIndex == AdaptiveHistoryLength) historyIndex = 0;
  const unsigned wanted = historyCount < AdaptivePackedThreshold ? 1u : 0u;
  if (wanted != selectorMode) {
    selectorMode = wanted;
    widthLimit = LimitFor(codeWidth, selectorMode);
  }
}

// The slot-reuse search: from the slot after lastReused, cyclically, every
// slot visited has its age lowered by one, and the search stops at the first
// slot whose age was 1, or back at lastReused after a full cycle. The entry
// goes into the first visited slot of the lowest age. Every age lies between 1
// and 4 when a search starts (new entries get 2, decoded chains 4, and the slot
// a search stops at is the one that is taken), so a slot of age 1 is always the
// lowest seen and is the one taken; only a full cycle has to look for the
// lowest age.
//
// Within a call, slotAge does not hold the ages themselves but lap stamps, so
// that a search only reads. The search's hand (lastReused) goes round the
// slots in the order 1 to 7935, and each time it goes from 7935 back to 1 a
// new lap begins; `lap` counts them modulo 256 from 0 at the start of the
// call. Seen from hand h in lap L, a slot s is next visited in lap L if s > h
// and in lap L + 1 otherwise, and its age a says in which lap the visit that
// lowers it to 0 comes:
//
//   stamp = L + a - 1 + (s <= h ? 1 : 0)      (modulo 256)
//
// A visit lowers the age by one and moves the hand past the slot, which leaves
// the stamp as it was. So a search stops at the first slot after the hand
// whose stamp is L, or, past 7935, at the first from slot 1 whose stamp is
// L + 1; and a full cycle (no slot of age 1) only adds one to the lap. A call
// puts the ages into stamps when it begins and turns them back into ages
// whenever it returns, so between calls the state holds the ages themselves.

[[maybe_unused]] constexpr uint64_t Ones = 0x0101010101010101ull;

inline uint8_t StampOf(unsigned age, unsigned slot, unsigned hand, unsigned lap) {
  return static_cast<uint8_t>(lap + age - 1 + (slot <= hand ? 1u : 0u));
}

// Adds delta (modulo 256) to the bytes from a[from] up to a[to - 1]. A few
// times a call, so out of line: the stub has little room.
[[gnu::noinline]] void AddToBytes(uint8_t* a, unsigned from, unsigned to, unsigned delta) {
  unsigned s = from;
#if defined(__SSE2__)
  const __m128i d = _mm_set1_epi8(static_cast<char>(delta));
  for (; s + 16 <= to; s += 16) {
    auto* p = reinterpret_cast<__m128i*>(a + s);
    _mm_storeu_si128(p, _mm_add_epi8(_mm_loadu_si128(p), d));
  }
#endif
  for (; s < to; ++s) a[s] = static_cast<uint8_t>(a[s] + delta);
}

// Ages to stamps at lap 0, and back at the given lap (hand = lastReused).
void StampAges(uint8_t* a, unsigned hand) { AddToBytes(a, hand + 1, AdaptiveSlotCount, 0xFFu); }

void UnstampAges(uint8_t* a, unsigned hand, unsigned lap) {
  // Most calls end in lap 0 or 1, where one of the two parts adds nothing.
  if (static_cast<uint8_t>(lap) != 0) AddToBytes(a, 1, hand + 1, 0u - lap);
  if (static_cast<uint8_t>(lap) != 1) AddToBytes(a, hand + 1, AdaptiveSlotCount, 1u - lap);
}

// The search beyond the 16 slots after the hand: the rest of this lap, then
// the next lap up to the hand, then the full cycle. Stamps the taken slot with
// the new entry's age, as TakeSlot does.
[[gnu::noinline, gnu::cold]] unsigned TakeSlotSlow(uint8_t* a, unsigned& hand, unsigned& lap) {
  constexpr unsigned Last = AdaptiveLastSlot;
  const unsigned h = hand;
  if (h < Last) {
    if (const void* f = std::memchr(a + h + 1, static_cast<uint8_t>(lap), Last - h)) {
      hand = static_cast<unsigned>(static_cast<const uint8_t*>(f) - a);
      a[hand] = StampOf(AdaptiveNewAge, hand, hand, lap);
      return hand;
    }
  }
  if (const void* f = std::memchr(a + 1, static_cast<uint8_t>(lap + 1), h)) {
    hand = static_cast<unsigned>(static_cast<const uint8_t*>(f) - a);
    ++lap;
    a[hand] = StampOf(AdaptiveNewAge, hand, hand, lap);
    return hand;
  }
  // A full cycle back to the hand: no slot had age 1, every age went down by
  // one, and the entry goes into the first visited slot of the lowest age.
  unsigned best = 0;
  unsigned bestAge = AdaptiveFirstBound;
  for (unsigned s = h + 1; s <= Last; ++s) {
    const unsigned age = static_cast<uint8_t>(a[s] - lap + 1);
    if (age < bestAge) {
      best = s;
      bestAge = age;
    }
  }
  for (unsigned s = 1; s <= h; ++s) {
    const unsigned age = static_cast<uint8_t>(a[s] - lap);
    if (age < bestAge) {
      best = s;
      bestAge = age;
    }
  }
  ++lap;
  a[best] = StampOf(AdaptiveNewAge, best, h, lap);
  return best;
}

// The slot for a new entry once all slots are in use, stamped with the new
// entry's age; moves the hand and the lap. Searches are short, so the 16
// slots after the hand are tried inline.
inline unsigned TakeSlot(uint8_t* a, unsigned& hand, unsigned& lap) {
  const unsigned h = hand;
  if (h + SearchSpan <= AdaptiveLastSlot) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + h + 1));
    const auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(lap)))));
    if (found != 0) {
      const unsigned s = h + 1 + static_cast<unsigned>(__builtin_ctz(found));
#else
    uint64_t word;
    std::memcpy(&word, a + h + 1, 8);
    const uint64_t x = word ^ (Ones * static_cast<uint8_t>(lap));
    const uint64_t found = (x - Ones) & ~x & (Ones << 7);
    if (found != 0) {
      const unsigned s = h + 1 + static_cast<unsigned>(__builtin_ctzll(found)) / 8;
#endif
      hand = s;
      a[s] = StampOf(AdaptiveNewAge, s, s, lap);
      return s;
    }
  }
  return TakeSlotSlow(a, hand, lap);
}

// The fast paths' walk: the string of code (a slot from 1 to highestSlot, or
// a literal) built on decodeStack below stackEnd, and its last 8 bytes also
// gathered in acc, first byte lowest (0 above a shorter string). Every slot on
// the chain is stamped with the decoded age (hand and lap as the call has
// them). False for a chain that leaves the slots made or outgrows decodeStack
// (damaged data).
[[gnu::always_inline]] inline bool WalkChain(AdaptiveLzwState* st, int code, unsigned highestSlot,
                                             unsigned hand, unsigned lap, uint8_t* stackEnd,
                                             uint8_t*& sp, uint64_t& acc, unsigned& firstByte) {
  sp = stackEnd;
  acc = 0;
  int link = code;
  while (link >= 0) {
    const auto slot = static_cast<unsigned>(link);
    if (slot - 1 >= highestSlot || sp <= st->decodeStack + 1) [[unlikely]] return false;
    // The decoded age, stored whether or not the slot already has it: a
    // store needs no load of the age first.
    st->slotAge[slot] = StampOf(AdaptiveDecodedAge, slot, hand, lap);
    const unsigned b = st->suffixByte[slot];
    *--sp = static_cast<uint8_t>(b);
    acc = acc << 8 | b;
    link = st->prefixCode[slot];
  }
  firstByte = static_cast<unsigned>(-link - 1);
  *--sp = static_cast<uint8_t>(firstByte);
  acc = acc << 8 | (firstByte & 0xFFu);
  return true;
}

// Whether one of the bytes of v is a RunMarker (bytes past a string are 0).
inline bool HasMarker8(uint64_t v) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_cvtsi64_si128(static_cast<long long>(v));
  return (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(RunMarker)))) & 0xFF) != 0;
#else
  const uint64_t x = v ^ (Ones * RunMarker);
  return ((x - Ones) & ~x & (Ones << 7)) != 0;
#endif
}

// The fast loop's place, for RunFull: its bit reader (buf holds the next cnt
// bits of the stream, p is the first byte not counted in), the output, and
// the fields the steps of a full dictionary change.
struct FullRun {
  const uint8_t* p;
  uint64_t buf;
  unsigned cnt;
  uint8_t* out;
  unsigned room;
  int previousCode;
  unsigned firstByte;
  unsigned historyCount;
  unsigned historyIndex;
  unsigned selectorMode;
  unsigned lastReused;
  unsigned lap;
  // Out, for FullStop::String: the item's code and its string's length.
  int code;
  unsigned depth;
};

enum class FullStop {
  Before,  // stopped before an item, which the caller reads again
  String,  // the item's string is on decodeStack (code, depth, firstByte set) for the
           // caller to write out; the dictionary is not yet updated
};

// The lap repeated in each byte, for the search's compares.
#if defined(__SSE2__)
using LapPattern = __m128i;
inline LapPattern PatternOf(unsigned lap) { return _mm_set1_epi8(static_cast<char>(lap)); }
#else
using LapPattern = uint64_t;
inline LapPattern PatternOf(unsigned lap) { return Ones * static_cast<uint8_t>(lap); }
#endif

// The slot the search after this step would take, found before the step's
// walk, or 0 where it lies beyond the 16 slots after the hand. A walk only
// moves stamps away from the lap, so the slot found is still the one after
// the walk unless the walk stamped it.
inline unsigned SlotAhead(const uint8_t* a, unsigned hand, LapPattern lap) {
  unsigned ahead = 0;
  if (hand + SearchSpan <= AdaptiveLastSlot) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + hand + 1));
    const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lap)));
    ahead = found != 0 ? hand + 1 + static_cast<unsigned>(__builtin_ctz(found)) : 0u;
#else
    uint64_t word;
    std::memcpy(&word, a + hand + 1, 8);
    const uint64_t x = word ^ lap;
    const uint64_t found = (x - Ones) & ~x & (Ones << 7);
    ahead = found != 0 ? hand + 1 + static_cast<unsigned>(__builtin_ctzll(found)) / 8 : 0u;
#endif
  }
  return ahead;
}

// RunFull's usual walk, for a string whose length hint did not hold: the
// string built on decodeStack, then copied to out (with ChunkBytes of room to
// spare). 0: written (depth bytes); 1: to be handed back, the string on
// decodeStack; 2: a damaged chain.
[[gnu::noinline, gnu::cold]] unsigned FullWalk(AdaptiveLzwState* st, int code, unsigned hand,
                                               unsigned lap, uint8_t* out, unsigned room,
                                               unsigned& depth, unsigned& firstByte) {
  uint8_t* const stackEnd = st->decodeStack + AdaptiveSlotCount;
  uint8_t* sp;
  uint64_t acc;
  if (!WalkChain(st, code, AdaptiveLastSlot, hand, lap, stackEnd, sp, acc, firstByte)) return 2;
  depth = static_cast<unsigned>(stackEnd - sp);
  if (depth <= 8) {
    // acc holds the string, first byte lowest, and 0 above it.
    if (HasMarker8(acc)) return 1;
    std::memcpy(out, &acc, 8);
  } else {
    // ChunkBytes at a time from decodeStack (what lies past its end is the
    // start of prefixCode, inside the state), the last chunk's bytes past
    // the string ignored and written over later.
    if (depth > room - ChunkBytes) return 1;
#if defined(__SSE2__)
    const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
    for (unsigned k = 0; k < depth; k += ChunkBytes) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + k));
      unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, markers)));
      if (depth - k < ChunkBytes) found &= (1u << (depth - k)) - 1;
      if (found != 0) return 1;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), chunk);
    }
#else
    if (std::memchr(sp, RunMarker, depth) != nullptr) return 1;
    std::memcpy(out, sp, depth);
#endif
  }
  // After the copy, as the string may lie over the hint.
  if (code > 0) st->decodeStack[code] = static_cast<uint8_t>(depth <= 255 ? depth : 0);
  return 0;
}

// The steps of the fast loop once all 7935 slots are in use, which is most of
// every large entry: codes are 13 bits wide in both modes and no slot is
// added, only reused. It takes an item only while at least FastInput input
// bytes are left (pLast, as the fast loop has it) and FullRoom bytes of room, and
// hands back what it does not do itself: the end code, a code above 7935
// (selector mode), a damaged chain (all three before the item, so that the
// caller reads it again), and a string with a RunMarker or one longer than
// the room less ChunkBytes (after its walk, with the string on decodeStack; walking
// it again would set the same ages). lastByte is written only at the end,
// from the last byte written: every string this writes is plain.
//
// Two things let one step's walk start before the last one's is over. Each
// string's length is known before its walk: decodeStack[s] holds a hint, the
// length of slot s's string when the slot was made (one more than the string
// before it) or last walked the usual way, 0 for unknown or over 255. The
// walk takes that many steps, each byte written straight to its place, so
// its loop ends by a count and not by the chain it waits on; a chain of any
// other length (a reused slot gives its children new strings and leaves their
// hints, the strings put on decodeStack write over some, and damaged data)
// goes to the usual walk, which sets the same stamps again. And the slot for
// the step's entry is found before the walk (SlotAhead), so that where the
// entry goes does not wait for the walk's stamps.
[[gnu::noinline]] FullStop RunFull(FullRun& r, AdaptiveLzwState* st, const uint8_t* pLast,
                                   unsigned& lastByte) {
  const uint8_t* p = r.p;
  uint64_t buf = r.buf;
  unsigned cnt = r.cnt;
  uint8_t* out = r.out;
  uint8_t* const outStart = out;
  unsigned room = r.room;
  int previousCode = r.previousCode;
  unsigned firstByte = r.firstByte;
  unsigned historyCount = r.historyCount;
  unsigned historyIndex = r.historyIndex;
  unsigned lastReused = r.lastReused;
  unsigned lap = r.lap;
  uint8_t* const hints = st->decodeStack;
  unsigned previousLength = previousCode < 0 ? 1u : hints[previousCode];
  constexpr unsigned Mask = (1u << 13) - 1;
  FullStop why = FullStop::Before;
  LapPattern lapPattern = PatternOf(lap);
  for (;;) {
    if (p > pLast || room < FullRoom) break;
    buf |= Load64(p) << cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
    int code;
    unsigned used;
    if (historyCount < AdaptivePackedThreshold) {  // selector mode
      if ((buf & 1u) != 0) {
        code = static_cast<int>((buf >> 1) & Mask);
        used = 14;
      } else {
        code = -static_cast<int>((buf >> 1) & 0xFFu) - 1;
        used = 9;
      }
    } else {
      code = static_cast<int>(buf & Mask) - 256;
      used = 13;
    }
    // The end code, and codes above the last slot: the long way.
    if (code == 0 || code > static_cast<int>(AdaptiveLastSlot)) [[unlikely]] break;
    const unsigned ahead = SlotAhead(st->slotAge, lastReused, lapPattern);
    unsigned depth;
    {
      const unsigned length = code < 0 ? 1u : hints[code];
      if (length - 1 >= room) goto usual;  // also length 0: no hint
      int s = code;
      uint8_t* w = out + length;
      // A bool, so that each byte's test is a compare and a flag or-ed in.
      bool marker = false;
      for (unsigned k = length - 1; k != 0; --k) {
        // One compare for both ends of the range. Link 0 passes it, but no
        // entry ever holds it (none is made after the end code); where one
        // did, the walk would stay within the tables and its count, and the
        // usual walk would then find the damage.
        if (static_cast<unsigned>(s) > AdaptiveLastSlot) goto usual;
        st->slotAge[s] = StampOf(AdaptiveDecodedAge, static_cast<unsigned>(s), lastReused, lap);
        const unsigned b = st->suffixByte[s];
        *--w = static_cast<uint8_t>(b);
        marker |= b == RunMarker;
        s = st->prefixCode[s];
      }
      if (s >= 0) goto usual;
      firstByte = static_cast<unsigned>(-s - 1);
      *--w = static_cast<uint8_t>(firstByte);
      marker |= firstByte == RunMarker;
      depth = length;
      buf >>= used;
      cnt -= used;
      if (marker) {
        std::memcpy(st->decodeStack + AdaptiveSlotCount - length, out, length);
        goto hand_string;
      }
      goto written;
    }
  usual: {
    const unsigned how = FullWalk(st, code, lastReused, lap, out, room, depth, firstByte);
    // A damaged chain: read again by the caller, which finds the damage
    // itself (nothing of the item was taken from buf yet).
    if (how == 2) [[unlikely]] break;
    buf >>= used;
    cnt -= used;
    if (how == 1) goto hand_string;
  }
  written:
    out += depth;
    room -= depth;
    {
      // History and mode; the width stays 13 in both modes.
      const unsigned flag = code > 0 ? 1u : 0u;
      historyCount = historyCount - st->codeHistory[historyIndex] + flag;
      st->codeHistory[historyIndex] = static_cast<uint8_t>(flag);
      if (++historyIndex == AdaptiveHistoryLength) historyIndex = 0;
      unsigned slot;
      if (ahead != 0 && st->slotAge[ahead] == static_cast<uint8_t>(lap)) [[likely]] {
        slot = ahead;
        lastReused = ahead;
        st->slotAge[ahead] = StampOf(AdaptiveNewAge, ahead, ahead, lap);
      } else {
        slot = TakeSlot(st->slotAge, lastReused, lap);
        lapPattern = PatternOf(lap);
      }
      st->prefixCode[slot] = static_cast<int16_t>(previousCode);
      st->suffixByte[slot] = static_cast<uint8_t>(firstByte);
      const unsigned length = previousLength + 1;
      hints[slot] = static_cast<uint8_t>(length <= 255 ? length : 0);
    }
    previousCode = code;
    previousLength = depth;
    continue;

  hand_string:
    r.code = code;
    r.depth = depth;
    why = FullStop::String;
    break;
  }
  if (out != outStart) lastByte = out[-1];
  r.p = p;
  r.buf = buf;
  r.cnt = cnt;
  r.out = out;
  r.room = room;
  r.previousCode = previousCode;
  r.firstByte = firstByte;
  r.historyCount = historyCount;
  r.historyIndex = historyIndex;
  r.selectorMode = historyCount < AdaptivePackedThreshold ? 1u : 0u;
  r.lastReused = lastReused;
  r.lap = lap;
  return why;
}

}  // namespace

uint16_t AdaptiveLzwStateSize() { return sizeof(AdaptiveLzwState); }

void InitAdaptiveLzw(uint8_t* state) {
  auto* st = reinterpret_cast<AdaptiveLzwState*>(state);
  st->codeWidth = 1;
  st->widthLimit = 2;
  st->selectorMode = 1;
  st->highestSlot = 0;
  st->previousCode = 0;
  st->lastReused = 1;
  st->stackDepth = 0;
  st->historyCount = 0;
  st->historyIndex = 0;
  st->markerSeen = 0;
  // A run before any literal repeats lastByte. Left alone it would repeat a
  // byte from whatever the WorkArea held; zero makes such data expand the
  // same every time.
  st->lastByte = 0;
  st->bitOffset = 0;
  st->resumeState = 0;
  std::memset(st->codeHistory, 0, sizeof st->codeHistory);
}

uint8_t DecodeAdaptiveLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                          uint16_t& outputCount, uint8_t* state, uint8_t lastInput) {
  auto* st = reinterpret_cast<AdaptiveLzwState*>(state);
  uint8_t* const stack = st->decodeStack;

  Scalars copy;
  CopyState(&copy, state, sizeof copy);
  unsigned codeWidth = copy.codeWidth;
  unsigned widthLimit = copy.widthLimit;
  unsigned selectorMode = copy.selectorMode;
  unsigned highestSlot = copy.highestSlot;
  unsigned firstByte = copy.firstByte;
  int previousCode = copy.previousCode;
  int currentCode = copy.currentCode;
  unsigned lastReused = copy.lastReused;
  unsigned stackDepth = copy.stackDepth;
  unsigned historyCount = copy.historyCount;
  unsigned historyIndex = copy.historyIndex;
  unsigned markerSeen = copy.markerSeen;
  unsigned repeatLeft = copy.repeatLeft;
  unsigned lastByte = copy.lastByte;
  unsigned bitOffset = copy.bitOffset;
  unsigned selector = copy.selector;
  unsigned bitsNeeded = copy.bitsNeeded;
  Resume resume = static_cast<Resume>(st->resumeState);
  unsigned lap = 0;
  StampAges(st->slotAge, lastReused);

  const uint8_t* in = input;
  unsigned avail = inputCount;
  uint8_t* out = output;
  unsigned room = outputCount;

  for (;;) {
    switch (resume) {
      case Resume::Start:
        if (room == 0) goto suspend;
        if (avail >= FastInput) {
          // FastLoop. buf holds the next cnt bits of the stream (and above
          // them some bits that are counted again by the next refill); p is the
          // first byte not counted in. The stream position is
          // (p - in) * 8 - cnt bits from in, bitOffset included.
          const uint8_t* p = in;
          const uint8_t* const pLast = in + avail - 8;  // last place for a load
          uint64_t buf = Load64(p) >> bitOffset;
          unsigned cnt = 56 - bitOffset;
          p += 7;
          uint8_t* const age = st->slotAge;
          uint8_t* const history = st->codeHistory;
          uint8_t* const stackEnd = stack + AdaptiveSlotCount;
          unsigned mask = (1u << codeWidth) - 1;
          // The bit reader's place back in in, avail and bitOffset: the
          // stream position is (p - in) * 8 - cnt bits from in.
          auto settle = [&]() {
            const unsigned pos = static_cast<unsigned>(p - in) * 8 - cnt;
            in += pos >> 3;
            avail -= pos >> 3;
            bitOffset = pos & 7;
          };
          int code;
          unsigned depth;
          for (;;) {
            if (highestSlot == AdaptiveLastSlot && codeWidth == 13 && markerSeen == 0 &&
                previousCode != 0) {
              FullRun r{p, buf, cnt, out, room, previousCode, firstByte, historyCount, historyIndex,
                        selectorMode, lastReused, lap, 0, 0};
              const FullStop why = RunFull(r, st, pLast, lastByte);
              p = r.p;
              buf = r.buf;
              cnt = r.cnt;
              out = r.out;
              room = r.room;
              previousCode = r.previousCode;
              firstByte = r.firstByte;
              historyCount = r.historyCount;
              historyIndex = r.historyIndex;
              selectorMode = r.selectorMode;
              widthLimit = LimitFor(codeWidth, selectorMode);
              lastReused = r.lastReused;
              lap = r.lap;
              if (why == FullStop::String) {
                code = r.code;
                depth = r.depth;
                goto fast_leave_string;
              }
            }
            if (p > pLast || room == 0) break;
            buf |= Load64(p) << cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
            if (selectorMode != 0) {
              const bool slot = (buf & 1u) != 0;
              const unsigned width = slot ? codeWidth : 8;
              const auto value = static_cast<int>((buf >> 1) & ((1u << width) - 1));
              code = slot ? value : -value - 1;
              buf >>= width + 1;
              cnt -= width + 1;
            } else {
              code = static_cast<int>(buf & mask) - 256;
              buf >>= codeWidth;
              cnt -= codeWidth;
            }
            // The end code and codes above highestSlot go the long way.
            if (code >= 0 && static_cast<unsigned>(code - 1) >= highestSlot) goto fast_leave_code;

            // The string, built on decodeStack as always; strings of up to 8
            // bytes are also gathered in acc, first byte lowest.
            uint8_t* sp;
            uint64_t acc;
            if (!WalkChain(st, code, highestSlot, lastReused, lap, stackEnd, sp, acc, firstByte))
              goto fast_damaged;
            depth = static_cast<unsigned>(stackEnd - sp);

            if (depth <= 8) {
              // The bytes of acc above the string are 0 and never match.
              if (HasMarker8(acc) || markerSeen != 0 || room < WordBytes) goto fast_leave_string;
              std::memcpy(out, &acc, 8);  // the bytes past the string lie in the room
            } else {
              if (markerSeen != 0 || depth > room || std::memchr(sp, RunMarker, depth) != nullptr)
                goto fast_leave_string;
              std::memcpy(out, sp, depth);
            }
            out += depth;
            room -= depth;
            lastByte = stackEnd[-1];

            if (previousCode != 0) {
              RecordItem(history, code > 0 ? 1u : 0u, historyCount, historyIndex, selectorMode,
                         widthLimit, codeWidth);
              unsigned slot;
              if (highestSlot < AdaptiveLastSlot) {
                slot = ++highestSlot;
                if (highestSlot >= widthLimit) {
                  ++codeWidth;
                  widthLimit = LimitFor(codeWidth, selectorMode);
                  mask = (1u << codeWidth) - 1;
                }
                age[slot] = StampOf(AdaptiveNewAge, slot, lastReused, lap);
              } else {
                slot = TakeSlot(age, lastReused, lap);
              }
              st->prefixCode[slot] = static_cast<int16_t>(previousCode);
              st->suffixByte[slot] = static_cast<uint8_t>(firstByte);
            }
            previousCode = code;
          }
          // Out of the fast loop's reach: on item by item from here.
          settle();
          if (room == 0) goto suspend;
          goto slow_start;
        fast_leave_code:
          settle();
          currentCode = code;
          goto have_code;
        fast_damaged:
          settle();
          goto damaged;
        fast_leave_string:
          settle();
          currentCode = code;
          stackDepth = depth;
          goto write_string;
        }
      slow_start:
        if (avail >= ItemLoadBytes) {
          const uint32_t bits = Load32(in) >> bitOffset;
          unsigned used;
          if (selectorMode != 0) {
            if (bits & 1u) {
              currentCode = static_cast<int>((bits >> 1) & ((1u << codeWidth) - 1));
              used = 1 + codeWidth;
            } else {
              currentCode = -static_cast<int>((bits >> 1) & 0xFFu) - 1;
              used = 9;
            }
          } else {
            currentCode = static_cast<int>(bits & ((1u << codeWidth) - 1)) - 256;
            used = codeWidth;
          }
          bitOffset += used;
          in += bitOffset >> 3;
          avail -= bitOffset >> 3;
          bitOffset &= 7;
          goto have_code;
        }
        bitsNeeded = codeWidth;
        if (selectorMode == 0) {
          selector = 1;
          resume = Resume::Value;
          continue;
        }
        [[fallthrough]];

      case Resume::Selector:
        if (avail == 0) {
          resume = Resume::Selector;
          goto starved;
        }
        selector = (*in >> bitOffset) & 1u;
        if (++bitOffset == 8) {
          bitOffset = 0;
          ++in;
          --avail;
        }
        bitsNeeded = selector != 0 ? codeWidth : 8;
        [[fallthrough]];

      case Resume::Value: {
        if (avail == 0) {
          resume = Resume::Value;
          goto starved;
        }
        const unsigned left = 8 - bitOffset;
        if (left > bitsNeeded) {
          currentCode = static_cast<int>((*in >> bitOffset) & ((1u << bitsNeeded) - 1));
          bitOffset += bitsNeeded;
          goto have_value;
        }
        // The rest of this byte is the value's low bits; the byte is consumed.
        currentCode = *in >> bitOffset;
        ++in;
        --avail;
        bitOffset = bitsNeeded - left;  // bits still wanted
        bitsNeeded = left;              // bits gathered
        if (bitOffset == 0) goto have_value;
      }
        [[fallthrough]];

      case Resume::Middle:
        if (bitOffset >= 8) {
          if (avail == 0) {
            resume = Resume::Middle;
            goto starved;
          }
          currentCode |= static_cast<int>(*in) << bitsNeeded;
          ++in;
          --avail;
          bitsNeeded += 8;
          bitOffset -= 8;
          if (bitOffset == 0) goto have_value;
        }
        [[fallthrough]];

      case Resume::Last:
        if (avail == 0) {
          resume = Resume::Last;
          goto starved;
        }
        // The low bitOffset bits of this byte end the value; the byte stays
        // unconsumed and bitOffset now counts the bits taken from it.
        currentCode |= static_cast<int>(*in & ((1u << bitOffset) - 1)) << bitsNeeded;
        goto have_value;

      have_value:
        if (selectorMode != 0) {
          if (selector == 0) currentCode = -currentCode - 1;
        } else {
          currentCode -= 256;
        }

      have_code:
        if (currentCode == 0) {  // end of data: everything offered is consumed
          UnstampAges(st->slotAge, lastReused, lap);
          outputCount = static_cast<uint16_t>(out - output);
          return 1;
        }
        if (currentCode < 0) {
          firstByte = static_cast<unsigned>(-currentCode - 1);
          stack[StackBottom] = static_cast<uint8_t>(firstByte);
          stackDepth = 1;
        } else if (static_cast<unsigned>(currentCode) > highestSlot) {
          // A slot not made yet: it stands for the byte 0xFF.
          firstByte = 0xFF;
          stack[StackBottom] = 0xFF;
          stackDepth = 1;
        } else {
          // Walk the chain. Every link must name a slot made in this entry
          // (1 to highestSlot), and the string must fit decodeStack; a chain
          // that breaks either rule comes from damaged data and ends the entry.
          unsigned s = static_cast<unsigned>(currentCode);
          unsigned depth = 0;
          for (;;) {
            if (s - 1 >= highestSlot || depth >= AdaptiveSlotCount - 1) goto damaged;
            st->slotAge[s] = StampOf(AdaptiveDecodedAge, s, lastReused, lap);
            stack[StackBottom - depth++] = st->suffixByte[s];
            const int link = st->prefixCode[s];
            if (link < 0) {
              firstByte = static_cast<unsigned>(-link - 1);
              stack[StackBottom - depth++] = static_cast<uint8_t>(firstByte);
              break;
            }
            s = static_cast<unsigned>(link);
          }
          stackDepth = depth;
        }
        [[fallthrough]];

      case Resume::Write:
      write_string:
        if (markerSeen == 0 && stackDepth <= room) {
          // The common case, a string that fits with no count pending: copy
          // it up to the first RunMarker, if any, in one tight loop.
          const uint8_t* top = stack + AdaptiveSlotCount - stackDepth;
          const unsigned n = stackDepth;
          unsigned k = 0;
          if (n <= 8) {
            while (k < n && top[k] != RunMarker) {
              out[k] = top[k];
              ++k;
            }
          } else {
            const void* marker = std::memchr(top, RunMarker, n);
            k = marker != nullptr ? static_cast<unsigned>(static_cast<const uint8_t*>(marker) - top) : n;
            std::memcpy(out, top, k);
          }
          if (k != 0) {
            lastByte = out[k - 1];
            out += k;
            room -= k;
            stackDepth -= k;
          }
        }
        while (stackDepth != 0) {
          if (room == 0) {
            resume = Resume::Write;
            goto suspend;
          }
          const unsigned b = stack[AdaptiveSlotCount - stackDepth--];
          if (markerSeen != 0) {
            if (b == 0) {
              *out++ = RunMarker;  // a literal 0x90 never becomes lastByte
              --room;
              markerSeen = 0;
            } else {
              const unsigned due = b - 1;
              if (due <= room) {
                std::memset(out, static_cast<int>(lastByte & 0xFF), due);
                out += due;
                room -= due;
                markerSeen = 0;
              } else {
                // markerSeen stays set until the run is done.
                std::memset(out, static_cast<int>(lastByte & 0xFF), room);
                out += room;
                repeatLeft = due - room;
                room = 0;
                resume = Resume::Run;
                goto suspend;
              }
            }
          } else if (b == RunMarker) {
            markerSeen = 1;
          } else {
            *out++ = static_cast<uint8_t>(b);
            --room;
            lastByte = b;
          }
        }
        goto update;

      case Resume::Run: {
        const unsigned n = repeatLeft <= room ? repeatLeft : room;
        std::memset(out, static_cast<int>(lastByte & 0xFF), n);
        out += n;
        room -= n;
        repeatLeft -= n;
        if (repeatLeft != 0) {
          resume = Resume::Run;
          goto suspend;
        }
        markerSeen = 0;
        resume = Resume::Write;
        continue;
      }

      update:
        if (previousCode != 0) {
          RecordItem(st->codeHistory, currentCode > 0 ? 1u : 0u, historyCount, historyIndex,
                     selectorMode, widthLimit, codeWidth);
          // The slot for the new entry: the next free one, or a reused one.
          unsigned slot;
          if (highestSlot < AdaptiveLastSlot) {
            slot = ++highestSlot;
            if (highestSlot >= widthLimit) {
              ++codeWidth;
              widthLimit = LimitFor(codeWidth, selectorMode);
            }
            st->slotAge[slot] = StampOf(AdaptiveNewAge, slot, lastReused, lap);
          } else {
            slot = TakeSlot(st->slotAge, lastReused, lap);
          }
          st->prefixCode[slot] = static_cast<int16_t>(previousCode);
          st->suffixByte[slot] = static_cast<uint8_t>(firstByte);
        }
        previousCode = currentCode;
        resume = Resume::Start;
        continue;
    }
  }

starved:
  // Out of input in the middle of an item: with no more input to come the
  // entry ends here and the partial item is dropped.
  if (lastInput != 0) {
    UnstampAges(st->slotAge, lastReused, lap);
    outputCount = static_cast<uint16_t>(out - output);
    return 1;
  }

suspend:
  UnstampAges(st->slotAge, lastReused, lap);
  copy.codeWidth = static_cast<uint8_t>(codeWidth);
  copy.widthLimit = static_cast<uint16_t>(widthLimit);
  copy.selectorMode = static_cast<uint8_t>(selectorMode);
  copy.highestSlot = static_cast<uint16_t>(highestSlot);
  copy.firstByte = static_cast<uint16_t>(firstByte);
  copy.previousCode = static_cast<int16_t>(previousCode);
  copy.currentCode = static_cast<int16_t>(currentCode);
  copy.lastReused = static_cast<uint16_t>(lastReused);
  copy.stackDepth = static_cast<uint16_t>(stackDepth);
  copy.historyCount = static_cast<uint16_t>(historyCount);
  copy.historyIndex = static_cast<uint16_t>(historyIndex);
  copy.markerSeen = static_cast<uint16_t>(markerSeen);
  copy.repeatLeft = static_cast<uint16_t>(repeatLeft);
  copy.lastByte = static_cast<uint16_t>(lastByte);
  copy.bitOffset = static_cast<uint16_t>(bitOffset);
  copy.selector = static_cast<uint16_t>(selector);
  copy.bitsNeeded = static_cast<uint16_t>(bitsNeeded);
  CopyState(state, &copy, sizeof copy);
  st->resumeState = static_cast<uint16_t>(resume);
  inputCount = static_cast<uint16_t>(in - input);
  outputCount = static_cast<uint16_t>(out - output);
  return 0;

damaged:
  UnstampAges(st->slotAge, lastReused, lap);
  outputCount = static_cast<uint16_t>(out - output);
  inputCount = static_cast<uint16_t>(in - input);
  return 1;
}

}  // namespace sfx::decoders
