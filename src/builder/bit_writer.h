// Appends bits to a byte vector, least significant bit of each byte first, as
// the packed data of methods 8 to 11 are read. The byte holding the last bits
// is in the vector at once (its unused high bits 0), so the bytes written so
// far can be looked at any time. Used by the encoders and by the tests that
// build streams by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sfx::builder {

class BitWriter {
 public:
  // The bits go behind what out holds already.
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Appends the low `count` bits of value (count 0 to 32), least significant
  // first.
  BitWriter& Put(uint32_t value, unsigned count) {
    uint64_t bits = count >= 32 ? value : value & ((uint32_t{1} << count) - 1);
    unsigned fill = static_cast<unsigned>(bitCount_ % 8);
    bitCount_ += count;
    if (fill != 0 && count != 0) {
      out_.back() = static_cast<uint8_t>(out_.back() | bits << fill);
      const unsigned took = 8 - fill;
      if (count <= took) return *this;
      bits >>= took;
      count -= took;
    }
    for (; count != 0; count = count > 8 ? count - 8 : 0) {
      out_.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
    }
    return *this;
  }

  // Ends the last byte: the next bit starts a new one.
  void Flush() { bitCount_ = (bitCount_ + 7) / 8 * 8; }

  // Bits appended so far, counting those skipped by Flush.
  size_t BitCount() const { return bitCount_; }

  // The bytes of out that are whole: all of them but a last one still being
  // filled.
  size_t Size() const { return out_.size() - (bitCount_ % 8 != 0 ? 1 : 0); }

 private:
  std::vector<uint8_t>& out_;
  size_t bitCount_ = 0;
};

}  // namespace sfx::builder
