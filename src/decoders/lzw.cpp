// LZW decoder of methods 8 and 9.
//
// Codes are read least significant bit first, in code groups of codeWidth
// bytes (8 codes each). A group that the input does not hold whole is copied
// into partialGroup and completed from the next chunk; every group, whether in
// the caller's input or in partialGroup, is copied into a small local buffer
// before codes are taken from it, so code extraction never needs to care where
// the group ends.
//
// Strings are built on decodeStack by following prefixCode links back to a
// byte. The stack grows downwards in memory from its bottom (the string's last
// byte) so that the pending bytes lie in output order at
// decodeStack[StackSize - stackDepth .. StackSize) and go out with one copy.
//
// Damaged data: every link followed must name an entry below nextFree (those
// entries were all written since the last clear of this entry, so nothing left
// in the WorkArea by an earlier entry is ever read), and a chain may not grow
// longer than decodeStack. A code that breaks either rule ends the entry as
// complete, like an impossible code; the CRC comparison then reports it.
#include "decoders/lzw.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace sfx::decoders {

namespace {

constexpr uint16_t ClearCode = 256;
constexpr uint16_t TableSize = 8192;   // entries of prefixCode and suffixByte
constexpr uint16_t StackSize = 8192;   // bytes of decodeStack
constexpr uint16_t LargestWidth = 13;  // the tables hold 13-bit codes at most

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
};

static_assert(sizeof(LzwState) <= WorkAreaSize, "the LZW state must fit in the WorkArea");
static_assert(alignof(LzwState) <= 8, "the WorkArea is 8-byte aligned");

// A group copied out of the input or partialGroup, with zero bytes behind it
// so that a code can always be taken with one 4-byte load. Invariant: the
// next code starts at bit groupBitPos of bytes[]; whole codes fit below
// groupBits.
struct GroupBuffer {
  uint8_t bytes[LargestWidth + 7];

  void Load(const uint8_t* from, uint16_t count) {
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, from, count);
  }
};

// The code of `width` bits at bit bitPos of the group at gp, least
// significant bit first. REQUIRES: 4 readable bytes at gp + bitPos / 8.
inline uint16_t TakeCode(const uint8_t* gp, uint16_t bitPos, uint16_t width) {
  uint32_t v;
  std::memcpy(&v, gp + (bitPos >> 3), sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return static_cast<uint16_t>((v >> (bitPos & 7)) & ((1u << width) - 1));
}

LzwState& StateOf(uint8_t* state) { return *reinterpret_cast<LzwState*>(state); }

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
  for (uint16_t c = 0; c < 256; ++c) st.suffixByte[c] = static_cast<uint8_t>(c);
  st.partialCount = 0;
  st.maxWidth = maxWidth;
}

uint8_t DecodeLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                  uint16_t& outputCount, uint8_t* state, uint8_t lastInput) {
  LzwState& st = StateOf(state);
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
    group.Load(groupStart, static_cast<uint16_t>((s.groupBits + s.codeWidth - 1) >> 3));
    gp = group.bytes;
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
        // The fast loop: handles codes and reads the next one while the
        // string fits the room, needs no run-length work and the next group lies whole
        // in the input with 4 bytes behind it (codes are taken with 4-byte
        // loads). Anything else leaves it for the careful steps below.
        uint16_t code = s.currentCode;
        uint16_t width = s.codeWidth;
        uint16_t bitPos = s.groupBitPos;
        int groupBits = s.groupBits;
        uint16_t nextFree = s.nextFree;
        uint16_t maxCode = s.maxCode;
        uint16_t previous = s.previousCode;
        uint8_t first = static_cast<uint8_t>(s.firstByte);
        const uint8_t* nextGroup = s.nextGroupPos;
        uint16_t taken = s.groupTaken;
        const uint16_t codeLimit = s.codeLimit;
        const uint16_t maxWidth = st.maxWidth;
        const bool runLength = s.runLengthOn != 0;
        const bool markerPending = s.markerSeen != 0;
        for (;;) {
          if (code == ClearCode) {
            nextFree = ClearCode;
            width = 9;
            maxCode = 511;
            groupBits = 0;
          } else {
            uint8_t* sp = stackBottom;
            uint16_t c = code;
            if (c >= nextFree) {
              // Names the entry being made right now: the previous string
              // and its own first byte.
              if (previous >= nextFree) {
                outputCount = static_cast<uint16_t>(out - output);
                return 1;
              }
              *--sp = first;
              c = previous;
            }
            unsigned markers = 0;
            while (c >= 256) {
              if (c >= nextFree || sp == st.decodeStack) {  // unwritten entry, or a loop
                outputCount = static_cast<uint16_t>(out - output);
                return 1;
              }
              const uint8_t b = suffixByte[c];
              *--sp = b;
              markers |= b == RunMarker;
              c = prefixCode[c];
            }
            if (sp == st.decodeStack) {
              outputCount = static_cast<uint16_t>(out - output);
              return 1;
            }
            *--sp = static_cast<uint8_t>(c);
            markers |= c == RunMarker;
            first = static_cast<uint8_t>(c);
            if (nextFree < codeLimit) {
              prefixCode[nextFree] = previous;
              suffixByte[nextFree] = first;
              ++nextFree;
              if (nextFree > maxCode) {
                ++width;
                maxCode = width == maxWidth ? codeLimit
                                            : static_cast<uint16_t>((1u << width) - 1);
                groupBits = 0;
              }
            }
            previous = code;
            const uint16_t length = static_cast<uint16_t>(stackBottom - sp);
            if ((runLength && (markers != 0 || markerPending)) || length > outEnd - out) {
              s.stackDepth = length;
              step = Step::WriteStack;
              break;
            }
            // Byte by byte: the stack was just written a byte at a time, and
            // wider loads of it stall on store forwarding (16-byte copies
            // were measured at half the speed).
            for (const uint8_t* p = sp; p != stackBottom; ++p) *out++ = *p;
            if (runLength) s.lastByte = stackBottom[-1];
          }
          if (bitPos >= groupBits) {
            if (end - nextGroup < width + 4) {
              step = Step::Read;
              break;
            }
            gp = groupStart = nextGroup;
            nextGroup += width;
            taken = width;
            bitPos = 0;
            groupBits = 7 * width + 1;
          }
          code = TakeCode(gp, bitPos, width);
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
        if (s.runLengthOn == 0) {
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
          if (end - at >= count + 4) {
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
        s.currentCode = TakeCode(gp, s.groupBitPos, s.codeWidth);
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

}  // namespace sfx::decoders
