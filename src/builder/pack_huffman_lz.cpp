// Placeholder until the method-11 encoder lands.
#include "builder/pack.h"

namespace sfx::builder {

bool PackHuffmanLz(const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }

}  // namespace sfx::builder
