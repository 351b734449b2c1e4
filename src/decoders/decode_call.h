// The call contract every decoder follows.
//
// A decoder is handed whatever compressed bytes the expansion loop has and as
// much output room as it can spare; it consumes what it can, writes what fits,
// keeps its place in its state and says whether the entry is finished:
//
//   complete = DecodeXxx(input, inputCount, output, outputCount, state, lastInput)
//
//   input        first unconsumed compressed byte (unchanged)
//   inputCount   in: bytes available from input; out: bytes consumed
//   output       where the decoder writes (unchanged)
//   outputCount  in: room; out: bytes produced
//   state        the WorkArea, holding the decoder's state record at its first byte
//   lastInput    1 = no compressed bytes follow those offered
//   result       1 = the entry's output is complete, 0 = call again
//
// REQUIRES of the caller:
//   - the same decoder and state serve all calls of one entry, and the entry's
//     set-up ran before the first call;
//   - room is at least 1 byte (the expansion loop offers 501 to 65,024);
//   - inputCount is 0 only when lastInput is 1;
//   - after a call that returned 0 with input left over, the next call offers
//     exactly the unconsumed rest, the same bytes at the same addresses; only
//     after a call that consumed everything may fresh bytes be offered;
//   - once lastInput is 1 it stays 1 for the rest of the entry.
// PROMISES of every decoder:
//   - writes at most the room offered, consumes input in order, never offers
//     anything back; a return of 0 has consumed input, produced output or both;
//   - with lastInput 1, once all input is consumed and all output written,
//     returns 1; damaged data gives wrong bytes or an early end, never an
//     access outside the state, the input or the room.
// Decoders do no I/O and never allocate.
#pragma once

#include <cstdint>

namespace sfx::decoders {

// Size of the WorkArea: the state of the method-10 decoder, the largest one.
inline constexpr uint16_t WorkAreaSize = 40214;

// The marker byte of the run-length coding that methods 3, 8 and 10 share.
inline constexpr uint8_t RunMarker = 0x90;

// Copies count bytes between blocks that do not overlap. Used to load a
// decoder's leading scalar fields into a working copy and to store them back.
void CopyState(void* to, const void* from, uint16_t count);

}  // namespace sfx::decoders
