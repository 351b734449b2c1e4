/*
 * Loads and stores decoder state as one plain memcpy, without allocating.
 */
#include "decoders/decode_call.h"

#include <cstring>

namespace sfx::decoders {

void CopyState(void* to, const void* from, uint16_t count) {
  std::memcpy(to, from, count);
}

}  // namespace sfx::decoders
