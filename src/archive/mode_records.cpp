#include "archive/mode_records.h"

#include <cstring>

namespace sfx::archive {

namespace {

constexpr uint8_t RecordMarker = 0xFE;
constexpr uint16_t RecordHeaderSize = 8;

uint32_t U32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly count bytes; false on a read error or a short read.
bool ReadWhole(sys::Platform& platform, uint16_t handle, uint8_t* into, uint16_t count) {
  const sys::DosResult r = platform.ReadFile(handle, into, count);
  return r.ok && r.value == count;
}

}  // namespace

void ModeTable::Keep(uint16_t entryNumber, uint32_t mode) {
  if (entryNumber == 0 || slots_[entryNumber] != 0) return;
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
  const uint32_t start = platform.MoveFilePointer(handle, 1, 0);
  uint8_t record[RecordHeaderSize + ModeRecordLength];
  while (ReadWhole(platform, handle, record, RecordHeaderSize) && record[0] == RecordMarker &&
         record[1] != 0) {
    const uint32_t length = U32At(record + 4);
    if (record[1] == ModeRecordType && length == ModeRecordLength) {
      if (!ReadWhole(platform, handle, record + RecordHeaderSize, ModeRecordLength)) break;
      table.Keep(static_cast<uint16_t>(record[2] | (record[3] << 8)),
                 U32At(record + RecordHeaderSize));
    } else {
      platform.MoveFilePointer(handle, 1, length);
    }
  }
  platform.MoveFilePointer(handle, 0, start);
}

}  // namespace sfx::archive
