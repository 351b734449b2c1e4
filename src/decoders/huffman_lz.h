// Method 11: LZ matches over an 8192-byte history, coded with a Huffman code
// tree stored in front of each entry's data.
//
// Packed data of one entry: a tree entry count c (u16 little-endian), an entry
// width w (1 to 16), c tree entries of w bits each packed without gaps, then
// the code stream, starting with the bit after the last entry. All values are
// read from the least significant bit of each byte, and assembled least
// significant bit first.
//
// Tree: an entry below c is an inner node naming the pair at positions value
// and value + 1 (0 bit: the first, 1 bit: the second); an entry of c or more is
// the leaf for symbol value - c. The root is the pair at c - 2 and c - 1.
// Symbols: 0-255 literal bytes, 256 the end, 257-509 a match of symbol - 254
// bytes. A match's distance - 1 is high * 2^n + low: the high part (0-63) has
// the fixed prefix code below, the low part n plain bits, n growing with the
// bytes produced (0 while fewer than 4 bytes have been written, 7 from 4036 on).
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

// Code length of each high part of a distance. Together these lengths form a
// complete prefix code.
inline constexpr uint8_t DistanceCodeLength[64] = {
    3,                                                  // 0
    4, 4, 4,                                            // 1-3
    5, 5, 5, 5, 5, 5, 5, 5,                             // 4-11
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,                 // 12-23
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,                 // 24-35
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,                 // 36-47
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,     // 48-63
};

// The high part for every value of the next 8 pending bits (bit 0 of the
// index is the first of them). Only the first DistanceCodeLength[high] bits are
// the high part's codeword; the others belong to what follows.
inline constexpr uint8_t DistanceCodeTable[256] = {
    0, 4, 1, 24, 2, 12, 5, 25, 0, 13, 6, 26, 3, 14, 7, 48,
    0, 8, 1, 27, 2, 15, 9, 28, 0, 16, 10, 29, 3, 17, 11, 49,
    0, 4, 1, 30, 2, 18, 5, 31, 0, 19, 6, 32, 3, 20, 7, 50,
    0, 8, 1, 33, 2, 21, 9, 34, 0, 22, 10, 35, 3, 23, 11, 51,
    0, 4, 1, 36, 2, 12, 5, 37, 0, 13, 6, 38, 3, 14, 7, 52,
    0, 8, 1, 39, 2, 15, 9, 40, 0, 16, 10, 41, 3, 17, 11, 53,
    0, 4, 1, 42, 2, 18, 5, 43, 0, 19, 6, 44, 3, 20, 7, 54,
    0, 8, 1, 45, 2, 21, 9, 46, 0, 22, 10, 47, 3, 23, 11, 55,
    0, 4, 1, 24, 2, 12, 5, 25, 0, 13, 6, 26, 3, 14, 7, 56,
    0, 8, 1, 27, 2, 15, 9, 28, 0, 16, 10, 29, 3, 17, 11, 57,
    0, 4, 1, 30, 2, 18, 5, 31, 0, 19, 6, 32, 3, 20, 7, 58,
    0, 8, 1, 33, 2, 21, 9, 34, 0, 22, 10, 35, 3, 23, 11, 59,
    0, 4, 1, 36, 2, 12, 5, 37, 0, 13, 6, 38, 3, 14, 7, 60,
    0, 8, 1, 39, 2, 15, 9, 40, 0, 16, 10, 41, 3, 17, 11, 61,
    0, 4, 1, 42, 2, 18, 5, 43, 0, 19, 6, 44, 3, 20, 7, 62,
    0, 8, 1, 45, 2, 21, 9, 46, 0, 22, 10, 47, 3, 23, 11, 63,
};

inline constexpr uint16_t HuffmanLzWindowSize = 8192;
inline constexpr uint16_t HuffmanLzMaxTreeEntries = 629;
inline constexpr uint16_t HuffmanLzEndSymbol = 256;
inline constexpr uint16_t HuffmanLzMaxSymbol = 509;
inline constexpr uint16_t HuffmanLzPositionStart = 60;

// Low-bit count of a match's distance for p = positionCounter plus the bytes
// written in the call before the match (summed without wrapping).
constexpr unsigned HuffmanLzLowBitCount(uint32_t p) {
  if (p >= 4096) return 7;
  unsigned n = 0;
  for (uint32_t top = 64; top <= p; top <<= 1) ++n;
  return n;
}

// Where a call stopped; the next call continues there.
enum class HuffmanLzResume : uint8_t {
  Count = 0,       // waits for the count's low byte (also: just set up)
  CountHigh = 1,   // waits for the count's high byte
  Width = 2,       // waits for the width byte
  Entry = 3,       // waits for the rest of a tree entry (held bytes in bitBuffer)
  CodeBit = 4,     // waits for input for a code bit, at tree position heldValue
  Symbol = 5,      // a literal used up the room: the next symbol starts afresh
  MatchRoom = 6,   // waits for more room than the match length heldValue
  HighPart = 7,    // waits for a byte for the high part (length in heldValue)
  LowPart = 8,     // waits for a byte for the low part (high in heldValue)
};

// Bits of the pending stream that the fast lookup resolves at once.
inline constexpr unsigned HuffmanLzLookupBits = 11;

// The method-11 state at the start of the WorkArea. The fields up to heldCount
// are what a stopped call leaves for the next one; lookup is derived from tree
// when the tree is complete and read only while decoding.
struct HuffmanLzState {
  uint8_t window[HuffmanLzWindowSize];  // last 8192 bytes before this call
  uint16_t tree[HuffmanLzMaxTreeEntries];
  uint16_t treeCount;        // c; 0 until the count is read
  uint16_t positionCounter;  // 60 + bytes produced, saturating at 65535
  uint16_t bitBuffer;        // pending bits, next in bit 0 (point 3: held bytes)
  uint16_t heldValue;        // what it holds depends on resumePoint: see below
  HuffmanLzResume resumePoint;
  uint8_t bitCount;          // pending bits (header phase: bit position)
  uint16_t heldCount;        // likewise
  // Per index of the next HuffmanLzLookupBits bits: a leaf reached within them
  // (LookupLeaf | length << 16 | symbol) or the tree position after all of them.
  uint32_t lookup[1u << HuffmanLzLookupBits];
};

inline constexpr uint32_t HuffmanLzLookupLeaf = 0x80000000u;

// heldValue and heldCount keep one call's place for the next, and what they
// hold depends on the resume point. These name each use.
inline uint16_t& HeldCountLowByte(HuffmanLzState& s) { return s.heldCount; }  // CountHigh
inline uint16_t& EntriesLeft(HuffmanLzState& s) { return s.heldCount; }       // Width, Entry
// Entry: the bytes held in bitBuffer (0 to 2) | the entry width << 8.
inline uint16_t& HeldBytesAndWidth(HuffmanLzState& s) { return s.heldValue; }
inline uint16_t& HeldTreePosition(HuffmanLzState& s) { return s.heldValue; }  // CodeBit
inline uint16_t& HeldRoot(HuffmanLzState& s) { return s.heldCount; }          // CodeBit, Symbol
inline uint16_t& HeldMatchLength(HuffmanLzState& s) { return s.heldValue; }   // MatchRoom, HighPart
inline uint16_t& HeldHighPart(HuffmanLzState& s) { return s.heldValue; }      // LowPart
// LowPart: the match length | the low-bit count << 8.
inline uint16_t& HeldLengthAndLowBits(HuffmanLzState& s) { return s.heldCount; }

static_assert(sizeof(HuffmanLzState) <= WorkAreaSize, "method-11 state must fit the WorkArea");

// Bytes of the method-11 state record at the start of the WorkArea.
uint16_t HuffmanLzStateSize();

// REQUIRES: state points at a WorkArea of WorkAreaSize bytes, 8-byte aligned.
void InitHuffmanLz(uint8_t* state);

// One call of the decoder contract (see decode_call.h).
// REQUIRES beyond the contract: room greater than the longest match (256 bytes
// cover every length); the expansion loop offers at least 501.
// Data the format gives no meaning (a count above 629 or below 2, a width of 0
// or above 16, an inner entry naming a pair past the table, a reachable leaf
// above symbol 509, inner nodes that form a cycle reachable from the root) is
// refused when the tree is read: the call returns 1 without output.
uint8_t DecodeHuffmanLz(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                        uint16_t& outputCount, uint8_t* state, uint8_t lastInput);

}  // namespace sfx::decoders
