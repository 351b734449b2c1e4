// Extended records behind the end-of-archive marker, read one comment ahead
// through the CommentHandle:
//
//   0  marker       always 0xFE
//   1  type         0 ends the list, 1 is a comment, others are passed over
//   2  entryNumber  u16: 0 the archive, k the k-th entry (from 1)
//   4  length       u32, bytes that follow the record header
#pragma once

#include "app/run_state.h"

namespace sfx::archive {

inline constexpr uint8_t ExtRecordMarker = 0xFE;
inline constexpr uint16_t NoCommentPending = 0xFFFF;

// Reads from the CommentHandle's position on to the next comment record.
// True: a comment is pending and the handle stands at its first text byte.
// False: the list has ended (or a DOS error was reported).
bool ReadExtRecord(RunState& run);

// Advances the EntryCounter; prints the pending comment if it belongs to the
// entry whose turn it was, then reads on to the next comment record.
void ShowComment(RunState& run);

}  // namespace sfx::archive
