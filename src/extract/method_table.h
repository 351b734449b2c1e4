// One table from method number to its decoder: what each method needs before
// its first call and the call itself. The expansion loops, the builder's
// check, the tests and the fuzzers all drive the decoders through it, so the
// dispatch is written once. No I/O. (The table is plain data and the
// dispatch a switch: a table of function pointers would cost the stub a
// relocation for every pointer.)
#pragma once

#include <cstdint>

#include "decoders/run_length.h"

namespace sfx::extract {

// What a decoder works on: the WorkArea (every method but 3) and the method-3
// decoder, which keeps its three fields itself for the whole run.
struct DecoderState {
  uint8_t* workArea;
  decoders::RunLengthDecoder* runLength;
  uint8_t* lzwStrings = nullptr;  // methods 8 and 9: decoders::LzwHeldTableBytes, or null
};

struct MethodCodec {
  uint8_t method;
  // The entry's first packed byte is the largest code width (method 8): the
  // caller reads it and passes it to SetUpDecoder; it must be at most
  // MaxLzwWidth.
  bool widthByte;
  // Stored entries have no decoder: their packed bytes are the file's bytes.
  bool stored;
};

// Prepares the state for one entry of the codec's method; width is the
// method-8 width byte.
void SetUpDecoder(const MethodCodec& codec, DecoderState& state, uint8_t width);

// One call of the decoder contract (decoders/decode_call.h).
// REQUIRES: !codec.stored, and SetUpDecoder ran for the entry.
uint8_t StepDecoder(const MethodCodec& codec, DecoderState& state, const uint8_t* input,
                    uint16_t& inputCount, uint8_t* output, uint16_t& outputCount,
                    uint8_t lastInput);

inline constexpr uint8_t MaxLzwWidth = 13;

// The codec of a method, or null when this program cannot expand it.
const MethodCodec* FindMethod(uint8_t method);

// True when this program can expand entries of the method.
inline bool MethodSupported(uint8_t method) { return FindMethod(method) != nullptr; }

}  // namespace sfx::extract
