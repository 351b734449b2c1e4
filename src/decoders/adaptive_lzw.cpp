// The method-10 decoder.
//
// Each step reads one item, builds the string of its code on decodeStack (one
// walk of the prefix chain, last byte at the bottom), writes the string from
// the top through the run-length stage and then updates the dictionary: the
// history of the last 500 items and the mode it selects, a new slot or a
// reused one, and the new entry (previous code + first byte of this string).
//
// A call can stop at seven places, kept in resumeState:
//
//   Start ----> Selector ----> Value ----> (Middle) ----> (Last) ----> code
//     ^   (selector mode only)   |__ value within one byte ______________|
//     |                                                                  |
//     +---- update dictionary <---- Write <----> Run <--- build string <-+
//
// Start, Write and Run wait for room; Selector, Value, Middle and Last wait for
// input. Items are read bit by bit through those states, except that a whole
// item is taken with one 32-bit load while at least 4 input bytes are left;
// both ways take the same bits, consume the same bytes and leave bitOffset the
// same, which the one-byte-per-call tests check.
#include "decoders/adaptive_lzw.h"

#include <cstring>

namespace sfx::decoders {

namespace {

// decodeStack grows downward: its bottom (the string's last byte) is the
// last place of the array and its top (the first byte) lies stackDepth places
// from the end, so the unwritten rest of a string is in order in memory.
constexpr unsigned StackBottom = AdaptiveSlotCount - 1;

enum class Resume : uint16_t {
  Start = 0,     // waits for room: check it, then begin a new item
  Selector = 1,  // waits for input: the selector bit (bitsNeeded = codeWidth)
  Value = 2,     // waits for input: the first bits of the value (selector, bitsNeeded set)
  Write = 3,     // waits for room: the rest of the string on decodeStack
  Run = 4,       // waits for room: repeatLeft copies of lastByte, then the rest of the string
  Middle = 5,    // waits for input: the whole middle byte of a value over three bytes
  Last = 6,      // waits for input: the last 1 to 7 bits of a value
};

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

inline unsigned LimitFor(unsigned codeWidth, unsigned selectorMode) {
  return (1u << codeWidth) - (selectorMode != 0 ? 0u : 256u);
}

// The slot-reuse search: from the slot after lastReused, cyclically, every
// slot visited has its age lowered by one, and the walk stops at the first slot
// whose age was 1, or back at lastReused after a full cycle. The entry goes
// into the first visited slot of the lowest age. Every age lies between 1 and
// 4 when a search starts (new entries get 2, decoded chains 4, and the slot a
// walk stops at is the one that is taken), so a slot of age 1 is always the
// lowest seen and is the one taken; only a full cycle has to look for the
// lowest age. Finding the stop with memchr and lowering whole ranges gives the
// same ages as the slot-at-a-time walk, several times faster: the walk was a
// quarter of the decoding time.
unsigned ReuseSlot(uint8_t* age, unsigned& lastReused) {
  constexpr unsigned Last = AdaptiveLastSlot;
  const unsigned start = lastReused == Last ? 1 : lastReused + 1;
  auto lower = [age](unsigned from, unsigned to) {
    for (unsigned i = from; i <= to; ++i) age[i] = static_cast<uint8_t>(age[i] - 1);
  };
  // Searches are short (three to five slots on the benchmark data), so the
  // next eight ages are tried first as one word: the lowest byte equal to 1
  // is found exactly by the zero-byte test on age ^ 0x01.., and since no age
  // is 0, lowering the bytes up to it by one never borrows across bytes.
  if (start + 8 <= Last + 1) {
    constexpr uint64_t Ones = 0x0101010101010101ull;
    uint64_t word;
    std::memcpy(&word, age + start, 8);
    const uint64_t x = word ^ Ones;
    const uint64_t found = (x - Ones) & ~x & (Ones << 7);
    if (found != 0) {
      const unsigned index = static_cast<unsigned>(__builtin_ctzll(found)) / 8;
      const uint64_t mask = index == 7 ? ~0ull : (1ull << (8 * (index + 1))) - 1;
      word -= Ones & mask;
      std::memcpy(age + start, &word, 8);
      lastReused = start + index;
      return lastReused;
    }
  }
  const auto* hit = static_cast<const uint8_t*>(std::memchr(age + start, 1, Last + 1 - start));
  if (hit != nullptr) {
    const auto slot = static_cast<unsigned>(hit - age);
    lower(start, slot);
    lastReused = slot;
    return slot;
  }
  if (start != 1) {
    hit = static_cast<const uint8_t*>(std::memchr(age + 1, 1, lastReused));
    if (hit != nullptr) {
      const auto slot = static_cast<unsigned>(hit - age);
      lower(start, Last);
      lower(1, slot);
      lastReused = slot;
      return slot;
    }
  }
  // A full cycle back to lastReused: every age goes down by one.
  unsigned best = start;
  unsigned bestAge = AdaptiveFirstBound;
  for (unsigned s = start; s <= Last; ++s) {
    if (age[s] < bestAge) {
      best = s;
      bestAge = age[s];
    }
  }
  for (unsigned s = 1; s < start; ++s) {
    if (age[s] < bestAge) {
      best = s;
      bestAge = age[s];
    }
  }
  lower(1, Last);
  return best;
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

  const uint8_t* in = input;
  unsigned avail = inputCount;
  uint8_t* out = output;
  unsigned room = outputCount;

  for (;;) {
    switch (resume) {
      case Resume::Start:
        if (room == 0) goto suspend;
        if (avail >= 4) {
          // A whole item lies within the next 3 bytes (7 + 1 + 13 bits).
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
            st->slotAge[s] = AdaptiveDecodedAge;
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
          // History of the latest items and the mode it asks for.
          const unsigned flag = currentCode > 0 ? 1u : 0u;
          historyCount -= st->codeHistory[historyIndex];
          st->codeHistory[historyIndex] = static_cast<uint8_t>(flag);
          historyCount += flag;
          if (++historyIndex == AdaptiveHistoryLength) historyIndex = 0;
          const unsigned wanted = historyCount < AdaptivePackedThreshold ? 1u : 0u;
          if (wanted != selectorMode) {
            selectorMode = wanted;
            widthLimit = LimitFor(codeWidth, selectorMode);
          }
          // The slot for the new entry: the next free one, or a reused one.
          unsigned slot;
          if (highestSlot < AdaptiveLastSlot) {
            slot = ++highestSlot;
            if (highestSlot >= widthLimit) {
              ++codeWidth;
              widthLimit = LimitFor(codeWidth, selectorMode);
            }
          } else {
            slot = ReuseSlot(st->slotAge, lastReused);
          }
          st->prefixCode[slot] = static_cast<int16_t>(previousCode);
          st->suffixByte[slot] = static_cast<uint8_t>(firstByte);
          st->slotAge[slot] = AdaptiveNewAge;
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
    outputCount = static_cast<uint16_t>(out - output);
    return 1;
  }

suspend:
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
  outputCount = static_cast<uint16_t>(out - output);
  inputCount = static_cast<uint16_t>(in - input);
  return 1;
}

}  // namespace sfx::decoders
