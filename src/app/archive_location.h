// The ArchiveLocation record inside the program image: a 36-byte block in
// writable initialized data that the building tool finds by its tag and fills
// in each copy of the program.
//
//   0  16  the tag "SFX.ArchiveLoc.1" (no NUL)
//  16   4  archiveOffset, u32 little-endian (0xFFFFFFFF in an unpatched stub)
//  20  13  fallbackName, NUL-terminated 8.3 name
//  33   3  zero
#pragma once

#include "app/run_state.h"

namespace sfx::app {

// Reads both fields from memory at run time, through volatile accesses, so
// that no build-time value is folded into the code.
ArchiveLocation ReadArchiveLocation();

}  // namespace sfx::app
