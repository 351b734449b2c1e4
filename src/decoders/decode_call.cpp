#include "decoders/decode_call.h"

#include <cstring>

namespace sfx::decoders {

void CopyState(void* to, const void* from, uint16_t count) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (count & 1) {
    *d++ = *s++;
    --count;
  }
  std::memcpy(d, s, count);
}

}  // namespace sfx::decoders
