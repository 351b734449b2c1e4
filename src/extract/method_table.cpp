/*
 * Maps a stored method number to its table row, then uses that row to choose the decoder's
 * preparation and its calls. A caller looks the row up once, prepares the state for the entry,
 * then steps the decoder with the same row and state. Apart from run-length, the decoders keep
 * their state in the one work area, so preparing another entry ends the previous one.
 */
#include "extract/method_table.h"

#include "archive/methods.h"
#include "decoders/adaptive_lzw.h"
#include "decoders/huffman_lz.h"
#include "decoders/lzw.h"

namespace sfx::extract {

namespace {

constexpr MethodCodec Codecs[] = {
    {archive::MethodStored, false, true},       {archive::MethodRunLength, false, false},
    {archive::MethodLzwRunLength, true, false}, {archive::MethodLzw13, false, false},
    {archive::MethodAdaptiveLzw, false, false}, {archive::MethodHuffmanLz, false, false},
};

}  // namespace

void SetUpDecoder(const MethodCodec& codec, DecoderState& s, uint8_t width) {
  switch (codec.method) {
    case archive::MethodRunLength:
      s.runLength->ResetRunLength();
      break;
    case archive::MethodLzwRunLength:
      decoders::InitLzw(s.workArea, width, 1);
      break;
    case archive::MethodLzw13:
      // No width byte precedes these entries (widthByte is false), so the width argument is
      // ignored and the limit is fixed at 13.
      decoders::InitLzw(s.workArea, MaxLzwWidth, 0);
      break;
    case archive::MethodAdaptiveLzw:
      decoders::InitAdaptiveLzw(s.workArea);
      break;
    case archive::MethodHuffmanLz:
      decoders::InitHuffmanLz(s.workArea);
      break;
    default:
      break;  // stored: nothing to prepare
  }
}

uint8_t StepDecoder(const MethodCodec& codec, DecoderState& s, const uint8_t* in, uint16_t& inCount,
                    uint8_t* out, uint16_t& outCount, uint8_t last) {
  switch (codec.method) {
    case archive::MethodRunLength:
      return s.runLength->DecodeRunLength(in, inCount, out, outCount, last);
    case archive::MethodLzwRunLength:
    case archive::MethodLzw13:
      // Both LZW methods share this call; what sets them apart was fixed by the InitLzw arguments.
      return decoders::DecodeLzwHeld(in, inCount, out, outCount, s.workArea, s.lzwStrings, last);
    case archive::MethodAdaptiveLzw:
      return decoders::DecodeAdaptiveLzw(in, inCount, out, outCount, s.workArea, last);
    default:
      // Huffman is the fallback, so a stored codec passed here would be decoded as Huffman data.
      return decoders::DecodeHuffmanLz(in, inCount, out, outCount, s.workArea, last);
  }
}

const MethodCodec* FindMethod(uint8_t method) {
  for (const MethodCodec& c : Codecs) {
    if (c.method == method) return &c;
  }
  return nullptr;
}

}  // namespace sfx::extract
