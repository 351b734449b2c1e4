// The entry header: 29 bytes in front of every entry's packed data.
//
//   0  marker        always 0x1A
//   1  method        0 ends the archive; 1 to 11 valid; 12 and up invalid
//   2  name          13 bytes, an 8.3 name NUL-terminated within the field
//  15  packedSize    u32, packed bytes that follow the header
//  19  date, time    u16 each, DOS directory format, handed on unchanged
//  23  crc           u16, CRC-16 of the expanded bytes
//  25  expandedSize  u32
#pragma once

#include <cstdint>

namespace sfx::archive {

inline constexpr uint8_t HeaderMarker = 0x1A;
inline constexpr uint16_t HeaderSize = 29;

struct EntryHeader {
  uint8_t raw[HeaderSize];  // as read from the file

  // Fields, decoded from raw by DecodeHeader.
  uint8_t marker;
  uint8_t method;
  char name[14];  // the stored name with a NUL behind; a name field without
                  // a NUL keeps all 13 bytes
  uint32_t packedSize;
  uint16_t date;
  uint16_t time;
  uint16_t crc;
  uint32_t expandedSize;
};

// The reset pattern: marker 0x00, method 0xFF, the 27 bytes from name to the
// end of expandedSize 0xFF; so bytes a short read leaves unfilled hold 0xFF.
void ResetHeader(EntryHeader& header);

// Fills the fields from raw.
void DecodeHeader(EntryHeader& header);

// Marker 0x1A; method at most 11; method 0 is valid whatever follows; else
// packedSize below 2^31 and the upper half of expandedSize at most 0x01CA.
bool ValidateHeader(const EntryHeader& header);

}  // namespace sfx::archive
