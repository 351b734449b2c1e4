// Method 10: adaptive LZW with two bitstream layouts (selector and packed
// mode), code widths of 1 to 13 bits, a dictionary of 7935 slots reused by age,
// and a run-length stage behind it.
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

// Size of the method-10 state record: 40214 bytes, the largest decoder state,
// which sizes the WorkArea.
uint16_t AdaptiveLzwStateSize();

// REQUIRES: state points at a WorkArea of WorkAreaSize bytes, 8-byte aligned.
void InitAdaptiveLzw(uint8_t* state);

// One call of the decoder contract (see decode_call.h).
uint8_t DecodeAdaptiveLzw(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                          uint16_t& outputCount, uint8_t* state, uint8_t lastInput);

}  // namespace sfx::decoders
