#include "sys/arena.h"

#include <sys/mman.h>

namespace sfx::sys {

// An anonymous mapping: page-aligned (so every paragraph is 16-byte aligned)
// and zero pages that cost nothing until touched. If the mapping cannot be
// made the arena is empty and every request fails with a largest block of 0,
// which the caller reports as a memory shortage.
Arena::Arena(uint16_t paragraphs) : memory_(nullptr), total_(0) {
  if (paragraphs == 0) return;
  void* p = mmap(nullptr, static_cast<size_t>(paragraphs) * 16, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  memory_ = static_cast<uint8_t*>(p);
  total_ = paragraphs;
}

Arena::~Arena() {
  if (memory_ != nullptr) munmap(memory_, static_cast<size_t>(total_) * 16);
}

bool Arena::Allocate(uint16_t paragraphs, uint8_t*& block, uint16_t& largest) {
  uint16_t free = static_cast<uint16_t>(total_ - used_);
  if (paragraphs > free || memory_ == nullptr) {
    largest = free;
    return false;
  }
  block = memory_ + static_cast<size_t>(used_) * 16;
  used_ = static_cast<uint16_t>(used_ + paragraphs);
  return true;
}

}  // namespace sfx::sys
