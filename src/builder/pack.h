// Encoders: each packs a file's bytes into the packed data of one entry of
// its method, exactly as the extractor's decoder for that method reads it.
// A Pack function returns false when it cannot pack the data (the method is
// not available, or the data is beyond what the method can carry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sfx::builder {

// Method 3: literals, 0x90 0x00 for a literal 0x90, and runs as the literal
// followed by 0x90 and a count of up to 255.
bool PackRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The same coding, with fewer than minCopies copies after a run's literal
// (or after its last full 254) left as plain bytes. PackRunLength takes
// runs of 3 copies or more; minCopies is 3 or more.
void PackRuns(const uint8_t* data, size_t size, size_t minCopies, std::vector<uint8_t>& out);

// Method 8: the maximum code width byte, then the LZW code stream of the
// run-length coded data. maxWidth 9 to 13.
bool PackLzwRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      unsigned maxWidth = 13);

// Method 9: the LZW code stream of the data, 13-bit codes at most.
bool PackLzw13(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The bare LZW code stream (block mode of the classic compress program, no
// header), with codes of at most maxWidth bits (9 to 16).
void EncodeLzwStream(const uint8_t* data, size_t size, unsigned maxWidth,
                     std::vector<uint8_t>& out);

// Method 10: the adaptive LZW stream of the run-length coded data, with its
// end code.
bool PackAdaptiveLzw(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Method 11: the stored code tree, then the code stream with its end symbol.
bool PackHuffmanLz(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace sfx::builder
