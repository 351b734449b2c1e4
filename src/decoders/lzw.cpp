// Placeholder until the LZW decoder lands: the expansion loop reports methods
// 8 and 9 as not supported while LzwStateSize() is 0.
#include "decoders/lzw.h"

namespace sfx::decoders {

uint16_t LzwStateSize() { return 0; }
void InitLzw(uint8_t*, uint16_t, uint8_t) {}
uint8_t DecodeLzw(const uint8_t*, uint16_t&, uint8_t*, uint16_t& outputCount, uint8_t*,
                  uint8_t) {
  outputCount = 0;
  return 1;
}

}  // namespace sfx::decoders
