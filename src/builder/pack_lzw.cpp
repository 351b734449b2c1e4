// Placeholder until the LZW encoder lands.
#include "builder/pack.h"

namespace sfx::builder {

bool PackLzwRunLength(const uint8_t*, size_t, std::vector<uint8_t>&, unsigned) { return false; }
bool PackLzw13(const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }
void EncodeLzwStream(const uint8_t*, size_t, unsigned, std::vector<uint8_t>& out) { out.clear(); }

}  // namespace sfx::builder
