// LZW decoder of methods 8 and 9.
//
// Codes are read least significant bit first, in code groups of codeWidth
// bytes (8 codes each). A group that the input does not hold whole is copied
// into partialGroup and completed from the next chunk; a group near the end
// of the input, or in partialGroup, is copied into a small local buffer with
// zero bytes behind it, so code extraction never needs to care where the
// group ends. Groups with CodeLoadBytes of input behind them are read in
// place.
//
// Strings. A string is found by following prefixCode links from its code back
// to a byte. When the caller gives a table beside the state (DecodeLzwHeld),
// every string of up to HeldBytes (15) bytes is also held there whole: its
// bytes in two words and its length, an entry's made from its previousCode's
// and the first byte of the string after it, once, as the entry is made.
// Two ways of writing a string out:
//  - the fast walk (RunGroups), with the table, over whole groups that lie
//    in the input: the eight codes of a group come from two 8-byte loads,
//    and each held string is written with two 8-byte stores (bytes past the
//    string are written over by the next one), with no walk of its links.
//    With the run-length stage on, a group's strings are written to a batch
//    at the end of decodeStack instead, and the batch then goes through the
//    run-length stage (markers found 16 bytes at a time, literals copied 16
//    at a time); what the room cannot take stays on decodeStack for
//    WritePending. Everything else (a group that may change the width, the
//    clear code, longer strings, the last bytes of room or of the input, and
//    every code when there is no table) is handed back, code by code, to
//  - the stack: the string is built on decodeStack (it grows downwards from
//    its bottom, the string's last byte, so the pending bytes lie in output
//    order at decodeStack[StackSize - stackDepth .. StackSize)) and goes out
//    from there, through the run-length stage if it is on, over as many
//    calls as the room needs.
// Method 8 and method 9 each get their own copy of the loops (a template
// parameter), so method 9 does no run-length work at all.
//
// One call. TakeUp turns resumeState into the first step, and Decode runs
// steps until one ends the call (zlib's inflate() shape); each returns a
// Stop, the next step or the end:
//
//   CarefulLoop   handles codes and reads the next one (NextCode, the item
//                 reader), calling RunGroups on the way where whole groups
//                 lie in the input  -> WriteString, RoomForCode,
//                 InputInGroup, Complete
//   WritePending  the carry of a string cut by the room: copies of a run,
//                 then decodeStack  -> ReadCode, RoomForString, RoomForRun
//   FillGroup     the carry of a group cut by the input: partialGroup
//                 -> ReadCode, InputInGroup
//
// The stops RoomForCode, RoomForString, RoomForRun and InputInGroup are the
// resumeState values HandleCode, WriteStack, WriteRun and FillGroup.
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
// The walk reads nothing that this entry did not write. In the same way the
// held form of each entry is made from one this entry made before (or from a
// byte's, which the first call writes), so the fast walk reads nothing of the
// table that this entry did not write either.
//
// Damaged data. A code above nextFree is still taken as previousCode's string
// and firstByte, as it always was, but it sets looseLinks: entries made from
// then on may link upwards, to entries not yet written or in a loop, and
// held forms may be wrong. Until the next clear every string then goes the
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
// bytes at a time; two codes walked side by side; strings copied from where
// they last went out in the output. Replaced by the held strings: the walk
// of each string's links in four, eight or fourteen steps without a test,
// with a table of lengths.
#include "decoders/lzw.h"

#include "decoders/run_length.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace sfx::decoders {

namespace {

constexpr uint16_t ClearCode = 256;
constexpr uint16_t TableSize = 8192;   // entries of prefixCode and suffixByte
constexpr uint16_t StackSize = 8192;   // bytes of decodeStack
constexpr uint16_t LargestWidth = 13;  // the tables hold 13-bit codes at most

// Where the next call continues (resumeState), and what it waits for.
enum class Resume : uint16_t {
  Start = 0,       // waits for the first call (set by InitLzw): its input starts the first group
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

enum class HeldUse : uint8_t {
  Undecided = 0,  // before the entry's first call
  On = 1,
  Off = 2,
};

struct LzwState {
  LzwScalars s;
  uint16_t prefixCode[TableSize];  // for each entry, the code whose string it extends
  uint8_t suffixByte[TableSize];   // for each code, the last byte of its string
  uint8_t decodeStack[StackSize];  // the string being written out
  uint8_t partialGroup[LargestWidth];  // the first bytes of a group the input ended in
  uint16_t partialCount;               // bytes in partialGroup
  uint16_t maxWidth;                   // the maximum code width
  // Beyond the fields above, in the WorkArea's spare room: whether this
  // entry's strings of up to HeldBytes bytes are held whole in the caller's
  // table (see DecodeLzwHeld). While it is on, every entry made since the
  // last clear is in the table.
  HeldUse heldUse;
  struct HeldString* held;  // this call's table; null when heldUse is not On
};

// A code's string held whole: its bytes in order from the low byte of lo on,
// zero past the string, and its length in the top byte of hi; length 0: the
// string is longer than HeldBytes and not held.
struct HeldString {
  uint64_t lo;
  uint64_t hi;
};
constexpr unsigned HeldBytes = 15;
static_assert(sizeof(HeldString) * TableSize == LzwHeldTableBytes);

inline unsigned HeldLength(const HeldString& h) { return static_cast<unsigned>(h.hi >> 56); }

// The string of p, then `first`: held if p is held and shorter than
// HeldBytes.
inline HeldString Extend(const HeldString& p, unsigned first) {
  const unsigned n = HeldLength(p);
  const uint64_t keep = n - 1 < HeldBytes - 1 ? ~uint64_t{0} : 0;  // n from 1 to HeldBytes - 1
  const uint64_t bit = static_cast<uint64_t>(first) << ((8 * n) & 63);
  const uint64_t lo = p.lo | (n < 8 ? bit : 0);
  const uint64_t hi = (p.hi & ((uint64_t{1} << 56) - 1)) | (n >= 8 ? bit : 0) | static_cast<uint64_t>(n + 1) << 56;
  return {lo & keep, hi & keep};
}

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
//  - a string of the fast walk (at most HeldBytes bytes) goes out as its
//    held form, two 8-byte stores;
constexpr ptrdiff_t StringStoreBytes = sizeof(HeldString);
//  - so a whole group's strings, written one after the other, end at most
//    GroupStringsSpan bytes from where the first began;
constexpr ptrdiff_t GroupStringsSpan = 7 * HeldBytes + StringStoreBytes;
constexpr ptrdiff_t GroupRoomMargin = RoundUp16(GroupStringsSpan);
//  - the run-length batch (RunLengthBatch) writes up to BatchPieceOvershoot
//    bytes past a piece and reads up to BatchReadPast bytes past the batch.
static_assert(GroupReadSpan <= GroupLoadMargin && GroupStringsSpan <= GroupRoomMargin);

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

// The batch of strings for the run-length stage: it takes groups until it
// holds more than BatchGroups groups' most (eight strings of the fast walk),
// so at most one group's most more, written with 16-byte stores and read 32
// bytes a step. (4 groups' most take 0.97 to 0.99 of the time of 2, and 8
// more instructions than 4.)
constexpr unsigned GroupMost = 8 * HeldBytes;
constexpr unsigned BatchGroups = 4;
constexpr unsigned BatchRoom = (BatchGroups + 1) * GroupMost + StringStoreBytes + RoundUp16(BatchReadPast);

LzwState& StateOf(uint8_t* state) { return *reinterpret_cast<LzwState*>(state); }

// Makes the entry `code` in the links: the string of `prefix`, then
// `suffix`. (Its held form is the caller's to make, with Extend.)
[[gnu::always_inline]] inline void MakeEntry(LzwState& st, unsigned code, unsigned prefix, unsigned suffix) {
  st.prefixCode[code] = static_cast<uint16_t>(prefix);
  st.suffixByte[code] = static_cast<uint8_t>(suffix);
}

// The eight codes of the group at g lie in two words: codes 0 to 3 in the
// group's first 52 bits, codes 4 to 7 in the 52 bits from bit 4 * width on.
// Returns the word whose low bits are code k, with `second` the word of codes
// 4 to 7. REQUIRES: GroupReadSpan readable bytes at g.
[[gnu::always_inline]] inline uint64_t LoadGroup(const uint8_t* g, unsigned width, unsigned k, uint64_t& second) {
  uint64_t v;
  std::memcpy(&v, g, 8);
  std::memcpy(&second, g + (4 * width) / 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
    second = __builtin_bswap64(second);
  }
  second >>= (4 * width) % 8;
  return k < 4 ? v >> (k * width) : second >> ((k - 4) * width);
}


// What the fast walk carries on, in and out.
struct WalkValues {
  uint8_t* out;
  const uint8_t* group;  // the group begun (in), the group the result refers to (out)
  unsigned nextFree;
  unsigned previous;
  unsigned first;
  uint16_t lastByte;    // run-length stage
  unsigned markerSeen;  // run-length stage: a marker waits for its count
};

// The batch of the fast walk's strings, put - batch bytes at the end of
// decodeStack, through the run-length stage; what the room cannot take moves
// to the very end of decodeStack, `pending` bytes for WritePending. Returns
// true if all went (an empty batch always does).
inline bool FlushBatch(LzwState& st, uint8_t* batch, uint8_t*& put, uint8_t*& out, const uint8_t* outEnd,
                       unsigned& markerSeen, uint16_t& lastByte, unsigned& pending) {
  const auto n = static_cast<unsigned>(put - batch);
  const unsigned taken = RunLengthBatch(batch, n, out, outEnd, markerSeen, lastByte);
  put = batch;
  if (taken == n) return true;
  std::memmove(st.decodeStack + StackSize - (n - taken), batch + taken, n - taken);
  pending = n - taken;
  return false;
}

// Where the fast walk is, in and out.
struct GroupRun {
  WalkValues v;
  // Out only: with the run-length stage, bytes left pending at the end of
  // decodeStack (the room would not take them).
  unsigned pending;
  unsigned code;  // out only, with WalkStop::Code: the index of the code
  // In only.
  const uint8_t* end;     // end of the input
  const uint8_t* outEnd;  // end of the room
  unsigned width;
  unsigned gate;  // with Adding: entries below it change no width
};

// Why the fast walk stopped.
enum class WalkStop {
  GroupEnd,  // at a group boundary: the group at r.group is not begun
  Code,      // at code r.code of the group at r.group, begun, for the careful loop
};

// The fast walk over whole groups, eight codes each, taken from two 8-byte
// loads; each string of up to HeldBytes bytes is written from its held form
// with two 8-byte stores (bytes past the string are written over by the
// next one), and each entry made is held at once.
// Entry: the held table is there; the group at r.group is begun, with
// GroupLoadMargin bytes of input from its start; code k of it is the next to
// read; codes are r.width bits wide and every link since the last clear is
// sound (looseLinks 0); with the run-length stage no copies of a run are
// due. With Adding, entries below r.gate change no width; without it the
// dictionary is full.
// On return: every code before the returned place is handled and its string
// written (to r.out, or with the run-length stage through the stage, with
// r.pending bytes the room would not take left at the end of decodeStack,
// to be written before the next code is read), and r brought up to date. WalkStop::GroupEnd: the group before
// r.group is finished, and the one at r.group lacks the margin (or the
// pending bytes stopped the walk). WalkStop::Code: code r.code of the group
// at r.group is left to the careful loop: the clear code, a code above the
// entry being made, one that makes the entry r.gate or a later one, a string
// of more than HeldBytes bytes, or (without the run-length stage)
// the codes of a group begun with less than GroupRoomMargin bytes of room
// (checked once a group, not once a string). Run on its own,
// with few values live, so that the compiler keeps them all in registers.
// Inside: with the run-length stage the strings go first to the batch, the
// last BatchRoom bytes of decodeStack, and from there through the stage once
// it holds more than BatchGroups groups' most, and whenever the walk stops;
// put is where the next string goes, the batch or the output.
template <bool RunLength, bool Adding>
[[gnu::noinline]] WalkStop RunGroups(GroupRun& r, LzwState& st, unsigned k) {
  WalkValues walk = r.v;
  r.pending = 0;
  const unsigned width = r.width;
  const unsigned mask = (1u << width) - 1;
  HeldString* const held = st.held;
  HeldString previousHeld = held[walk.previous];
  uint8_t* const batch = st.decodeStack + StackSize - BatchRoom;
  uint8_t* put = RunLength ? batch : walk.out;
  const uint8_t* const lastGroup = r.end - GroupLoadMargin;  // in the input: see Entry
  auto fits = [&](const uint8_t* at) { return at <= lastGroup; };
  auto flush = [&]() {  // on copies: with the address of a field taken, walk would stay in memory
    uint8_t* out = walk.out;
    unsigned markerSeen = walk.markerSeen;
    uint16_t lastByte = walk.lastByte;
    const bool all = FlushBatch(st, batch, put, out, r.outEnd, markerSeen, lastByte, r.pending);
    walk.out = out;
    walk.markerSeen = markerSeen;
    walk.lastByte = lastByte;
    return all;
  };
  if (!fits(walk.group)) {
    r.code = k;
    return WalkStop::Code;
  }
  WalkStop why = WalkStop::GroupEnd;
  for (;;) {
    if (!RunLength && r.outEnd - put < GroupRoomMargin) [[unlikely]] {  // room for a group's strings
      why = WalkStop::Code;
      break;
    }
    uint64_t second;
    uint64_t v = LoadGroup(walk.group, width, k, second);
    // With Adding, the codes from `until` on would make the entry gate or
    // later, which may change the width: the first of them is left to the
    // caller.
    unsigned until = 8;
    if constexpr (Adding) {
      if (walk.nextFree + (8 - k) > r.gate) until = r.gate > walk.nextFree ? k + (r.gate - walk.nextFree) : k;
    }
    // Each code either is handled (k moves on) or ends the loop with k at it.
#pragma GCC unroll 1
    for (; k < until; ++k) {
      if (k == 4) v = second;
      const unsigned c = static_cast<unsigned>(v) & mask;
      v >>= width;
      if (c == ClearCode) [[unlikely]] break;
      HeldString h;
      if (c < walk.nextFree) [[likely]] {
        h = held[c];
      } else {
        // The entry being made: previous's string and its first byte.
        if (!Adding || c != walk.nextFree) break;
        h = Extend(previousHeld, static_cast<unsigned>(previousHeld.lo & 0xFF));
      }
      const unsigned length = HeldLength(h);
      if (length == 0) [[unlikely]] break;  // longer than HeldBytes
      std::memcpy(put, &h.lo, 8);
      std::memcpy(put + 8, &h.hi, 8);
      put += length;
      walk.first = static_cast<unsigned>(h.lo & 0xFF);
      if constexpr (Adding) {
        MakeEntry(st, walk.nextFree, walk.previous, walk.first);
        held[walk.nextFree] = Extend(previousHeld, walk.first);
        ++walk.nextFree;
      }
      walk.previous = c;
      previousHeld = h;
    }
    if (k < 8) {
      why = WalkStop::Code;
      break;
    }
    walk.group += width;
    k = 0;
    if (RunLength && put - batch > static_cast<ptrdiff_t>(BatchGroups * GroupMost) && !flush()) break;
    if (!fits(walk.group)) break;
  }
  if constexpr (RunLength) flush();  // what it leaves pending is written before the next code
  if constexpr (!RunLength) walk.out = put;
  r.v = walk;
  r.code = k;
  return why;
}

// How a step of a call ends: with the step that comes next in the call, or
// with the end of the call. The careful loop, WritePending and FillGroup each
// return one; Decode's loop takes the next step or ends the call.
enum class Stop {
  HandleCode,     // currentCode is read: the careful loop handles it
  ReadCode,       // the next code is to be read: the careful loop, from its reader
  WriteString,    // a string waits on decodeStack (stackDepth), maybe behind copies of a run
  FillGroup,      // the group begun in partialGroup is to be completed from the input
  // The call ends; the first four with the resumeState in brackets.
  RoomForCode,    // the room ran out just after a code was read (HandleCode)
  RoomForString,  // the room ran out while decodeStack was being written (WriteStack)
  RoomForRun,     // the room ran out inside a run of the run-length stage (WriteRun)
  InputInGroup,   // the input ended inside a group, more is to come (FillGroup)
  Complete,       // the code stream has ended, or the data is damaged: return 1
};

// What one call works with besides the scalar fields.
struct Call {
  const uint8_t* input;
  const uint8_t* end;  // end of the input
  uint8_t* out;        // where the next byte goes
  uint8_t* outEnd;     // end of the room
  uint8_t lastInput;
  const uint8_t* groupStart;  // first byte of the current group (input or partialGroup), or null
  const uint8_t* gp;          // where its bytes are read: in place, or group.bytes
  GroupBuffer group;
};

// The careful loop's working copy of the fields it changes, a local handed
// only to inlined helpers, so that it can live in registers.
struct Cursor {
  uint16_t code;      // currentCode
  uint16_t width;     // codeWidth
  uint16_t bitPos;    // groupBitPos
  int groupBits;      // signed: a short group may hold no code
  uint16_t nextFree;
  uint16_t maxCode;
  uint16_t previous;  // previousCode
  uint8_t first;      // firstByte
  uint8_t loose;      // looseLinks
  const uint8_t* nextGroup;  // nextGroupPos
  uint16_t taken;            // groupTaken
  // Derived, not stored back.
  uint16_t gate;             // below it an entry is made and the width stays
  uint32_t codeMask;         // the width's bits
  bool runPending;           // a marker waits for its count, or copies of a run are due
};

inline uint16_t GateOf(uint16_t maxCode, uint16_t codeLimit) { return maxCode < codeLimit ? maxCode : codeLimit; }

template <bool RunLength>
Cursor LoadCursor(const LzwScalars& s) {
  Cursor k;
  k.code = s.currentCode;
  k.width = s.codeWidth;
  k.bitPos = s.groupBitPos;
  k.groupBits = s.groupBits;
  k.nextFree = s.nextFree;
  k.maxCode = s.maxCode;
  k.previous = s.previousCode;
  k.first = static_cast<uint8_t>(s.firstByte);
  k.loose = s.looseLinks;
  k.nextGroup = s.nextGroupPos;
  k.taken = s.groupTaken;
  k.gate = GateOf(k.maxCode, s.codeLimit);
  k.codeMask = (1u << k.width) - 1;
  k.runPending = RunLength && (s.markerSeen != 0 || s.repeatLeft != 0);
  return k;
}

inline void StoreCursor(const Cursor& k, LzwScalars& s) {
  s.currentCode = k.code;
  s.codeWidth = k.width;
  s.groupBitPos = k.bitPos;
  s.groupBits = static_cast<int16_t>(k.groupBits);
  s.nextFree = k.nextFree;
  s.maxCode = k.maxCode;
  s.previousCode = k.previous;
  s.firstByte = k.first;
  s.looseLinks = k.loose;
  s.nextGroupPos = k.nextGroup;
  s.groupTaken = k.taken;
}

// The clear code: the dictionary starts over, codes are 9 bits again, and
// the group ends.
inline void Clear(Cursor& k, uint16_t codeLimit) {
  k.nextFree = ClearCode;
  k.width = 9;
  k.maxCode = 511;
  k.groupBits = 0;
  k.loose = 0;
  k.gate = GateOf(k.maxCode, codeLimit);
  k.codeMask = (1u << k.width) - 1;
}

// After a code's string: the entry nextFree (previous's string and `first`)
// while the dictionary has room, widening the codes (which ends the group)
// once nextFree passes maxCode.
inline void AddEntry(Cursor& k, LzwState& st, uint16_t codeLimit) {
  if (k.nextFree >= codeLimit) return;
  MakeEntry(st, k.nextFree, k.previous, k.first);
  if (st.held != nullptr) st.held[k.nextFree] = Extend(st.held[k.previous], k.first);
  ++k.nextFree;
  if (k.nextFree > k.gate) [[unlikely]] {
    if (k.nextFree > k.maxCode) {
      ++k.width;
      k.maxCode = k.width == st.maxWidth ? codeLimit : static_cast<uint16_t>((1u << k.width) - 1);
      k.groupBits = 0;
      k.codeMask = (1u << k.width) - 1;
    }
    k.gate = GateOf(k.maxCode, codeLimit);
  }
}

// Builds the string of k.code on decodeStack, its last byte at the bottom,
// sets k.first to its first byte, and returns where the string begins; with
// the run-length stage, `markers` becomes nonzero when a RunMarker is among
// its bytes. REQUIRES: k.code is accepted (below nextFree, or equal to it
// with previous below it). Returns null for a chain that only damaged data
// makes (with loose links): a link to an entry not written since the clear,
// or one longer than decodeStack.
template <bool RunLength>
inline uint8_t* PushString(Cursor& k, LzwState& st, unsigned& markers) {
  uint8_t* const stackBottom = st.decodeStack + StackSize;
  uint8_t* sp = stackBottom;
  uint16_t c = k.code;
  if (k.code >= k.nextFree) {  // the entry being made: previous's string and its first byte
    *--sp = k.first;
    c = k.previous;
  }
  if (k.loose == 0) {
    while (c >= 256) {
      const uint8_t b = st.suffixByte[c];
      *--sp = b;
      if constexpr (RunLength) markers |= b == RunMarker;
      c = st.prefixCode[c];
    }
  } else {
    while (c >= 256) {
      if (c >= k.nextFree || sp == st.decodeStack) return nullptr;  // unwritten entry, or a loop
      const uint8_t b = st.suffixByte[c];
      *--sp = b;
      if constexpr (RunLength) markers |= b == RunMarker;
      c = st.prefixCode[c];
    }
    if (sp == st.decodeStack) return nullptr;
  }
  *--sp = static_cast<uint8_t>(c);
  if constexpr (RunLength) markers |= c == RunMarker;
  k.first = static_cast<uint8_t>(c);
  return sp;
}

// Handles k.code: a clear, or a string that goes out at once when it fits
// the room and needs no run-length work. Returns Stop::ReadCode when that is
// done, Stop::WriteString when the string waits on decodeStack, and
// Stop::Complete for damaged data.
template <bool RunLength>
inline Stop HandleOne(Cursor& k, LzwScalars& s, LzwState& st, Call& c) {
  if (k.code == ClearCode) {
    Clear(k, s.codeLimit);
    return Stop::ReadCode;
  }
  if (k.code > k.nextFree || (k.code == k.nextFree && k.previous >= k.nextFree)) {
    if (k.previous >= k.nextFree) return Stop::Complete;  // impossible in well-formed data
    k.loose = 1;  // a code above nextFree: links may point anywhere now
  }
  unsigned markers = k.runPending;
  const uint8_t* const sp = PushString<RunLength>(k, st, markers);
  if (sp == nullptr) return Stop::Complete;
  const auto length = static_cast<uint16_t>(st.decodeStack + StackSize - sp);
  AddEntry(k, st, s.codeLimit);
  k.previous = k.code;
  if (markers != 0 || length > c.outEnd - c.out) {
    s.stackDepth = length;
    return Stop::WriteString;
  }
  std::memcpy(c.out, sp, length);
  c.out += length;
  if constexpr (RunLength) s.lastByte = sp[length - 1];
  return Stop::ReadCode;
}

// Makes the group of `count` bytes at `at` the current one, read in place
// when CodeLoadBytes lie behind it in the input, or else from c.group.
inline void SetGroup(Cursor& k, Call& c, const uint8_t* at, uint16_t count) {
  c.groupStart = at;
  if (c.end - at >= count + CodeLoadBytes) {
    c.gp = at;
  } else {
    c.group.Load(at, count);
    c.gp = c.group.bytes;
  }
  k.nextGroup = at + count;
  k.taken = count;
  k.bitPos = 0;
  k.groupBits = 8 * count - k.width + 1;
}

// A new group at k.nextGroup, once the current one is used up; the finished
// one now counts as consumed. Returns Stop::ReadCode when the group is
// begun, Stop::Complete at the end of the code stream, or
// Stop::InputInGroup with the group's first bytes copied into partialGroup.
inline Stop BeginGroup(Cursor& k, LzwState& st, Call& c) {
  const uint8_t* const at = k.nextGroup;
  const auto avail = static_cast<size_t>(c.end - at);
  uint16_t count = k.width;
  if (avail < count) {
    if (c.lastInput == 0) {
      std::memcpy(st.partialGroup, at, avail);
      st.partialCount = static_cast<uint16_t>(avail);
      k.nextGroup = c.end;
      k.taken = 0;
      return Stop::InputInGroup;
    }
    if (avail < 2) return Stop::Complete;  // the code stream has ended
    count = static_cast<uint16_t>(avail);  // the short last group
  }
  SetGroup(k, c, at, count);
  return Stop::ReadCode;
}

// The fast walk from the current place, a code boundary of a group begun in
// place with GroupLoadMargin bytes of input. Returns Stop::ReadCode with the
// place of the next code to read (which may be past the group's end), or
// Stop::WriteString when bytes the room would not take wait on decodeStack.
template <bool RunLength>
inline Stop RunFast(Cursor& k, LzwScalars& s, LzwState& st, Call& c) {
  GroupRun r{{c.out, c.groupStart, k.nextFree, k.previous, k.first, s.lastByte, s.markerSeen},
             0,
             0,
             c.end,
             c.outEnd,
             k.width,
             k.gate};
  const WalkStop why = k.nextFree < s.codeLimit ? RunGroups<RunLength, true>(r, st, k.bitPos / k.width)
                                                : RunGroups<RunLength, false>(r, st, k.bitPos / k.width);
  c.out = r.v.out;
  k.nextFree = static_cast<uint16_t>(r.v.nextFree);
  k.previous = static_cast<uint16_t>(r.v.previous);
  k.first = static_cast<uint8_t>(r.v.first);
  if constexpr (RunLength) {
    s.lastByte = r.v.lastByte;
    s.markerSeen = static_cast<uint16_t>(r.v.markerSeen);
    k.runPending = s.markerSeen != 0;
  }
  if (why == WalkStop::GroupEnd) {
    // The groups up to r.v.group are done; the next one is not begun.
    c.gp = c.groupStart = r.v.group - k.width;
    k.nextGroup = r.v.group;
    k.bitPos = static_cast<uint16_t>(k.groupBits);
  } else {
    c.gp = c.groupStart = r.v.group;
    k.nextGroup = r.v.group + k.width;
    k.bitPos = static_cast<uint16_t>(r.code * k.width);
  }
  if (RunLength && r.pending != 0) {
    s.stackDepth = static_cast<uint16_t>(r.pending);  // the next code is read after them
    return Stop::WriteString;
  }
  return Stop::ReadCode;
}

// The item reader: the next code into k.code, beginning a new group when the
// current one is used up and running whole groups through the fast walk
// where it can. Returns Stop::HandleCode with the code read, or the stop of
// BeginGroup or RunFast.
template <bool RunLength>
inline Stop NextCode(Cursor& k, LzwScalars& s, LzwState& st, Call& c) {
  for (;;) {
    if (k.bitPos >= k.groupBits) {
      const Stop stop = BeginGroup(k, st, c);
      if (stop != Stop::ReadCode) return stop;
    }
    const bool fast = st.held != nullptr && k.loose == 0 && (!RunLength || s.repeatLeft == 0) && c.gp == c.groupStart &&
                      k.groupBits == 7 * k.width + 1 && c.end - c.groupStart >= GroupLoadMargin;
    if (!fast) break;
    const Stop stop = RunFast<RunLength>(k, s, st, c);
    if (stop != Stop::ReadCode) return stop;
    if (k.bitPos < k.groupBits) break;
  }
  k.code = TakeCode(c.gp, k.bitPos, k.codeMask);
  k.bitPos = static_cast<uint16_t>(k.bitPos + k.width);
  return Stop::HandleCode;
}

// The careful loop: handles codes one at a time and reads the next, with the
// fast walk taking whole groups in between (NextCode).
// Entry: s holds a place to go on from: with readFirst, a code was handled
// and the next is to be read; otherwise currentCode was read and is to be
// handled. A group in progress is at c.gp.
// On return: s is stored back, and the result says what comes next: a string
// on decodeStack to write (Stop::WriteString), the end of the room after a
// code was read (Stop::RoomForCode), a group the input ended in
// (Stop::InputInGroup), or the end of the entry (Stop::Complete).
template <bool RunLength>
Stop CarefulLoop(LzwScalars& s, LzwState& st, Call& c, bool readFirst) {
  if (!readFirst && c.out == c.outEnd) return Stop::RoomForCode;
  Cursor k = LoadCursor<RunLength>(s);
  Stop stop = readFirst ? Stop::ReadCode : Stop::HandleCode;
  for (;;) {
    if (stop == Stop::HandleCode) {
      stop = HandleOne<RunLength>(k, s, st, c);
      if (stop != Stop::ReadCode) break;
    }
    stop = NextCode<RunLength>(k, s, st, c);
    if (stop != Stop::HandleCode) break;
    if (c.out == c.outEnd) {
      stop = Stop::RoomForCode;
      break;
    }
  }
  StoreCursor(k, s);
  return stop;
}

// The carry of a string that the room cut (resumeState WriteStack or
// WriteRun): writes what waits on decodeStack, with the run-length stage
// first the copies of a run still due and then the stack's bytes through the
// stage. Returns Stop::ReadCode once all is written, or the room's stop.
template <bool RunLength>
Stop WritePending(LzwScalars& s, LzwState& st, Call& c) {
  const uint8_t* p = st.decodeStack + StackSize - s.stackDepth;
  uint8_t*& out = c.out;
  uint8_t* const outEnd = c.outEnd;
  if constexpr (!RunLength) {
    const size_t roomLeft = static_cast<size_t>(outEnd - out);
    const uint16_t n = s.stackDepth <= roomLeft ? s.stackDepth : static_cast<uint16_t>(roomLeft);
    std::memcpy(out, p, n);
    out += n;
    s.stackDepth = static_cast<uint16_t>(s.stackDepth - n);
  } else {
    // A marker and its count may come from different strings and calls.
    auto room = static_cast<uint16_t>(outEnd - out);
    auto last = static_cast<uint8_t>(s.lastByte);
    RunLengthCareful(p, s.stackDepth, out, room, s.markerSeen, last, s.repeatLeft);
    s.lastByte = last;
    if (s.repeatLeft != 0) return Stop::RoomForRun;
  }
  return s.stackDepth != 0 ? Stop::RoomForString : Stop::ReadCode;
}

// Completes the group begun in partialGroup from the new input (resumeState
// FillGroup). Returns Stop::ReadCode with the group made the current one (a
// whole group, or with lastInput the short last one, which holds no code at
// all if it has only one byte), or Stop::InputInGroup while it lacks bytes.
inline Stop FillGroup(LzwScalars& s, LzwState& st, Call& c) {
  const auto avail = static_cast<size_t>(c.end - c.input);
  const auto need = static_cast<uint16_t>(s.codeWidth - st.partialCount);
  const uint16_t take = need <= avail ? need : static_cast<uint16_t>(avail);
  std::memcpy(st.partialGroup + st.partialCount, c.input, take);
  st.partialCount = static_cast<uint16_t>(st.partialCount + take);
  s.nextGroupPos = c.input + take;
  s.groupTaken = take;
  if (take < need && c.lastInput == 0) return Stop::InputInGroup;
  const uint16_t count = st.partialCount;
  c.groupStart = st.partialGroup;
  c.group.Load(st.partialGroup, count);
  c.gp = c.group.bytes;
  s.groupBitPos = 0;
  s.groupBits = static_cast<int16_t>(8 * count - s.codeWidth + 1);
  return Stop::ReadCode;
}

// Takes up where the last call stopped: returns this call's first step, and
// finds the group in progress again from readPos (in this input, where it
// was left unconsumed, or in partialGroup).
inline Stop TakeUp(LzwScalars& s, Call& c) {
  Resume mode = s.resumeState;
  if (mode == Resume::Start) {
    s.nextGroupPos = c.input;
    mode = Resume::HandleCode;
  }
  if (mode != Resume::FillGroup && s.groupBitPos < s.groupBits) {
    c.groupStart = s.readPos - (s.groupBitPos >> 3);
    const auto bytes = static_cast<uint16_t>((s.groupBits + s.codeWidth - 1) >> 3);
    const auto at = reinterpret_cast<uintptr_t>(c.groupStart);
    if (at >= reinterpret_cast<uintptr_t>(c.input) && at < reinterpret_cast<uintptr_t>(c.end) &&
        c.end - c.groupStart >= bytes + CodeLoadBytes) {
      c.gp = c.groupStart;  // in this input, with the load's bytes behind it: read in place
    } else {
      c.group.Load(c.groupStart, bytes);
      c.gp = c.group.bytes;
    }
  }
  switch (mode) {
    case Resume::WriteStack:
    case Resume::WriteRun: return Stop::WriteString;  // WritePending writes the copies due first
    case Resume::FillGroup: return Stop::FillGroup;
    default: return Stop::HandleCode;
  }
}

// The resumeState of a call that ends with `stop`.
inline Resume ModeAfter(Stop stop) {
  switch (stop) {
    case Stop::RoomForString: return Resume::WriteStack;
    case Stop::RoomForRun: return Resume::WriteRun;
    case Stop::InputInGroup: return Resume::FillGroup;
    default: return Resume::HandleCode;
  }
}

template <bool RunLength>
uint8_t Decode(const uint8_t* input, uint16_t& inputCount, uint8_t* output, uint16_t& outputCount,
               LzwState& st, uint8_t lastInput) {
  Call c{input, input + inputCount, output, output + outputCount, lastInput, nullptr, nullptr, {}};
  c.gp = c.group.bytes;
  LzwScalars s = st.s;
  Stop next = TakeUp(s, c);
  for (;;) {
    switch (next) {
      case Stop::HandleCode:
      case Stop::ReadCode: next = CarefulLoop<RunLength>(s, st, c, next == Stop::ReadCode); continue;
      case Stop::WriteString: next = WritePending<RunLength>(s, st, c); continue;
      case Stop::FillGroup: next = FillGroup(s, st, c); continue;
      case Stop::Complete: outputCount = static_cast<uint16_t>(c.out - output); return 1;
      default: break;  // the call ends for room or input
    }
    break;
  }
  // Bytes before the group being decoded count as consumed; while a group
  // is being filled its bytes are already in partialGroup.
  const Resume mode = ModeAfter(next);
  if (mode == Resume::FillGroup) {
    inputCount = static_cast<uint16_t>(c.end - input);
  } else {
    inputCount = static_cast<uint16_t>((s.nextGroupPos - s.groupTaken) - input);
  }
  if (c.groupStart != nullptr) s.readPos = c.groupStart + (s.groupBitPos >> 3);
  s.resumeState = mode;
  outputCount = static_cast<uint16_t>(c.out - output);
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
  st.partialCount = 0;
  st.maxWidth = maxWidth;
  st.heldUse = HeldUse::Undecided;
  st.held = nullptr;
}

uint8_t DecodeLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                  uint16_t& outputCount, uint8_t* state, uint8_t lastInput) {
  return DecodeLzwHeld(input, inputCount, output, outputCount, state, nullptr, lastInput);
}

uint8_t DecodeLzwHeld(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                      uint16_t& outputCount, uint8_t* state, uint8_t* table, uint8_t lastInput) {
  LzwState& st = StateOf(state);
  // The table is taken from the first call on, and given up for the rest of
  // the entry by a call without it: from then on the entries it misses
  // would leave it wrong. (Its word layout is that of a little-endian
  // machine.)
  if (std::endian::native != std::endian::little) table = nullptr;
  if (st.heldUse == HeldUse::Undecided) {
    st.heldUse = table != nullptr ? HeldUse::On : HeldUse::Off;
    if (table != nullptr) {
      auto* held = reinterpret_cast<HeldString*>(table);
      for (unsigned c = 0; c < 256; ++c) held[c] = {c, uint64_t{1} << 56};
    }
  } else if (st.heldUse == HeldUse::On && table == nullptr) {
    st.heldUse = HeldUse::Off;
  }
  st.held = st.heldUse == HeldUse::On ? reinterpret_cast<HeldString*>(table) : nullptr;
  if (st.s.runLengthOn != 0)
    return Decode<true>(input, inputCount, output, outputCount, st, lastInput);
  return Decode<false>(input, inputCount, output, outputCount, st, lastInput);
}

}  // namespace sfx::decoders
