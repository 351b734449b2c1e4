// Conventional memory: one arena, allocated once at start-up, handed out in
// 16-byte paragraphs. A request larger than the largest free block fails and
// tells that block's size, as DOS allocate memory does for 0xFFFF paragraphs.
#pragma once

#include <cstdint>

namespace sfx::sys {

class Arena {
 public:
  // Enough for the WorkArea and both buffers at their largest (65,024 bytes).
  static constexpr uint16_t DefaultParagraphs = 0x9000;

  explicit Arena(uint16_t paragraphs = DefaultParagraphs);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // On success block points at paragraphs * 16 bytes, 16-byte aligned. On
  // failure largest holds the largest free block in paragraphs.
  bool Allocate(uint16_t paragraphs, uint8_t*& block, uint16_t& largest);

 private:
  uint8_t* memory_;
  uint16_t total_;
  uint16_t used_ = 0;
};

}  // namespace sfx::sys
