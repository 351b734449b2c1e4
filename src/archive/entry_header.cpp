/*
 * Turns the 29 raw header bytes into fields and judges them; callers reset, fill raw, decode and
 * then validate, because validation looks only at the decoded fields.
 */
#include "archive/entry_header.h"

#include <cstring>

#include "archive/methods.h"

namespace sfx::archive {

namespace {
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

void ResetHeader(EntryHeader& header) {
  header.raw[0] = 0x00;
  std::memset(header.raw + 1, 0xFF, HeaderSize - 1);
  // Decoding here too keeps the fields in step with raw before anything has been read.
  DecodeHeader(header);
}

void DecodeHeader(EntryHeader& header) {
  const uint8_t* r = header.raw;
  header.marker = r[0];
  header.method = r[1];
  std::memcpy(header.name, r + 2, 13);
  header.name[13] = '\0';
  header.packedSize = Le32(r + 15);
  header.date = Le16(r + 19);
  header.time = Le16(r + 21);
  header.crc = Le16(r + 23);
  header.expandedSize = Le32(r + 25);
}

bool ValidateHeader(const EntryHeader& header) {
  if (header.marker != HeaderMarker) return false;
  if (header.method > HighestMethod) return false;
  if (header.method == MethodEnd) return true;
  if (header.packedSize & 0x80000000u) return false;
  // The lower half is free, so the largest size accepted is 0x01CAFFFF, 30,081,023 bytes.
  if ((header.expandedSize >> 16) > 0x01CA) return false;
  return true;
}

}  // namespace sfx::archive
