// Checks packed data by expanding it with the extractor's own decoder, the
// way the expansion loop drives it, so that the builder never writes an entry
// that the extractor would not give back byte for byte.
#pragma once

#include <cstdint>
#include <vector>

namespace sfx::builder {

// True when packed, as the data of an entry of the method, expands to data.
bool PackedExpandsTo(uint8_t method, const std::vector<uint8_t>& packed,
                     const std::vector<uint8_t>& data);

}  // namespace sfx::builder
