// An entry's packed bytes read from a byte source (a file, memory), for the
// host tools, the tests and the fuzzers. Apart from extract/expansion.h, so
// that the expansion's compilation knows no input but the ones it is given.
#pragma once

#include "archive/byte_source.h"
#include "extract/expansion.h"

namespace sfx::extract {

// A stream over a byte source from a given offset on. It does not stop at the
// entry's end: the expansion reads no more than packedSize (and the method-8
// width byte from behind an entry whose packedSize is 0, as the format's
// readers always have).
class SourceInput : public PackedInput {
 public:
  SourceInput(archive::ByteSource& source, uint64_t offset) : source_(source), at_(offset) {}
  archive::ReadResult Read(uint8_t* buffer, size_t count) override {
    const archive::ReadResult r = source_.ReadAt(at_, buffer, count);
    if (r.ok) at_ += r.count;
    return r;
  }

 private:
  archive::ByteSource& source_;
  uint64_t at_;
};

}  // namespace sfx::extract
