// One archive entry into one file: the method check, the output path, the
// overwrite question, the create, the expansion, the stored date and time, and
// deletion of a file that failed.
#pragma once

#include "app/run_state.h"
#include "extract/entry_name.h"

namespace sfx::extract {

inline constexpr uint16_t OutputPathSize = 80;

// REQUIRES: the current header read and the ArchiveHandle at its first packed
// byte. outputPrefix is empty or ends in '\' or ':'.
void ExtractEntry(RunState& run, const char* outputPrefix);

}  // namespace sfx::extract
