// Method 10: adaptive LZW with two bitstream layouts (selector and packed
// mode), code widths of 1 to 13 bits, a dictionary of 7935 slots reused by age,
// and a run-length stage behind it.
//
// Codes: 0 is the end of data, 1 to 7935 name dictionary slots, -1 to -256 the
// literal bytes 0x00 to 0xFF (byte b is -(b + 1)). Every slot holds a string of
// at least two bytes: a prefix code (slot or literal) and one suffix byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

inline constexpr uint16_t AdaptiveLastSlot = 7935;        // highest slot number
inline constexpr uint16_t AdaptiveSlotCount = 7936;       // table places, index 0 unused
inline constexpr uint16_t AdaptiveHistoryLength = 500;    // items the mode decision looks at
inline constexpr uint16_t AdaptivePackedThreshold = 375;  // slot codes among them for packed mode
inline constexpr uint8_t AdaptiveNewAge = 2;              // age of an entry when it is made
inline constexpr uint8_t AdaptiveDecodedAge = 4;          // age of every slot on a decoded chain
inline constexpr uint16_t AdaptiveFirstBound = 257;       // above every possible age
inline constexpr uint8_t AdaptiveMaxWidth = 13;

// The decoder's whole state, laid out byte for byte at the start of the
// WorkArea. The first 32 bytes (codeWidth to bitsNeeded) are the scalars a
// call works on in a local copy; resumeState and the tables are used in place.
#pragma pack(push, 1)
struct AdaptiveLzwState {
  uint8_t codeWidth;      // width of a slot code in bits, 1 to 13
  uint16_t widthLimit;    // highestSlot at which codeWidth grows (2^w, less 256 in packed mode)
  uint8_t selectorMode;   // 1 = every item starts with a selector bit, 0 = packed mode
  uint16_t highestSlot;   // slots 1 to highestSlot hold entries
  uint16_t firstByte;     // first byte of the string decoded last (low byte)
  int16_t previousCode;   // the code before currentCode; 0 = none yet
  int16_t currentCode;    // the code being written out; while reading, the value's bits
  uint16_t lastReused;    // slot at which the last reuse search stopped
  uint16_t stackDepth;    // bytes on decodeStack not yet written
  uint16_t historyCount;  // codeHistory flags that are 1
  uint16_t historyIndex;  // next position in codeHistory, 0 to 499
  uint16_t markerSeen;    // run-length stage: a RunMarker came, its count is due
  uint16_t repeatLeft;    // run-length stage: copies of lastByte still to be written
  uint16_t lastByte;      // run-length stage: the byte a run repeats (low byte)
  uint16_t bitOffset;     // bits taken from the first unconsumed byte; mid-value: bits still wanted
  uint16_t selector;      // selector bit of the item being read
  uint16_t bitsNeeded;    // width of the value being read; mid-value: bits gathered
  uint16_t resumeState;   // where the next call continues, 0 to 6
  uint8_t decodeStack[AdaptiveSlotCount];  // current string, first byte on top
  int16_t prefixCode[AdaptiveSlotCount];   // per slot: the code its string extends
  uint8_t suffixByte[AdaptiveSlotCount];   // per slot: the byte it adds
  uint8_t slotAge[AdaptiveSlotCount];      // per slot: 1 to 4, lowered by the reuse search
  uint8_t codeHistory[AdaptiveHistoryLength];  // 1 = slot code, 0 = literal
};
#pragma pack(pop)

static_assert(sizeof(AdaptiveLzwState) == 40214);
static_assert(sizeof(AdaptiveLzwState) == WorkAreaSize);
static_assert(offsetof(AdaptiveLzwState, resumeState) == 32);
static_assert(offsetof(AdaptiveLzwState, decodeStack) == 34);
static_assert(offsetof(AdaptiveLzwState, prefixCode) == 34 + 7936);
static_assert(offsetof(AdaptiveLzwState, codeHistory) == 40214 - 500);

// Size of the method-10 state record: 40214 bytes, the largest decoder state,
// which sizes the WorkArea.
uint16_t AdaptiveLzwStateSize();

// REQUIRES: state points at a WorkArea of WorkAreaSize bytes, 8-byte aligned.
// Sets the fields a new entry starts from, lastByte = 0 (the byte a run
// repeats when the data opens with one) and clears codeHistory; the slot
// tables are left as they are (each slot is written before it is read).
void InitAdaptiveLzw(uint8_t* state);

// One call of the decoder contract (see decode_call.h).
// Damaged data (a chain link to a slot that does not exist, or a chain longer
// than decodeStack) ends the entry at that code: the call returns 1 with the
// output of the whole strings before it, and the CRC check reports the entry.
uint8_t DecodeAdaptiveLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                          uint16_t& outputCount, uint8_t* state, uint8_t lastInput);

}  // namespace sfx::decoders
