// Encoders: each packs a file's bytes into the packed data of one entry of
// its method, exactly as the extractor's decoder for that method reads it.
// A Pack function returns false when it cannot pack the data (the method is
// not available, or the data is beyond what the method can carry), or when
// its control told it to give up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sfx::builder {

// Packed sizes that a packing reached on prefixes of its data: bytes after
// every Step input bytes.
struct PackProfile {
  static constexpr size_t Step = size_t{1} << 20;
  std::vector<size_t> packedAt;  // [k]: after (k + 1) * Step input bytes
};

// What a packing may be told, and tells back, while it runs (from other
// threads). Every field is optional.
struct PackControl {
  // The input bytes handled so far, for a progress display.
  std::atomic<size_t>* done = nullptr;
  // Give up (return false) once the packed bytes exceed this many: another
  // method has already packed the data into no more.
  const std::atomic<size_t>* limit = nullptr;
  // Another method's profile of the same data, once it is known: a packing
  // that can measure itself against it gives up when it is clearly behind
  // (see pack_choice.cpp).
  const std::atomic<const PackProfile*>* rival = nullptr;
  // Filled by a packing that keeps a profile of itself (method 11).
  PackProfile* profile = nullptr;
  // Threads a packing may use for itself (method 11's slower parse); 0: one
  // per processor.
  unsigned threads = 1;

  void Done(size_t n) const {
    if (done != nullptr) done->store(n, std::memory_order_relaxed);
  }
  bool Exceeded(size_t packedSize) const {
    return limit != nullptr && packedSize > limit->load(std::memory_order_relaxed);
  }
  // True when, after `input` bytes, `packed` bytes are clearly more than the
  // rival's profile for the same prefix.
  bool Behind(size_t input, size_t packed) const;
};

// Method 3: literals, 0x90 0x00 for a literal 0x90, and runs as the literal
// followed by 0x90 and a count of up to 255.
bool PackRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// The size of PackRunLength's output, without making it.
size_t RunLengthSize(const uint8_t* data, size_t size);

// The same coding, with fewer than minCopies copies after a run's literal
// (or after its last full 254) left as plain bytes. PackRunLength takes
// runs of 3 copies or more; minCopies is 3 or more.
void PackRuns(const uint8_t* data, size_t size, size_t minCopies, std::vector<uint8_t>& out);

// PackRuns a piece at a time: the same bytes, never all of them at once.
class RunCoder {
 public:
  RunCoder(const uint8_t* data, size_t size, size_t minCopies)
      : data_(data), size_(size), minCopies_(minCopies) {}
  // Codes on into buffer (room at least 64 bytes) and returns the number of
  // bytes written, 0 at the end.
  size_t Next(uint8_t* buffer, size_t room);
  // The input bytes coded so far.
  size_t Consumed() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t minCopies_;
  size_t at_ = 0;
  bool haveLast_ = false;
  uint8_t last_ = 0;
};

// The size of method 8's or (runLength false) method 9's packing of data,
// counted without keeping it; SIZE_MAX when the control said stop.
size_t LzwPackedSize(const uint8_t* data, size_t size, bool runLength,
                     const PackControl* control = nullptr);

// Method 8: the maximum code width byte, then the LZW code stream of the
// run-length coded data. maxWidth 9 to 13.
bool PackLzwRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                      unsigned maxWidth = 13, const PackControl* control = nullptr);

// Method 9: the LZW code stream of the data, 13-bit codes at most.
bool PackLzw13(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
               const PackControl* control = nullptr);

// The bare LZW code stream (block mode of the classic compress program, no
// header), with codes of at most maxWidth bits (9 to 16). False only when
// the control told it to give up.
bool EncodeLzwStream(const uint8_t* data, size_t size, unsigned maxWidth,
                     std::vector<uint8_t>& out, const PackControl* control = nullptr);

// Method 10: the adaptive LZW stream of the run-length coded data, with its
// end code.
bool PackAdaptiveLzw(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     const PackControl* control = nullptr);

// Method 11: the stored code tree, then the code stream with its end symbol.
// With best, a slower parse that weighs every choice by its cost in bits.
bool PackHuffmanLz(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                   const PackControl* control = nullptr, bool best = false);

}  // namespace sfx::builder
