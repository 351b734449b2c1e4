// Where the format reader takes its bytes from: any source that can read a
// range at a 64-bit offset (a file, a handle, memory). The reader never asks
// where the bytes come from and never prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sfx::archive {

struct ReadResult {
  bool ok;
  size_t count;    // bytes read: fewer than asked only at the end of the source
  uint16_t error;  // when !ok: the source's own error number
};

class ByteSource {
 public:
  // Reads up to count bytes at offset into buffer. A read that starts at or
  // beyond the end gives 0 bytes.
  virtual ReadResult ReadAt(uint64_t offset, uint8_t* buffer, size_t count) = 0;

 protected:
  ~ByteSource() = default;  // never deleted through this base
};

// Bytes in memory (the tests and the fuzzers read archives this way).
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ReadResult ReadAt(uint64_t offset, uint8_t* buffer, size_t count) override {
    if (offset >= size_) return {true, 0, 0};
    const size_t left = static_cast<size_t>(size_ - offset);
    const size_t n = count < left ? count : left;
    if (n != 0) std::memcpy(buffer, data_ + offset, n);
    return {true, n, 0};
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace sfx::archive
