// One archive entry into one file: the method check, the output path, the
// overwrite question, the create, the expansion, the stored date and time, and
// deletion of a file that failed.
#pragma once

#include "app/run_state.h"

namespace sfx::extract {

inline constexpr uint16_t OutputPathSize = 80;

// REQUIRES: the current header read and the ArchiveHandle at its first packed
// byte, and run.entryMode the entry's permission bits or NoMode. outputPrefix
// is empty or ends in '\' or ':'.
void ExtractEntry(RunState& run, const char* outputPrefix);

// Names that would leave the output directory or that no DOS disk can hold
// are never created: a name holding '/', '\' or ':', "." or "..", the empty
// name, or one holding a control character (0x01 to 0x1F, 0x7F).
bool IsSafeEntryName(const char* name);

}  // namespace sfx::extract
