/*
 * Keeps permission bits in a table indexed directly by entry number, and fills it by walking the
 * extended records through a platform handle.
 */
#include "archive/mode_records.h"

#include <cstring>

namespace sfx::archive {

namespace {

// The records as the platform reads them through one handle.
struct HandleRecords {
  sys::Platform& platform;
  uint16_t handle;

  bool Read(uint8_t* into, uint16_t count) {
    const sys::DosResult r = platform.ReadFile(handle, into, count);
    return r.ok && r.value == count;
  }
  void Skip(uint32_t count) { platform.MoveFilePointer(handle, 1, count); }
};

}  // namespace

void ModeTable::Keep(uint16_t entryNumber, uint32_t mode) {
  if (entryNumber == 0 || slots_[entryNumber] != 0) return;
  // HasMode is bit 15, above the twelve permission bits, so a recorded mode of 0 becomes 0x8000
  // and differs from an empty slot.
  slots_[entryNumber] = static_cast<uint16_t>(HasMode | (mode & 07777));
  if (entryNumber > highest_) highest_ = entryNumber;
}

uint32_t ModeTable::Find(uint32_t entryNumber) const {
  if (entryNumber == 0 || entryNumber > 0xFFFF) return NoMode;
  const uint16_t slot = slots_[entryNumber];
  return slot == 0 ? NoMode : slot & 07777u;
}

void ModeTable::Clear() {
  std::memset(slots_, 0, (size_t{highest_} + 1) * sizeof slots_[0]);
  highest_ = 0;
}

void ReadModeRecords(sys::Platform& platform, uint16_t handle, ModeTable& table) {
  // Moving by 0 from the current position only asks where the handle stands.
  const auto start = platform.MoveFilePointer(handle, 1, 0);
  HandleRecords records{platform, handle};
  WalkModeRecords(records, table);
  platform.MoveFilePointer(handle, 0, start);
}

}  // namespace sfx::archive
