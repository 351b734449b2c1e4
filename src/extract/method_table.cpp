#include "extract/method_table.h"

#include "archive/methods.h"
#include "decoders/adaptive_lzw.h"
#include "decoders/huffman_lz.h"
#include "decoders/lzw.h"

namespace sfx::extract {

namespace {

void SetUpNothing(DecoderState&, uint8_t) {}
void SetUpRunLength(DecoderState& s, uint8_t) { s.runLength->ResetRunLength(); }
void SetUpLzwRunLength(DecoderState& s, uint8_t width) { decoders::InitLzw(s.workArea, width, 1); }
void SetUpLzw13(DecoderState& s, uint8_t) { decoders::InitLzw(s.workArea, MaxLzwWidth, 0); }
void SetUpAdaptiveLzw(DecoderState& s, uint8_t) { decoders::InitAdaptiveLzw(s.workArea); }
void SetUpHuffmanLz(DecoderState& s, uint8_t) { decoders::InitHuffmanLz(s.workArea); }

uint8_t StepRunLength(DecoderState& s, const uint8_t* in, uint16_t& inCount, uint8_t* out,
                      uint16_t& outCount, uint8_t last) {
  return s.runLength->DecodeRunLength(in, inCount, out, outCount, last);
}
uint8_t StepLzw(DecoderState& s, const uint8_t* in, uint16_t& inCount, uint8_t* out,
                uint16_t& outCount, uint8_t last) {
  return decoders::DecodeLzw(in, inCount, out, outCount, s.workArea, last);
}
uint8_t StepAdaptiveLzw(DecoderState& s, const uint8_t* in, uint16_t& inCount, uint8_t* out,
                        uint16_t& outCount, uint8_t last) {
  return decoders::DecodeAdaptiveLzw(in, inCount, out, outCount, s.workArea, last);
}
uint8_t StepHuffmanLz(DecoderState& s, const uint8_t* in, uint16_t& inCount, uint8_t* out,
                      uint16_t& outCount, uint8_t last) {
  return decoders::DecodeHuffmanLz(in, inCount, out, outCount, s.workArea, last);
}

constexpr MethodCodec Codecs[] = {
    {archive::MethodStored, false, SetUpNothing, nullptr},
    {archive::MethodRunLength, false, SetUpRunLength, StepRunLength},
    {archive::MethodLzwRunLength, true, SetUpLzwRunLength, StepLzw},
    {archive::MethodLzw13, false, SetUpLzw13, StepLzw},
    {archive::MethodAdaptiveLzw, false, SetUpAdaptiveLzw, StepAdaptiveLzw},
    {archive::MethodHuffmanLz, false, SetUpHuffmanLz, StepHuffmanLz},
};

}  // namespace

const MethodCodec* FindMethod(uint8_t method) {
  for (const MethodCodec& c : Codecs) {
    if (c.method == method) return &c;
  }
  return nullptr;
}

}  // namespace sfx::extract
