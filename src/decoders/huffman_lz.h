// Method 11: LZ matches over an 8192-byte history, coded with a Huffman code
// tree stored in front of each entry's data.
#pragma once

#include <cstdint>

#include "decoders/decode_call.h"

namespace sfx::decoders {

// Bytes of the method-11 state record at the start of the WorkArea.
uint16_t HuffmanLzStateSize();

// REQUIRES: state points at a WorkArea of WorkAreaSize bytes, 8-byte aligned.
void InitHuffmanLz(uint8_t* state);

// One call of the decoder contract (see decode_call.h).
// REQUIRES beyond the contract: room greater than the longest match (256 bytes
// cover every length); the expansion loop offers at least 501.
uint8_t DecodeHuffmanLz(const uint8_t* input, uint16_t& inputCount, uint8_t* output,
                        uint16_t& outputCount, uint8_t* state, uint8_t lastInput);

}  // namespace sfx::decoders
