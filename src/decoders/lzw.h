// Methods 8 and 9: the LZW code stream of the classic Unix compress program
// in block mode (without the three-byte header of .Z files). Method 9 writes
// the decoded bytes as they are, with codes of at most 13 bits; method 8 passes
// them through the run-length stage and takes its maximum code width from the
// first byte of its data (read by the expansion loop, not by the decoder).
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

// Bytes of the LZW state record at the start of the WorkArea.
uint16_t LzwStateSize();

// Prepares the state in the WorkArea for one entry.
// REQUIRES: state points at a WorkArea of WorkAreaSize bytes, 8-byte aligned.
void InitLzw(uint8_t* state, uint16_t maxWidth, uint8_t runLengthOn);

// One call of the decoder contract (see decode_call.h).
uint8_t DecodeLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                  uint16_t& outputCount, uint8_t* state, uint8_t lastInput);

// The same call with a table of LzwHeldTableBytes (8-byte aligned) beside the
// state, in which the decoder keeps every string of up to 15 bytes whole, so
// that its fast walk writes them without following their links; without it
// only the careful loop runs. The table is taken when the entry's first call
// gives it, and each later call must give it again as the last one left it
// (moved or copied together with the state is fine); a call without it gives
// it up for the rest of the entry. Its contents before the first call do not
// matter. The output is the same with or without it.
inline constexpr unsigned LzwHeldTableBytes = 8192 * 16;
uint8_t DecodeLzwHeld(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                      uint16_t& outputCount, uint8_t* state, uint8_t* table, uint8_t lastInput);

}  // namespace sfx::decoders
