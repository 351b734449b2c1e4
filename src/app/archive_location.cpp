#include "app/archive_location.h"

namespace sfx::app {

namespace {

// The tag occurs once in the program file: here, and nowhere else (no other
// code spells it out).
__attribute__((used)) volatile unsigned char archiveLocationRecord[36] = {
    'S', 'F', 'X', '.', 'A', 'r', 'c', 'h', 'i', 'v', 'e', 'L', 'o', 'c', '.', '1',
    0xFF, 0xFF, 0xFF, 0xFF,
    'S', 'F', 'X', '.', 'E', 'X', 'E', 0, 0, 0, 0, 0, 0,
    0, 0, 0};

}  // namespace

ArchiveLocation ReadArchiveLocation() {
  ArchiveLocation where;
  where.archiveOffset = static_cast<uint32_t>(archiveLocationRecord[16]) |
                        (static_cast<uint32_t>(archiveLocationRecord[17]) << 8) |
                        (static_cast<uint32_t>(archiveLocationRecord[18]) << 16) |
                        (static_cast<uint32_t>(archiveLocationRecord[19]) << 24);
  for (int i = 0; i < 13; ++i) where.fallbackName[i] = static_cast<char>(archiveLocationRecord[20 + i]);
  where.fallbackName[12] = '\0';
  return where;
}

}  // namespace sfx::app
