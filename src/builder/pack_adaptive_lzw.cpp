// Placeholder until the method-10 encoder lands.
#include "builder/pack.h"

namespace sfx::builder {

bool PackAdaptiveLzw(const uint8_t*, size_t, std::vector<uint8_t>&) { return false; }

}  // namespace sfx::builder
