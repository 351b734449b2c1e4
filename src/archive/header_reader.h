// Reading entry headers, with recovery from damaged ones: a header that is not
// valid is warned about, the bytes behind it are scanned one at a time for a
// 0x1A that begins a valid header, and the bytes passed over are counted.
#pragma once

#include "app/run_state.h"

namespace sfx::archive {

enum class HeaderResult { Ready, NoMoreEntries };

// Reads the header that should begin at the ArchiveHandle's position. Ready:
// the current header is valid with method 1 to 11 and the handle stands at its
// first packed byte. NoMoreEntries: the end marker, the end of the file, or a
// DOS error (reported). With quietFlag 1 neither the warning nor the count is
// printed. Leaves scanPosition one past the first byte of the header
// delivered or that ended the archive.
HeaderResult ReadEntryHeader(RunState& run);

}  // namespace sfx::archive
