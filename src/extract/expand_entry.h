// The expansion loop: streams one entry's packed bytes from the ArchiveHandle
// through its method's decoder into the OutputHandle, keeping a running
// CRC-16 and the progress bar, and compares the CRC at the end.
#pragma once

#include <cstdint>

#include "app/run_state.h"
#include "extract/method_table.h"

namespace sfx::extract {

inline constexpr uint16_t FlushThreshold = 500;  // flush when this much room or less is left

// REQUIRES: the current header read, the ArchiveHandle at the entry's first
// packed byte, the OutputHandle open (NoHandle in test mode: the bytes go
// nowhere), buffers and WorkArea allocated. In quiet mode no line is printed
// for an entry that expands well, and a failure line names the entry.
// Returns 1 when the file is complete and its CRC matched, 0 when it failed
// (the reason has been printed and the ExitStatus raised).
uint16_t ExpandEntry(RunState& run);

}  // namespace sfx::extract
