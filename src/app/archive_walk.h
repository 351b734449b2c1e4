// The stub's walk over the format reader (archive/reader.h): the entry
// headers and the comment records read through the run's handles, the
// reader's warnings turned into the stub's texts, and each comment printed
// when the entry it belongs to comes up.
#pragma once

#include "app/run_state.h"
#include "archive/reader.h"

namespace sfx::app {

// A byte source over one of the run's handles: each read moves the handle
// to its offset first.
class HandleSource : public archive::ByteSource {
 public:
  HandleSource(sys::Platform& platform, uint16_t handle) : platform_(platform), handle_(handle) {}
  archive::ReadResult ReadAt(uint64_t offset, uint8_t* buffer, size_t count) override;

 private:
  sys::Platform& platform_;
  uint16_t handle_;
};

// Prints the step's warnings ("Warning!  Encountered bad archive header!",
// "Skipped N bytes.") unless quiet, then reports a failed read. True when
// the step gave an item.
bool TakeStep(RunState& run, const archive::ReadStep& step, bool quiet);

// The comment records behind the end marker, read one comment ahead
// through the CommentHandle.
struct Comments {
  Comments(sys::Platform& platform, uint16_t handle, uint64_t recordsOffset)
      : source(platform, handle), records(source, recordsOffset) {}
  HandleSource source;
  archive::RecordReader records;
  archive::Record pending{};
  bool hasPending = false;  // a comment is waiting for its entry's turn
};

// Reads on to the next comment record; records of other types are passed
// over in silence. The list's warnings are printed even in quiet runs.
void ReadNextComment(RunState& run, Comments& comments);

// Advances the EntryCounter; prints the pending comment if it belongs to the
// entry whose turn it was, then reads on to the next comment record.
void ShowComment(RunState& run, Comments& comments);

}  // namespace sfx::app
