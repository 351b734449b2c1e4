// The run driver: takes the memory the decoders and the expansion loop need,
// opens the own file twice, walks the entry headers once in silence to find
// where the extended records begin, prints the archive comment, then walks the
// entries again, printing each entry's comment and extracting it, until the
// archive ends or the ExitStatus reaches 2.
#pragma once

#include <cstdint>

#include "app/run_state.h"

namespace sfx::app {

// Extracts, tests or lists as the run's mode says, into the run's
// outputFolder. Leaves every failure reported and the ExitStatus set.
void ProcessArchive(RunState& run);

// The quiet first pass up to the end-of-archive marker: the CommentHandle
// left behind the marker, the entries' permission bits found, EntryCounter
// at 0. Returns where the extended records begin.
uint64_t FirstPass(RunState& run);

// Half (divisor 2) or nearly all (divisor 1) of the free memory, less 6000
// bytes, in multiples of 512 bytes from 1024 to 65,024. Size 0 after
// "Insufficient Memory" has been reported.
uint16_t AllocateBuffer(RunState& run, uint16_t divisor, uint8_t*& block);

// The own file's name: the path the system recorded, or the fallback name.
const char* LocateOwnFile(RunState& run);

}  // namespace sfx::app
