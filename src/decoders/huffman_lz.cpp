// Placeholder until the method-11 decoder lands: the expansion loop reports
// method 11 as not supported while HuffmanLzStateSize() is 0.
#include "decoders/huffman_lz.h"

namespace sfx::decoders {

uint16_t HuffmanLzStateSize() { return 0; }
void InitHuffmanLz(uint8_t*) {}
uint8_t DecodeHuffmanLz(const uint8_t*, uint16_t&, uint8_t*, uint16_t& outputCount, uint8_t*,
                        uint8_t) {
  outputCount = 0;
  return 1;
}

}  // namespace sfx::decoders
