// Finding the archive in a file of this format: behind an MS-DOS executable
// (where its page fields say the image ends), behind this project's stub
// (where its location record says), or at the start of a bare archive.
#pragma once

#include <cstdint>

#include "archive/byte_source.h"

namespace sfx::unsfx {

enum class Layout : uint8_t {
  DosSfx,   // "MZ": the archive where the executable's page fields end
  Sfx,      // this project's stub: the archive at its location record's offset
  Archive,  // a bare archive: a sound entry header (or the end marker) at 0
  None,     // none of these
};

struct Located {
  Layout layout = Layout::None;
  uint64_t archiveOffset = 0;
  bool readFailed = false;  // the source failed (error holds its number)
  uint16_t error = 0;
};

// The name used in listings: "dos-sfx", "sfx", "archive" (or "none").
const char* LayoutName(Layout layout);

// Where an MS-DOS executable ends by its page fields: pages x 512, less
// 512 - the bytes of the last page when those are not 0 (17 pages with 409
// bytes in the last make 8601). header holds at least the first 6 bytes.
uint64_t DosImageLength(const uint8_t* header);

// Looks at the file's start and, failing that, for the stub's location
// record (its tag, a 13-byte fallback name with its NUL, and the three zero
// bytes behind it, as the stub holds it; an unpatched stub's offset
// 0xFFFFFFFF is no archive). Where the archive's first header is not sound
// is for the reader's recovery to find out.
Located LocateArchive(archive::ByteSource& source);

}  // namespace sfx::unsfx
