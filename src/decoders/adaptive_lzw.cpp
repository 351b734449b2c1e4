// The method-10 decoder.
//
// Each step reads one item, builds the string of its code on decodeStack (one
// walk of the prefix chain, last byte at the bottom), writes the string from
// the top through the run-length stage and then updates the dictionary: the
// history of the last 500 items and the mode it selects, a new slot or a
// reused one, and the new entry (previous code + first byte of this string).
//
// A call can stop at the seven places listed in Resume below (kept in
// resumeState). The fast loop, the careful loop and RunFull read items through
// one reader (ReadItem) from the bits they hold. The careful loop's reading
// (ReadCareful) takes them from the input and, for an item cut short by the
// end of an earlier call's input, first from what that item gave so far,
// which the fields of the stop inside the item carry (Selector, Value, Middle,
// Last): one carry path, however many calls an item is spread over.
//
// Most of the time is spent in the fast loop of Start instead (FastLoop below):
// while at least FastInput bytes of input are left and there is room, it runs
// whole steps with a 64-bit bit buffer and hands a step to the careful loop
// only where something unusual happens: a RunMarker in the string or a count
// pending, a string that does not fit the room, the end code, a code above
// highestSlot, or a damaged chain. It leaves in, avail and bitOffset exactly
// where the careful loop's reading would have left them.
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
//   with a literal as a chain of no links, with the run-length stage inside,
//   with its walk by the length hint leaving without goto;
// - the next item's code (and its first links) read before the walk; two
//   items walked in one loop; each entry stored one step later;
// - the decoded ages as bitsets; the length hints in the stamps' top bits;
//   the lap set by the side of the hand; profile-guided optimisation;
// - the walk's stamps from a table, or stored only where they change.
// Kept, each measured faster: RunFull for a full dictionary, lap stamps for
// the ages, length hints together with the reuse search before the walk, the
// decoded age stored always, SlotAhead with no bound test.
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
// The careful loop takes up to this many input bytes at once (one 32-bit
// load): an item that starts at bit 7 of the first still ends within them,
// and with the bits an item cut short gave earlier they fit 64 bits.
constexpr unsigned ItemLoadBytes = 4;
static_assert(7 + MaxItemBits <= 8 * ItemLoadBytes);
static_assert(MaxItemBits - 1 + 8 * ItemLoadBytes <= 64);
// The fast loop starts with at least this many bytes: its first load takes
// RefillBytes - 1 of them in, and its first step's refill loads RefillBytes
// more, so it always takes one step.
constexpr unsigned FastInput = 2 * RefillBytes;
static_assert(FastInput >= (RefillBytes - 1) + RefillBytes);
// A refill leaves at least 56 bits in the buffer, more than an item needs.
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
// literal); the mode follows historyCount (see UpdateDictionary).
inline void RecordHistory(uint8_t* history, unsigned flag, unsigned& historyCount,
                          unsigned& historyIndex) {
  historyCount = historyCount - history[historyIndex] + flag;
  history[historyIndex] = static_cast<uint8_t>(flag);
  if (++historyIndex == AdaptiveHistoryLength) historyIndex = 0;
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

// One call's working copy of the leading scalar fields (as in Scalars), with
// the input and output left and the lap of the age stamps. Every helper below
// that takes it is inlined into DecodeAdaptiveLzw, so that the fields live in
// registers; what goes to a function out of line is copied first.
struct Call {
  const uint8_t* in;  // the first unconsumed byte; bitOffset of its bits are taken
  unsigned avail;     // bytes from in on
  uint8_t* out;
  unsigned room;
  unsigned codeWidth;
  unsigned widthLimit;
  unsigned selectorMode;
  unsigned highestSlot;
  unsigned firstByte;
  int previousCode;
  int currentCode;
  unsigned lastReused;
  unsigned stackDepth;
  unsigned historyCount;
  unsigned historyIndex;
  unsigned markerSeen;
  unsigned repeatLeft;
  unsigned lastByte;
  unsigned bitOffset;
  unsigned selector;
  unsigned bitsNeeded;
  unsigned lap;
};

// An item: its code and its length in bits.
struct Item {
  int code;
  unsigned bits;
};

// The one item reader of all three loops. REQUIRES: bits holds the whole
// item from bit 0 on (the next bit of the stream lowest), at most MaxItemBits.
[[gnu::always_inline]] inline Item ReadItem(uint64_t bits, unsigned codeWidth,
                                            unsigned selectorMode) {
  if (selectorMode != 0) {
    if ((bits & 1u) != 0) {
      return {static_cast<int>((bits >> 1) & ((1u << codeWidth) - 1)), 1 + codeWidth};
    }
    return {-static_cast<int>((bits >> 1) & 0xFFu) - 1, 9};
  }
  return {static_cast<int>(bits & ((1u << codeWidth) - 1)) - 256, codeWidth};
}

// After an item's string is written: from the second item of the entry on,
// the item goes into the history (which may switch the mode; the width stays,
// only its limit follows) and the entry previousCode + firstByte into the next
// free slot (widening the codes at widthLimit) or a reused one. Then the item
// is the previous one. RunFull has its own version for a full dictionary.
[[gnu::always_inline]] inline void UpdateDictionary(Call& c, AdaptiveLzwState* st, int code) {
  if (c.previousCode != 0) {
    RecordHistory(st->codeHistory, code > 0 ? 1u : 0u, c.historyCount, c.historyIndex);
    const unsigned wanted = c.historyCount < AdaptivePackedThreshold ? 1u : 0u;
    if (wanted != c.selectorMode) {
      c.selectorMode = wanted;
      c.widthLimit = LimitFor(c.codeWidth, c.selectorMode);
    }
    unsigned slot;
    if (c.highestSlot < AdaptiveLastSlot) {
      slot = ++c.highestSlot;
      if (c.highestSlot >= c.widthLimit) {
        ++c.codeWidth;
        c.widthLimit = LimitFor(c.codeWidth, c.selectorMode);
      }
      st->slotAge[slot] = StampOf(AdaptiveNewAge, slot, c.lastReused, c.lap);
    } else {
      // Through locals: the search's slow part is out of line.
      unsigned hand = c.lastReused;
      unsigned lap = c.lap;
      slot = TakeSlot(st->slotAge, hand, lap);
      c.lastReused = hand;
      c.lap = lap;
    }
    st->prefixCode[slot] = static_cast<int16_t>(c.previousCode);
    st->suffixByte[slot] = static_cast<uint8_t>(c.firstByte);
  }
  c.previousCode = code;
}

// Why the fast loop or RunFull stopped.
enum class Stop {
  Before,  // before an item, which the careful loop reads again
  String,  // the item's string is on decodeStack (currentCode, stackDepth, firstByte
           // set) for the careful loop to write out; the dictionary is not yet updated
};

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
  unsigned lastByte;
  // Out, for Stop::String: the item's code and its string's length.
  int code;
  unsigned depth;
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
// walk: the first slot after the hand whose stamp is the lap among the
// SearchSpan slots after it, else the slot just past them, which is the one
// if its stamp is the lap (no slot before it has). The caller takes it only
// if it is at most 7935 and its stamp is the lap after the walk: a walk only
// moves stamps away from the lap, so no other slot can have become the one.
// The load may reach past slot 7935 into codeHistory, inside the state.
inline unsigned SlotAhead(const AdaptiveLzwState* st, unsigned hand, LapPattern lap) {
  static_assert(offsetof(AdaptiveLzwState, codeHistory) ==
                offsetof(AdaptiveLzwState, slotAge) + AdaptiveSlotCount);
  static_assert(AdaptiveHistoryLength >= SearchSpan);
  const uint8_t* const a = reinterpret_cast<const uint8_t*>(st) +
                           offsetof(AdaptiveLzwState, slotAge) + hand + 1;
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lap)));
  return hand + 1 + static_cast<unsigned>(__builtin_ctz(found | 1u << SearchSpan));
#else
  uint64_t word;
  std::memcpy(&word, a, 8);
  const uint64_t x = word ^ lap;
  const uint64_t found = (x - Ones) & ~x & (Ones << 7);
  return found != 0 ? hand + 1 + static_cast<unsigned>(__builtin_ctzll(found)) / 8 : hand + 9;
#endif
}

// How RunFull's usual walk went.
enum class Walked {
  Written,   // the string is in the output
  HandBack,  // the string is on decodeStack, for the careful loop
  Damaged,   // a damaged chain: nothing taken, the caller reads the item again
};

// RunFull's usual walk, for a string whose length hint did not hold: the
// string built on decodeStack, then copied to out (with ChunkBytes of room to
// spare).
[[gnu::noinline, gnu::cold]] Walked FullWalk(AdaptiveLzwState* st, int code, unsigned hand,
                                             unsigned lap, uint8_t* out, unsigned room,
                                             unsigned& depth, unsigned& firstByte) {
  uint8_t* const stackEnd = st->decodeStack + AdaptiveSlotCount;
  uint8_t* sp;
  uint64_t acc;
  if (!WalkChain(st, code, AdaptiveLastSlot, hand, lap, stackEnd, sp, acc, firstByte))
    return Walked::Damaged;
  depth = static_cast<unsigned>(stackEnd - sp);
  if (depth <= WordBytes) {
    // acc holds the string, first byte lowest, and 0 above it.
    if (HasMarker8(acc)) return Walked::HandBack;
    std::memcpy(out, &acc, 8);
  } else {
    // ChunkBytes at a time from decodeStack (what lies past its end is the
    // start of prefixCode, inside the state), the last chunk's bytes past
    // the string ignored and written over later.
    if (depth > room - ChunkBytes) return Walked::HandBack;
#if defined(__SSE2__)
    const __m128i markers = _mm_set1_epi8(static_cast<char>(RunMarker));
    for (unsigned k = 0; k < depth; k += ChunkBytes) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sp + k));
      unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, markers)));
      if (depth - k < ChunkBytes) found &= (1u << (depth - k)) - 1;
      if (found != 0) return Walked::HandBack;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), chunk);
    }
#else
    if (std::memchr(sp, RunMarker, depth) != nullptr) return Walked::HandBack;
    std::memcpy(out, sp, depth);
#endif
  }
  // After the copy, as the string may lie over the hint.
  if (code > 0) st->decodeStack[code] = static_cast<uint8_t>(depth <= 255 ? depth : 0);
  return Walked::Written;
}

// The steps of the fast loop once all 7935 slots are in use, which is most of
// every large entry: codes are 13 bits wide in both modes and no slot is
// added, only reused; the mode is read from historyCount at each item.
//
// REQUIRES: highestSlot = 7935, codeWidth = 13, no count pending, an item
// before this one. It takes an item only while at least FastInput input bytes
// are left (pLast, as the fast loop has it) and FullRoom bytes of room.
// Returns Stop::Before for the end code, a code above 7935 (selector mode), a
// damaged chain (nothing of the item taken, so that the caller reads it
// again) and at the margins; Stop::String for a string with a RunMarker or
// one longer than the room less ChunkBytes, after its walk (walking it again
// would set the same ages). lastByte is written only at the end, from the
// last byte written: every string this writes is plain.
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
[[gnu::noinline]] Stop RunFull(FullRun& r, AdaptiveLzwState* st, const uint8_t* pLast) {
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
  // The length hints, in decodeStack; taken through st, which lives in a
  // register, so that no pointer of their own has to be kept on the stack.
  // A previous code above the last slot was the one byte 0xFF.
  unsigned previousLength = previousCode < 0 || previousCode > static_cast<int>(AdaptiveLastSlot)
                                ? 1u
                                : st->decodeStack[previousCode];
  Stop why = Stop::Before;
  LapPattern lapPattern = PatternOf(lap);
  for (;;) {
    if (p > pLast || room < FullRoom) break;
    buf |= Load64(p) << cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
    const Item item = ReadItem(buf, AdaptiveMaxWidth, historyCount < AdaptivePackedThreshold);
    const int code = item.code;
    const unsigned used = item.bits;
    // The end code, and codes above the last slot: the long way.
    if (code == 0 || code > static_cast<int>(AdaptiveLastSlot)) [[unlikely]] break;
    const unsigned ahead = SlotAhead(st, lastReused, lapPattern);
    // The walk by the length hint leaves by goto: to the usual walk, to hand
    // the string back, or to the step's end. Without the gotos (the walk as
    // a function saying how it went, or a flag) the loop ran the same
    // instructions and took longer (see docs/decisions.md).
    unsigned depth;
    {
      const unsigned length = code < 0 ? 1u : st->decodeStack[code];
      if (length - 1 >= room) goto usual;  // also length 0: no hint
      int s = code;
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
        out[k] = static_cast<uint8_t>(b);
        marker |= b == RunMarker;
        s = st->prefixCode[s];
      }
      if (s >= 0) goto usual;
      firstByte = static_cast<unsigned>(-s - 1);
      out[0] = static_cast<uint8_t>(firstByte);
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
    const Walked how = FullWalk(st, code, lastReused, lap, out, room, depth, firstByte);
    // A damaged chain: read again by the caller, which finds the damage
    // itself (nothing of the item was taken from buf yet).
    if (how == Walked::Damaged) [[unlikely]] break;
    buf >>= used;
    cnt -= used;
    if (how == Walked::HandBack) goto hand_string;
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
      if (ahead <= AdaptiveLastSlot && st->slotAge[ahead] == static_cast<uint8_t>(lap)) [[likely]] {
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
      st->decodeStack[slot] = static_cast<uint8_t>(length <= 255 ? length : 0);
    }
    previousCode = code;
    previousLength = depth;
    continue;

  hand_string:
    r.code = code;
    r.depth = depth;
    why = Stop::String;
    break;
  }
  if (out != outStart) r.lastByte = out[-1];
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

// RunFull from the fast loop's place, and back.
[[gnu::always_inline]] inline Stop EnterFull(Call& c, AdaptiveLzwState* st, const uint8_t*& p,
                                             uint64_t& buf, unsigned& cnt, const uint8_t* pLast) {
  FullRun r{p,           buf,          cnt,
            c.out,       c.room,       c.previousCode,
            c.firstByte, c.historyCount, c.historyIndex,
            c.selectorMode, c.lastReused, c.lap,
            c.lastByte,  0,            0};
  const Stop why = RunFull(r, st, pLast);
  p = r.p;
  buf = r.buf;
  cnt = r.cnt;
  c.out = r.out;
  c.room = r.room;
  c.previousCode = r.previousCode;
  c.firstByte = r.firstByte;
  c.historyCount = r.historyCount;
  c.historyIndex = r.historyIndex;
  c.selectorMode = r.selectorMode;
  c.widthLimit = LimitFor(c.codeWidth, c.selectorMode);
  c.lastReused = r.lastReused;
  c.lap = r.lap;
  c.lastByte = r.lastByte;
  if (why == Stop::String) {
    c.currentCode = r.code;
    c.stackDepth = r.depth;
  }
  return why;
}

// The fast loop: whole steps with a 64-bit bit buffer, and RunFull once all
// slots are in use.
//
// REQUIRES: resume is Start, room > 0, avail >= FastInput.
//
// Its bit reader: buf holds the next cnt bits of the stream (and above them
// some bits that are counted again by the next refill); p is the first byte
// not counted in, so the stream position is (p - in) * 8 - cnt bits from in,
// bitOffset included. It loads only below in + avail.
//
// Returns Stop::Before at the margins (fewer than RefillBytes bytes after p,
// no room) and before an item it leaves to the careful loop: the end code, a
// code above highestSlot, a damaged chain. Returns Stop::String after an item
// whose string has a RunMarker, follows a pending count or does not fit the
// room. Either way in, avail and bitOffset are where the careful loop's
// reading would have left them.
[[gnu::always_inline]] inline Stop FastLoop(Call& c, AdaptiveLzwState* st) {
  uint8_t* const stackEnd = st->decodeStack + AdaptiveSlotCount;
  const uint8_t* p = c.in;
  const uint8_t* const pLast = c.in + c.avail - RefillBytes;  // last place for a load
  uint64_t buf = Load64(p) >> c.bitOffset;
  unsigned cnt = 8 * (RefillBytes - 1) - c.bitOffset;
  p += RefillBytes - 1;
  Stop why = Stop::Before;
  for (;;) {
    if (c.highestSlot == AdaptiveLastSlot && c.codeWidth == AdaptiveMaxWidth &&
        c.markerSeen == 0 && c.previousCode != 0) {
      why = EnterFull(c, st, p, buf, cnt, pLast);
      if (why == Stop::String) break;
    }
    if (p > pLast || c.room == 0) break;
    buf |= Load64(p) << cnt;
    p += (63 - cnt) >> 3;
    cnt |= 56;
    const Item item = ReadItem(buf, c.codeWidth, c.selectorMode);
    const int code = item.code;
    if (code >= 0 && static_cast<unsigned>(code - 1) >= c.highestSlot) break;
    // The string, built on decodeStack as always; strings of up to 8 bytes
    // are also gathered in acc, first byte lowest.
    uint8_t* sp;
    uint64_t acc;
    if (!WalkChain(st, code, c.highestSlot, c.lastReused, c.lap, stackEnd, sp, acc, c.firstByte))
      break;
    buf >>= item.bits;
    cnt -= item.bits;
    const auto depth = static_cast<unsigned>(stackEnd - sp);
    // Left to the careful loop: a string after a RunMarker, with one, or
    // without room (a short one is stored as a word, which must lie in the
    // room; the bytes of acc above it are 0 and never match).
    bool plain = c.markerSeen == 0;
    if (depth <= WordBytes)
      plain = plain && c.room >= WordBytes && !HasMarker8(acc);
    else
      plain = plain && depth <= c.room && std::memchr(sp, RunMarker, depth) == nullptr;
    if (!plain) {
      c.currentCode = code;
      c.stackDepth = depth;
      why = Stop::String;
      break;
    }
    if (depth <= WordBytes)
      std::memcpy(c.out, &acc, WordBytes);
    else
      std::memcpy(c.out, sp, depth);
    c.out += depth;
    c.room -= depth;
    c.lastByte = stackEnd[-1];
    UpdateDictionary(c, st, code);
  }
  const unsigned pos = static_cast<unsigned>(p - c.in) * 8 - cnt;
  c.in += pos >> 3;
  c.avail -= pos >> 3;
  c.bitOffset = pos & 7;
  return why;
}

// The part of an item that the input gave before it ran out (total bits,
// the first one lowest in bits; the value width bits wide) into the fields
// of the stop inside the item that waits for the next bit, as Resume lists
// them.
[[gnu::always_inline]] inline void KeepPartItem(Call& c, uint64_t bits, unsigned total,
                                                unsigned width, Resume& resume) {
  const unsigned selectorBits = c.selectorMode != 0 ? 1u : 0u;
  c.bitsNeeded = c.codeWidth;
  if (selectorBits == 0) c.selector = 1;
  if (total == 0) {
    resume = selectorBits != 0 ? Resume::Selector : Resume::Value;
    return;
  }
  if (selectorBits != 0) {
    c.selector = static_cast<unsigned>(bits & 1u);
    c.bitsNeeded = width;
  }
  const unsigned gathered = total - selectorBits;
  if (gathered == 0) {
    resume = Resume::Value;
    return;
  }
  c.currentCode = static_cast<int>((bits >> selectorBits) & ((1u << gathered) - 1));
  c.bitsNeeded = gathered;
  c.bitOffset = width - gathered;  // bits still wanted
  resume = c.bitOffset >= 8 ? Resume::Middle : Resume::Last;
}

// The careful loop's reading of an item, from resume Start or from a stop
// inside an item (Selector, Value, Middle, Last). The bits the item already
// gave in earlier calls are carried in the fields (see Resume), the rest come
// from the input; once the item is whole, ReadItem reads it. True with
// currentCode set and in, avail and bitOffset past the item (a byte it ends
// in stays unconsumed). False when the input ran out: every byte is consumed
// and the fields and resume say what the item has given so far.
[[gnu::always_inline]] inline bool ReadCareful(Call& c, Resume& resume) {
  // The carried bits, first one lowest: the selector (selector mode), then
  // the value's low bits gathered.
  uint64_t bits = 0;
  unsigned have = 0;
  const unsigned selectorBits = c.selectorMode != 0 ? 1u : 0u;
  if (resume == Resume::Value) {
    bits = c.selector & selectorBits;
    have = selectorBits;
  } else if (resume == Resume::Middle || resume == Resume::Last) {
    bits = (c.selector & selectorBits) | static_cast<uint64_t>(c.currentCode) << selectorBits;
    have = selectorBits + c.bitsNeeded;
    c.bitOffset = 0;  // it counted the bits still wanted
  }
  // Then what the input has of it: every item ends within ItemLoadBytes.
  unsigned n;
  uint32_t fresh;
  if (c.avail >= ItemLoadBytes) {
    n = ItemLoadBytes;
    fresh = Load32(c.in);
  } else {
    n = c.avail;
    fresh = 0;
    for (unsigned k = 0; k < n; ++k) fresh |= static_cast<uint32_t>(c.in[k]) << (8 * k);
  }
  bits |= static_cast<uint64_t>(fresh >> c.bitOffset) << have;
  const unsigned total = have + (n != 0 ? 8 * n - c.bitOffset : 0u);
  const unsigned width = (bits & selectorBits) != 0 || selectorBits == 0 ? c.codeWidth : 8u;
  const unsigned length = selectorBits + width;
  if (total < length) {
    // Short of input: all of it is the item's.
    if (n != 0) {
      c.in += n;
      c.avail = 0;
      c.bitOffset = 0;
    }
    KeepPartItem(c, bits, total, width, resume);
    return false;
  }
  const Item item = ReadItem(bits, c.codeWidth, c.selectorMode);
  const unsigned pos = c.bitOffset + item.bits - have;  // bits of the input used
  c.in += pos >> 3;
  c.avail -= pos >> 3;
  c.bitOffset = pos & 7;
  c.currentCode = item.code;
  resume = Resume::Start;
  return true;
}

// The string of currentCode on decodeStack (stackDepth bytes, first byte on
// top), every slot on its chain stamped with the decoded age. Every link must
// name a slot made in this entry (1 to highestSlot), and the string must fit
// decodeStack; false for a chain that breaks either rule (damaged data).
[[gnu::always_inline]] inline bool BuildString(Call& c, AdaptiveLzwState* st) {
  uint8_t* const stack = st->decodeStack;
  if (c.currentCode < 0) {
    c.firstByte = static_cast<unsigned>(-c.currentCode - 1);
    stack[StackBottom] = static_cast<uint8_t>(c.firstByte);
    c.stackDepth = 1;
    return true;
  }
  if (static_cast<unsigned>(c.currentCode) > c.highestSlot) {
    // A slot not made yet: it stands for the byte 0xFF.
    c.firstByte = 0xFF;
    stack[StackBottom] = 0xFF;
    c.stackDepth = 1;
    return true;
  }
  auto s = static_cast<unsigned>(c.currentCode);
  unsigned depth = 0;
  for (;;) {
    if (s - 1 >= c.highestSlot || depth >= AdaptiveSlotCount - 1) return false;
    st->slotAge[s] = StampOf(AdaptiveDecodedAge, s, c.lastReused, c.lap);
    stack[StackBottom - depth++] = st->suffixByte[s];
    const int link = st->prefixCode[s];
    if (link < 0) {
      c.firstByte = static_cast<unsigned>(-link - 1);
      stack[StackBottom - depth++] = static_cast<uint8_t>(c.firstByte);
      break;
    }
    s = static_cast<unsigned>(link);
  }
  c.stackDepth = depth;
  return true;
}

// The rest of a run that the room cut short: true when it is done.
[[gnu::always_inline]] inline bool WriteRun(Call& c) {
  const unsigned n = c.repeatLeft <= c.room ? c.repeatLeft : c.room;
  std::memset(c.out, static_cast<int>(c.lastByte & 0xFF), n);
  c.out += n;
  c.room -= n;
  c.repeatLeft -= n;
  if (c.repeatLeft != 0) return false;
  c.markerSeen = 0;
  return true;
}

// The rest of the string on decodeStack through the run-length stage. True
// when it is all written; false when the room ran out, with resume set to
// Write, or to Run while copies of lastByte are still due.
[[gnu::always_inline]] inline bool WriteString(Call& c, AdaptiveLzwState* st, Resume& resume) {
  const uint8_t* const stack = st->decodeStack;
  if (c.markerSeen == 0 && c.stackDepth <= c.room) {
    // The common case, a string that fits with no count pending: copy it up
    // to the first RunMarker, if any, in one tight loop.
    const uint8_t* top = stack + AdaptiveSlotCount - c.stackDepth;
    const unsigned n = c.stackDepth;
    unsigned k = 0;
    if (n <= WordBytes) {
      while (k < n && top[k] != RunMarker) {
        c.out[k] = top[k];
        ++k;
      }
    } else {
      const void* marker = std::memchr(top, RunMarker, n);
      k = marker != nullptr ? static_cast<unsigned>(static_cast<const uint8_t*>(marker) - top) : n;
      std::memcpy(c.out, top, k);
    }
    if (k != 0) {
      c.lastByte = c.out[k - 1];
      c.out += k;
      c.room -= k;
      c.stackDepth -= k;
    }
  }
  while (c.stackDepth != 0) {
    if (c.room == 0) {
      resume = Resume::Write;
      return false;
    }
    const unsigned b = stack[AdaptiveSlotCount - c.stackDepth--];
    if (c.markerSeen == 0) {
      if (b == RunMarker) {
        c.markerSeen = 1;
      } else {
        *c.out++ = static_cast<uint8_t>(b);
        --c.room;
        c.lastByte = b;
      }
    } else if (b == 0) {
      *c.out++ = RunMarker;  // a literal 0x90 never becomes lastByte
      --c.room;
      c.markerSeen = 0;
    } else {
      const unsigned due = b - 1;
      const unsigned n = due <= c.room ? due : c.room;
      std::memset(c.out, static_cast<int>(c.lastByte & 0xFF), n);
      c.out += n;
      c.room -= n;
      if (n != due) {
        // markerSeen stays set until the run is done.
        c.repeatLeft = due - n;
        resume = Resume::Run;
        return false;
      }
      c.markerSeen = 0;
    }
  }
  return true;
}

// How a call ends.
enum class Exit {
  Suspend,   // to be continued: the state is stored
  Finished,  // the end of the entry, all input offered consumed
  Damaged,   // the end of the entry at a damaged chain, input consumed up to in
};

// The steps of a call, from where the last one stopped (see Resume).
[[gnu::always_inline]] inline Exit Steps(Call& c, AdaptiveLzwState* st, Resume& resume,
                                         uint8_t lastInput) {
  for (;;) {
    switch (resume) {
      case Resume::Start:
        if (c.room == 0) return Exit::Suspend;
        if (c.avail >= FastInput && FastLoop(c, st) == Stop::String) {
          resume = Resume::Write;
          continue;
        }
        if (c.room == 0) return Exit::Suspend;
        [[fallthrough]];
      case Resume::Selector:
      case Resume::Value:
      case Resume::Middle:
      case Resume::Last:
        // Out of input in the middle of an item: with no more input to come
        // the entry ends here and the partial item is dropped.
        if (!ReadCareful(c, resume)) return lastInput != 0 ? Exit::Finished : Exit::Suspend;
        if (c.currentCode == 0) return Exit::Finished;  // the end code
        if (!BuildString(c, st)) return Exit::Damaged;
        [[fallthrough]];
      case Resume::Write:
        if (!WriteString(c, st, resume)) return Exit::Suspend;
        UpdateDictionary(c, st, c.currentCode);
        resume = Resume::Start;
        continue;
      case Resume::Run:
        if (!WriteRun(c)) return Exit::Suspend;
        resume = Resume::Write;
        continue;
    }
  }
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
  Scalars copy;
  CopyState(&copy, state, sizeof copy);
  Call c{input,           inputCount,        output,         outputCount,
         copy.codeWidth,  copy.widthLimit,   copy.selectorMode, copy.highestSlot,
         copy.firstByte,  copy.previousCode, copy.currentCode,  copy.lastReused,
         copy.stackDepth, copy.historyCount, copy.historyIndex, copy.markerSeen,
         copy.repeatLeft, copy.lastByte,     copy.bitOffset,    copy.selector,
         copy.bitsNeeded, 0};
  auto resume = static_cast<Resume>(st->resumeState);
  StampAges(st->slotAge, c.lastReused);
  const Exit exit = Steps(c, st, resume, lastInput);
  UnstampAges(st->slotAge, c.lastReused, c.lap);
  outputCount = static_cast<uint16_t>(c.out - output);
  if (exit == Exit::Finished) return 1;
  inputCount = static_cast<uint16_t>(c.in - input);
  if (exit == Exit::Damaged) return 1;
  copy.codeWidth = static_cast<uint8_t>(c.codeWidth);
  copy.widthLimit = static_cast<uint16_t>(c.widthLimit);
  copy.selectorMode = static_cast<uint8_t>(c.selectorMode);
  copy.highestSlot = static_cast<uint16_t>(c.highestSlot);
  copy.firstByte = static_cast<uint16_t>(c.firstByte);
  copy.previousCode = static_cast<int16_t>(c.previousCode);
  copy.currentCode = static_cast<int16_t>(c.currentCode);
  copy.lastReused = static_cast<uint16_t>(c.lastReused);
  copy.stackDepth = static_cast<uint16_t>(c.stackDepth);
  copy.historyCount = static_cast<uint16_t>(c.historyCount);
  copy.historyIndex = static_cast<uint16_t>(c.historyIndex);
  copy.markerSeen = static_cast<uint16_t>(c.markerSeen);
  copy.repeatLeft = static_cast<uint16_t>(c.repeatLeft);
  copy.lastByte = static_cast<uint16_t>(c.lastByte);
  copy.bitOffset = static_cast<uint16_t>(c.bitOffset);
  copy.selector = static_cast<uint16_t>(c.selector);
  copy.bitsNeeded = static_cast<uint16_t>(c.bitsNeeded);
  CopyState(state, &copy, sizeof copy);
  st->resumeState = static_cast<uint16_t>(resume);
  return 0;
}

}  // namespace sfx::decoders
