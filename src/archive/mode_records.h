// Permission-bit records: an extended record of type 0x55 keeps one entry's
// permission bits behind the end-of-archive marker, among the comments:
//
//   0  marker       0xFE
//   1  type         0x55
//   2  entryNumber  u16: the entry it belongs to (1 = the first entry)
//   4  length       u32: 4
//   8  mode         u32: the file's st_mode & 07777
//
// Readers that do not know the type pass it over by its length, as every
// record of an unknown type is, so comments read as they always did. The
// table and the walk need none of the run's state, so that any reader of the
// format can use them.
#pragma once

#include <cstdint>

#include "sys/platform.h"

namespace sfx::archive {

inline constexpr uint8_t ModeRecordType = 0x55;
inline constexpr uint32_t ModeRecordLength = 4;
inline constexpr uint32_t NoMode = 0xFFFFFFFF;

// The permission bits by entry number, 1 to 65535. A slot holds 0 (no
// record) or HasMode with the bits, so the table costs 2 bytes an entry and
// needs no clearing when it is made: a table in static storage lies in zeroed
// data, which costs no file bytes, and only the pages of the slots written
// are ever touched. Archives made by mksfx have a record for every entry, so
// a presence bitmap beside a dense list of modes would only add to this.
class ModeTable {
 public:
  // Keeps the bits & 07777 for entryNumber unless it already has a record
  // (the first record for an entry holds). Entry 0 is not an entry: ignored.
  void Keep(uint16_t entryNumber, uint32_t mode);
  // The bits kept for entryNumber, or NoMode (also for 0 and above 65535).
  uint32_t Find(uint32_t entryNumber) const;
  // Forgets every record (clears only the slots written).
  void Clear();

 private:
  static constexpr uint16_t HasMode = 0x8000;
  uint16_t slots_[0x10000] = {};
  uint16_t highest_ = 0;  // no slot above it is in use
};

// The walk over the extended records, from wherever records stands, keeping
// the bits of every permission-bit record of length 4 in table; any other
// record is passed over by its length. It stops at the end of the list (type
// 0), at a record whose first byte is not 0xFE, and at a header or mode cut
// short or unreadable, all in silence: damage loses permission bits, never a
// comment or a word on the console. Any reader of the format can walk its
// own source this way; Records needs
//   bool Read(uint8_t* into, uint16_t count)  // true when all count bytes came
//   void Skip(uint32_t count)                  // moves on by count bytes
template <typename Records>
void WalkModeRecords(Records& records, ModeTable& table) {
  constexpr uint8_t RecordMarker = 0xFE;
  constexpr uint16_t HeaderSize = 8;
  const auto u32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  uint8_t record[HeaderSize + ModeRecordLength];
  while (records.Read(record, HeaderSize) && record[0] == RecordMarker && record[1] != 0) {
    const uint32_t length = u32(record + 4);
    if (record[1] == ModeRecordType && length == ModeRecordLength) {
      if (!records.Read(record + HeaderSize, ModeRecordLength)) return;
      table.Keep(static_cast<uint16_t>(record[2] | (record[3] << 8)), u32(record + HeaderSize));
    } else {
      records.Skip(length);
    }
  }
}

// The walk through a handle on the platform, from the handle's position. The
// handle is put back where it stood, so the reading of comments through it is
// not disturbed.
void ReadModeRecords(sys::Platform& platform, uint16_t handle, ModeTable& table);

}  // namespace sfx::archive
