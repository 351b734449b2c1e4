// One entry's expansion in the stub's run: its "Expanding" line and progress
// bar around the expansion (extract/expansion.h), which reads the entry's
// packed bytes from the ArchiveHandle and writes them to the OutputHandle,
// and the outcome turned into the stub's texts.
#pragma once

#include <cstdint>

#include "app/run_state.h"

namespace sfx::app {

// REQUIRES: the current header read, the ArchiveHandle at the entry's first
// packed byte, the OutputHandle open (NoHandle in test mode: the bytes go
// nowhere), buffers and WorkArea allocated. In quiet mode no line is printed
// for an entry that expands well, and a failure line names the entry.
// Returns 1 when the file is complete and its CRC matched, 0 when it failed
// (the reason has been printed and the ExitStatus raised).
uint16_t ExpandEntry(RunState& run);

}  // namespace sfx::app
