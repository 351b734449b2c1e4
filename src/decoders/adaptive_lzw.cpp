// Placeholder until the method-10 decoder lands: the expansion loop reports
// method 10 as not supported while the decoder is not available.
#include "decoders/adaptive_lzw.h"

namespace sfx::decoders {

uint16_t AdaptiveLzwStateSize() { return 40214; }
void InitAdaptiveLzw(uint8_t*) {}
uint8_t DecodeAdaptiveLzw(const uint8_t*, uint16_t&, uint8_t*, uint16_t& outputCount,
                          uint8_t*, uint8_t) {
  outputCount = 0;
  return 1;
}

}  // namespace sfx::decoders
