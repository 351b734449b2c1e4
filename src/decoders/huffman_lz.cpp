// Method-11 decoder: the stored code tree, then literals, matches and the end
// symbol until the end symbol or the end of the input.
//
// One call runs as a chain of steps joined by labels; every place where a call
// can stop has a resume point (HuffmanLzResume), and the switch at the top
// jumps back to it:
//
//   Count -> CountHigh -> Width -> Entry* -> (tree complete)
//     -> symbol start -> code bits (CodeBit) -> literal (Symbol when the room
//        is used up) | end | match: room test (MatchRoom) -> high part
//        (HighPart) -> low part (LowPart) -> copy -> symbol start
//
// Only DecodeFast is built for speed: the careful steps, the tree check and
// the lookup build are built for size ([[gnu::optimize("Os")]]), which keeps
// the stub under 64 KiB and changed no measured time, since with the rooms the
// expansion loop offers nearly every symbol goes through DecodeFast.
//
// Pending bits: `bits` holds `nbits` bits of the code stream, the next one in
// bit 0, and nothing but zeros above them. The careful steps take input a
// byte or two at a time (two bytes when the buffer runs empty and two are
// left, one byte for a distance part), so that a call can stop between any
// two bytes; the fast loop (DecodeFast), used while a margin of input and room
// is left, loads 8 bytes at once.
// Either way the same bits are used in the same order, so the output is the
// same. Before a return of 0, whole bytes loaded in this call and not touched
// yet are given back (reported unconsumed), which leaves at most 16 pending
// bits for bitBuffer: either part of the bits kept from the previous call, or
// the untouched rest of one byte.
#include "decoders/huffman_lz.h"

#include <cstddef>
#include <cstring>

namespace sfx::decoders {
namespace {

constexpr uint16_t LeafMark = 0x8000;
constexpr uint32_t LookupMask = (1u << HuffmanLzLookupBits) - 1;

constexpr uint64_t LowMask(unsigned count) {
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

// Checks the raw tree (before leaves are rewritten) from the root down: every
// reachable inner entry names a pair inside the table, every reachable leaf is
// a symbol of at most 509, and no walk from the root can come back to an entry
// on its own path (a cycle would make the code walk endless). Unreachable
// entries are never read and are not checked.
[[gnu::optimize("Os")]] bool TreeIsSound(const uint16_t* tree, uint16_t c) {
  uint8_t mark[HuffmanLzMaxTreeEntries] = {};  // 0 unseen, 1 on the path, 2 done
  struct Frame {
    uint16_t node;
    uint8_t next;  // child to visit next (0, 1), 2 when both are done
  };
  Frame stack[HuffmanLzMaxTreeEntries];  // each entry is pushed at most once
  unsigned depth = 0;
  for (uint16_t root = c - 2; root < c; ++root) {
    if (mark[root] != 0) continue;
    mark[root] = 1;
    stack[depth++] = Frame{root, 0};
    while (depth != 0) {
      Frame& top = stack[depth - 1];
      const uint16_t entry = tree[top.node];
      if (entry >= c) {
        if (entry - c > HuffmanLzMaxSymbol) return false;
        mark[top.node] = 2;
        --depth;
        continue;
      }
      if (entry > c - 2) return false;  // the pair would reach past the table
      if (top.next == 2) {
        mark[top.node] = 2;
        --depth;
        continue;
      }
      const uint16_t child = static_cast<uint16_t>(entry + top.next++);
      if (mark[child] == 1) return false;
      if (mark[child] == 0) {
        mark[child] = 1;
        stack[depth++] = Frame{child, 0};
      }
    }
  }
  return true;
}

// For each value of the next HuffmanLzLookupBits bits, records where the code
// walk over the rewritten tree ends: a leaf reached within them, or the tree
// position after all of them. Built depth first from the root, so that each
// node above the table's depth is visited once per path to it and each entry
// written once: a leaf at depth d fills the 2^(bits - d) indices that begin
// with its code.
[[gnu::optimize("Os")]] void BuildLookup(HuffmanLzState& s) {
  struct Frame {
    uint16_t position;  // the pair the next bit selects in
    uint16_t code;      // the bits taken to get there, the first in bit 0
    uint8_t depth;      // how many
  };
  // Each pass pops one frame and pushes at most two, one level deeper: at
  // most one frame waits per level, plus the two of the deepest.
  Frame stack[HuffmanLzLookupBits + 2];
  unsigned top = 0;
  stack[top++] = Frame{static_cast<uint16_t>(s.treeCount - 2), 0, 0};
  while (top != 0) {
    const Frame f = stack[--top];
    const unsigned depth = f.depth + 1u;
    for (unsigned bit = 0; bit < 2; ++bit) {
      const uint16_t entry = s.tree[f.position + bit];
      const uint16_t code = static_cast<uint16_t>(f.code | bit << f.depth);
      if (entry & LeafMark) {
        const uint32_t value = HuffmanLzLookupLeaf | depth << 16 | (entry & 0x7FFFu);
        for (uint32_t index = code; index <= LookupMask; index += 1u << depth) {
          s.lookup[index] = value;
        }
      } else if (depth == HuffmanLzLookupBits) {
        s.lookup[code] = entry;
      } else {
        stack[top++] = Frame{entry, code, static_cast<uint8_t>(depth)};
      }
    }
  }
}

void AddToWindow(HuffmanLzState& s, const uint8_t* output, size_t written) {
  if (written >= HuffmanLzWindowSize) {
    std::memcpy(s.window, output + written - HuffmanLzWindowSize, HuffmanLzWindowSize);
  } else if (written != 0) {
    std::memmove(s.window, s.window + written, HuffmanLzWindowSize - written);
    std::memcpy(s.window + HuffmanLzWindowSize - written, output, written);
  }
}

uint16_t AddPosition(uint16_t counter, size_t written) {
  const size_t sum = counter + written;
  return sum >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(sum);
}


// The low-bit count of HuffmanLzLowBitCount without a loop or a branch.
inline unsigned LowBitCountFast(uint32_t p) {
  const unsigned width = 32u - static_cast<unsigned>(__builtin_clz(p | 63u));  // 6 and up
  return width - 6 < 7 ? width - 6 : 7;
}

// The fast loop's margins, from its widest step: one refill loads 8 input
// bytes; a match writes at most 255 bytes, and its copy in 8-byte pieces runs
// up to 7 bytes past them (or, for a match under 16 bytes, to 16 bytes past
// its start, which is less; a rest of under 16 bytes after the window part
// goes a byte at a time).
constexpr ptrdiff_t FastInputMargin = 8;
constexpr ptrdiff_t MaxMatchLength = HuffmanLzMaxSymbol - 254;
constexpr ptrdiff_t CopyOvershoot = 7;
constexpr ptrdiff_t FastRoomMargin = MaxMatchLength + CopyOvershoot;
static_assert(16 <= FastRoomMargin, "the two first copy pieces stay in the margin");

enum class FastStop : uint8_t {
  Margin,    // at a symbol start, less than a margin of input or room is left
  LongCode,  // the code is longer than the lookup: walk on from `position`
  End,       // the end symbol was decoded
};

struct Cursor {
  const uint8_t* in;
  uint8_t* out;
  uint64_t bits;   // pending bits, next in bit 0
  unsigned nbits;  // how many
  uint16_t position;
};

// Copies the last `length` bytes of a match, `distance` back, a byte at a
// time; returns the end. Seldom needed, so out of line and small.
[[gnu::noinline, gnu::cold, gnu::optimize("Os")]] uint8_t* CopyShortRest(uint8_t* out, size_t distance,
                                                                         unsigned length) {
  for (; length != 0; --length, ++out) *out = out[-static_cast<ptrdiff_t>(distance)];
  return out;
}

// Decodes whole symbols while FastInputMargin bytes of input and
// FastRoomMargin bytes of room are left at a symbol start.
// REQUIRES: the tree is complete and the lookup built; c.bits holds c.nbits
//   (at most 64) bits and nothing above them; output is this call's first
//   output byte and p0 the positionCounter at the start of the call.
// PROMISES: the same bytes the careful steps would give for the same bits;
//   on return c.bits again holds nothing above c.nbits, at least one byte of
//   input and one of room are left, and with LongCode c.position is the tree
//   position from which the careful walk goes on (the lookup's bits dropped).
[[gnu::noinline]] FastStop DecodeFast(const HuffmanLzState& s, Cursor& c, const uint8_t* inEnd,
                    uint8_t* const output, uint8_t* outEnd, uint16_t p0) {
  const uint8_t* in = c.in;
  uint8_t* out = c.out;
  uint64_t bits = c.bits;
  unsigned nbits = c.nbits;
  FastStop stop = FastStop::Margin;
  const uint8_t* const window = s.window + HuffmanLzWindowSize;
  const uint32_t* const lookup = s.lookup;
  const uint8_t* const inLimit = inEnd - FastInputMargin;
  const uint8_t* const outLimit = outEnd - FastRoomMargin;
  if (in > inLimit || out > outLimit) return stop;
  // Each pass starts with the lookup entry of the pending bits. It is taken
  // as soon as the previous symbol's bits are dropped, while at least 11 bits
  // are pending (a refill adds bits above them and changes no entry), so the
  // next lookup overlaps the writing of the output.
  uint64_t word;
  std::memcpy(&word, in, 8);
  bits |= word << nbits;
  in += (63 - nbits) >> 3;
  nbits |= 56;
  uint32_t entry = lookup[bits & LookupMask];
  for (;;) {
    if (!(entry & HuffmanLzLookupLeaf)) {
      bits >>= HuffmanLzLookupBits;
      nbits -= HuffmanLzLookupBits;
      c.position = static_cast<uint16_t>(entry);
      stop = FastStop::LongCode;
      break;
    }
    const unsigned used = (entry >> 16) & 0xFF;
    bits >>= used;
    nbits -= used;
    const unsigned symbol = entry & 0xFFFF;
    entry = lookup[bits & LookupMask];  // at least 56 - 11 bits pending
    if (symbol < 256) {
      *out++ = static_cast<uint8_t>(symbol);
      if ((entry & (HuffmanLzLookupLeaf | 0xFF00)) == HuffmanLzLookupLeaf) {
        // A second literal needs no refill (at least 45 - 11 bits pending).
        const unsigned nextUsed = (entry >> 16) & 0xFF;
        bits >>= nextUsed;
        nbits -= nextUsed;
        *out++ = static_cast<uint8_t>(entry);
        entry = lookup[bits & LookupMask];
      }
    } else if (symbol == HuffmanLzEndSymbol) {
      stop = FastStop::End;
      break;
    } else {
      // A match: at least 56 - 11 bits are pending, enough for both parts of
      // its distance (8 + 7), and 30 are left for the next lookup.
      unsigned length = symbol - 254;
      const unsigned high = DistanceCodeTable[bits & 0xFF];
      bits >>= DistanceCodeLength[high];
      nbits -= DistanceCodeLength[high];
      const unsigned lowBits =
          LowBitCountFast(uint32_t{p0} + static_cast<uint32_t>(out - output));
      const size_t distance = (size_t{high} << lowBits) +
                              static_cast<size_t>(bits & ((uint64_t{1} << lowBits) - 1)) + 1;
      bits >>= lowBits;
      nbits -= lowBits;
      entry = lookup[bits & LookupMask];

      const ptrdiff_t back = (out - output) - static_cast<ptrdiff_t>(distance);
      if (back < 0) {
        // The first bytes come from before this call's output: the window.
        const unsigned count =
            static_cast<unsigned>(-back) < length ? static_cast<unsigned>(-back) : length;
        std::memcpy(out, window + back, count);
        out += count;
        length -= count;
        // Up to 254 of the match's bytes are written now, so a rest shorter
        // than the two pieces below goes a byte at a time: they would run
        // past the margin.
        if (length < 16) {
          out = CopyShortRest(out, distance, length);
          length = 0;
        }
      }
      if (length != 0) {
        const uint8_t* from = out - distance;
        uint8_t* const end = out + length;
        if (distance >= 8) {
          // 8-byte pieces: source and target of one piece never overlap and
          // each reads only bytes already written. Two pieces cover most
          // matches without a loop; the overshoot stays in the margin.
          std::memcpy(out, from, 8);
          std::memcpy(out + 8, from + 8, 8);
          if (length > 16) {
            out += 16;
            from += 16;
            do {
              std::memcpy(out, from, 8);
              out += 8;
              from += 8;
            } while (out < end);
          }
        } else if (distance == 1) {
          std::memset(out, out[-1], length);
        } else {
          do *out++ = *from++; while (out < end);
        }
        out = end;
      }
    }
    if (in > inLimit || out > outLimit) break;
    // Refill to 56 bits or more; the bits above nbits are those of the bytes
    // not yet taken, so loading them again changes nothing.
    std::memcpy(&word, in, 8);
    bits |= word << nbits;
    in += (63 - nbits) >> 3;
    nbits |= 56;
  }
  c.in = in;
  c.out = out;
  c.bits = bits & LowMask(nbits);
  c.nbits = nbits;
  return stop;
}

}  // namespace

uint16_t HuffmanLzStateSize() { return sizeof(HuffmanLzState); }

void InitHuffmanLz(uint8_t* state) {
  auto& s = *reinterpret_cast<HuffmanLzState*>(state);
  s.resumePoint = HuffmanLzResume::Count;
  s.bitCount = 0;
  s.heldCount = 0;
  s.treeCount = 0;
  s.positionCounter = HuffmanLzPositionStart;
}

[[gnu::optimize("Os")]] uint8_t DecodeHuffmanLz(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                        uint16_t& outputCount, uint8_t* state, uint8_t lastInput) {
  auto& s = *reinterpret_cast<HuffmanLzState*>(state);
  const uint8_t* in = input;
  const uint8_t* const inEnd = input + inputCount;
  uint8_t* out = output;
  uint8_t* const outEnd = output + outputCount;
  const uint16_t p0 = s.positionCounter;
  const uint16_t* const tree = s.tree;
  uint16_t c = s.treeCount;

  uint64_t bits = 0;     // pending code-stream bits, next in bit 0
  unsigned nbits = 0;    // how many
  unsigned standIn = 0;  // zero bits appended above the real ones at the end of input
  HuffmanLzResume stop = HuffmanLzResume::Count;
  // Header phase: acc holds accBytes bytes from the first one not wholly used,
  // whose low bitPos bits belong to entries already read.
  uint32_t acc = 0;
  unsigned accBytes = 0, bitPos = 0, width = 0, remaining = 0;
  // Decoding phase.
  uint16_t position = 0;  // tree position of the pair the next code bit selects in
  unsigned symbol = 0, length = 0, high = 0, lowBits = 0, distance = 0;
  uint32_t entry = 0;
  ptrdiff_t back = 0;

  if (s.resumePoint >= HuffmanLzResume::CodeBit) {
    nbits = s.bitCount;
    if (nbits > 16) goto finish;  // not a state this decoder leaves
    bits = s.bitBuffer & LowMask(nbits);
  }
  switch (s.resumePoint) {
    case HuffmanLzResume::Count: goto count_low;
    case HuffmanLzResume::CountHigh: goto count_high;
    case HuffmanLzResume::Width: goto width_byte;
    case HuffmanLzResume::Entry:
      acc = s.bitBuffer;
      accBytes = HeldBytesAndWidth(s) & 0xFF;
      width = HeldBytesAndWidth(s) >> 8;
      bitPos = s.bitCount;
      remaining = EntriesLeft(s);
      goto entries;
    case HuffmanLzResume::CodeBit: position = HeldTreePosition(s); goto code_bit;
    case HuffmanLzResume::Symbol: goto symbol_start;
    case HuffmanLzResume::MatchRoom: length = HeldMatchLength(s); goto match_room;
    case HuffmanLzResume::HighPart: length = HeldMatchLength(s); goto high_part;
    case HuffmanLzResume::LowPart:
      high = HeldHighPart(s);
      length = HeldLengthAndLowBits(s) & 0xFF;
      lowBits = HeldLengthAndLowBits(s) >> 8;
      goto low_part;
  }
  goto finish;

  // ---- Header phase ----
count_low:
  if (in == inEnd) { stop = HuffmanLzResume::Count; goto header_wait; }
  HeldCountLowByte(s) = *in++;
count_high:
  if (in == inEnd) { stop = HuffmanLzResume::CountHigh; goto header_wait; }
  c = static_cast<uint16_t>((HeldCountLowByte(s) & 0xFF) | *in++ << 8);
  s.treeCount = c;
  if (c < 2 || c > HuffmanLzMaxTreeEntries) goto finish;  // refused
  EntriesLeft(s) = c;
width_byte:
  if (in == inEnd) { stop = HuffmanLzResume::Width; goto header_wait; }
  width = *in++;
  if (width == 0 || width > 16) goto finish;  // refused
  acc = 0;
  accBytes = 0;
  bitPos = 0;
  remaining = EntriesLeft(s);
entries:
  if (c < 2 || c > HuffmanLzMaxTreeEntries || remaining > c || width == 0 || width > 16 ||
      accBytes > 2 || bitPos > 7) {
    goto finish;  // not a state this decoder leaves
  }
  while (remaining != 0) {
    // An entry spans at most 3 bytes (7 used bits + 16).
    while (accBytes * 8 < bitPos + width && in != inEnd) {
      acc |= uint32_t{*in++} << (8 * accBytes);
      ++accBytes;
    }
    if (accBytes * 8 < bitPos + width) {
      if (lastInput) goto finish;
      s.bitBuffer = static_cast<uint16_t>(acc);  // at most 2 bytes held
      HeldBytesAndWidth(s) = static_cast<uint16_t>(accBytes | width << 8);
      s.bitCount = static_cast<uint8_t>(bitPos);
      EntriesLeft(s) = static_cast<uint16_t>(remaining);
      s.resumePoint = HuffmanLzResume::Entry;
      goto header_return;
    }
    s.tree[c - remaining] = static_cast<uint16_t>((acc >> bitPos) & LowMask(width));
    --remaining;
    bitPos += width;
    acc >>= 8 * (bitPos / 8);
    accBytes -= bitPos / 8;
    bitPos %= 8;
  }
  // The table is complete: check it, then mark the leaves.
  if (!TreeIsSound(s.tree, c)) goto finish;  // refused
  for (unsigned i = 0; i < c; ++i) {
    if (s.tree[i] >= c) s.tree[i] = static_cast<uint16_t>(LeafMark + (s.tree[i] - c));
  }
  std::memset(s.window, ' ', HuffmanLzWindowSize);
  BuildLookup(s);
  // The code stream starts inside the last tree byte, or at the next byte
  // taken alone.
  nbits = accBytes * 8 - bitPos;
  bits = (acc >> bitPos) & LowMask(nbits);
  if (nbits == 0 && in != inEnd) {
    bits = *in++;
    nbits = 8;
  }
  goto symbol_start;

header_wait:
  if (lastInput) goto finish;
  s.resumePoint = stop;
header_return:
  inputCount = static_cast<uint16_t>(in - input);
  outputCount = 0;
  return 0;

  // ---- Decoding phase ----
symbol_start:
  if (inEnd - in >= FastInputMargin && outEnd - out >= FastRoomMargin) {
    Cursor cursor{in, out, bits, nbits, 0};
    const FastStop fast = DecodeFast(s, cursor, inEnd, output, outEnd, p0);
    in = cursor.in;
    out = cursor.out;
    bits = cursor.bits;
    nbits = cursor.nbits;
    if (fast == FastStop::End) goto finish;
    if (fast == FastStop::LongCode) {
      position = cursor.position;
      goto code_bit;
    }
  }
  position = static_cast<uint16_t>(c - 2);
code_bit:
  if (nbits == 0) {
    if (inEnd - in >= 2) {
      bits = in[0] | unsigned{in[1]} << 8;
      nbits = 16;
      in += 2;
    } else if (in != inEnd) {
      bits = *in++;
      nbits = 8;
    } else {
      if (lastInput) goto finish;
      HeldTreePosition(s) = position;
      HeldRoot(s) = static_cast<uint16_t>(c - 2);
      stop = HuffmanLzResume::CodeBit;
      goto suspend;
    }
  }
  // The tree was checked when it was read: position + 1 < c, no cycles.
  entry = tree[position + (bits & 1)];
  bits >>= 1;
  --nbits;
  if (!(entry & LeafMark)) {
    position = static_cast<uint16_t>(entry);
    goto code_bit;
  }
  symbol = entry & 0x7FFF;

  if (symbol < 256) {
    *out++ = static_cast<uint8_t>(symbol);
    if (out == outEnd) {
      HeldRoot(s) = static_cast<uint16_t>(c - 2);
      stop = HuffmanLzResume::Symbol;
      goto suspend;
    }
    goto symbol_start;
  }
  if (symbol == HuffmanLzEndSymbol) goto finish;
  length = symbol - 254;

match_room:
  if (outEnd - out <= static_cast<ptrdiff_t>(length)) {
    HeldMatchLength(s) = static_cast<uint16_t>(length);
    stop = HuffmanLzResume::MatchRoom;
    goto suspend;
  }

high_part:
  if (nbits < 8) {
    if (in != inEnd) {
      bits |= uint64_t{*in++} << nbits;
      nbits += 8;
    } else if (lastInput) {
      nbits += 8;
      standIn += 8;
    } else {
      HeldMatchLength(s) = static_cast<uint16_t>(length);
      stop = HuffmanLzResume::HighPart;
      goto suspend;
    }
  }
  high = DistanceCodeTable[bits & 0xFF];
  bits >>= DistanceCodeLength[high];
  nbits -= DistanceCodeLength[high];
  lowBits = HuffmanLzLowBitCount(uint32_t{p0} + static_cast<uint32_t>(out - output));

low_part:
  if (nbits < lowBits) {
    if (in != inEnd) {
      bits |= uint64_t{*in++} << nbits;
      nbits += 8;
    } else if (lastInput) {
      nbits += 8;
      standIn += 8;
    } else {
      HeldHighPart(s) = static_cast<uint16_t>(high);
      HeldLengthAndLowBits(s) = static_cast<uint16_t>(length | lowBits << 8);
      stop = HuffmanLzResume::LowPart;
      goto suspend;
    }
  }
  distance = (high << lowBits) + static_cast<unsigned>(bits & LowMask(lowBits)) + 1;
  bits >>= lowBits;
  nbits -= lowBits;

  // Copy: bytes from before this call's output come from the window.
  back = (out - output) - static_cast<ptrdiff_t>(distance);
  if (back < 0) {
    const uint8_t* from = s.window + HuffmanLzWindowSize + back;
    unsigned count = static_cast<unsigned>(-back) < length ? static_cast<unsigned>(-back) : length;
    length -= count;
    while (count-- != 0) *out++ = *from++;
  }
  if (length != 0) {
    const uint8_t* from = out - distance;
    if (distance >= 8 && outEnd - out >= static_cast<ptrdiff_t>(length) + 8) {
      // Source and target 8-byte pieces never overlap; each piece reads only
      // bytes already written. The overshoot stays inside the room.
      uint8_t* const end = out + length;
      do {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
      } while (out < end);
      out = end;
    } else if (distance == 1) {
      std::memset(out, out[-1], length);
      out += length;
    } else {
      while (length-- != 0) *out++ = *from++;
    }
  }
  if (standIn != 0) {
    // The zero bits that stood in for the end of the input served this
    // distance only; taken as code bits they would decode further symbols
    // from nothing (a match whose distance again appends zeros writes output
    // without end). The real bits below them stay.
    nbits = nbits > standIn ? nbits - standIn : 0;
    bits &= LowMask(nbits);
    standIn = 0;
  }
  goto symbol_start;

suspend:
  // Give back whole bytes of this call's input that no bit has been used of.
  while (nbits >= 8 && in > input) {
    --in;
    nbits -= 8;
  }
  bits &= LowMask(nbits);
  s.bitBuffer = static_cast<uint16_t>(bits);
  s.bitCount = static_cast<uint8_t>(nbits);
  s.resumePoint = stop;
  AddToWindow(s, output, static_cast<size_t>(out - output));
  s.positionCounter = AddPosition(p0, static_cast<size_t>(out - output));
  inputCount = static_cast<uint16_t>(in - input);
  outputCount = static_cast<uint16_t>(out - output);
  return 0;

finish:
  s.positionCounter = AddPosition(p0, static_cast<size_t>(out - output));
  inputCount = static_cast<uint16_t>(in - input);
  outputCount = static_cast<uint16_t>(out - output);
  return 1;
}

}  // namespace sfx::decoders
