// Drives a decoder the way the expansion loop does, over any split of the
// input into chunks and any sequence of rooms, keeping the caller's side of
// the decoder contract exactly: after a return of 0 with input left the next
// call gets the unconsumed rest at the same addresses; a fresh chunk is read
// only once the previous one is consumed; lastInput is 1 from the call that
// offers the last chunk on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "decoders/decode_call.h"
#include "decoders/lzw.h"

namespace sfx::testing {

// A WorkArea as the driver allocates it: WorkAreaSize bytes, 8-byte aligned,
// on the heap (so that a test may keep several), filled with a byte that
// stands in for whatever an earlier entry of another method left there: no
// decoder may depend on it having been cleared.
class WorkArea {
 public:
  explicit WorkArea(uint8_t fill = 0xA5) : words_(new uint64_t[Words]), fill_(fill) {
    std::memset(words_.get(), fill, Words * 8);
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.get()); }
  // The table the LZW decoder may keep beside its state (LzwHeldTableBytes),
  // made on first use and filled like the WorkArea.
  uint8_t* lzwHeld() {
    if (!held_) {
      held_.reset(new uint64_t[HeldWords]);
      std::memset(held_.get(), fill_, HeldWords * 8);
    }
    return reinterpret_cast<uint8_t*>(held_.get());
  }
  // The state record of a decoder at the start of the WorkArea.
  template <typename State>
  State& state() {
    static_assert(sizeof(State) <= decoders::WorkAreaSize);
    return *reinterpret_cast<State*>(bytes());
  }

 private:
  static constexpr size_t Words = (decoders::WorkAreaSize + 7) / 8;
  static constexpr size_t HeldWords = decoders::LzwHeldTableBytes / 8;
  std::unique_ptr<uint64_t[]> words_;
  std::unique_ptr<uint64_t[]> held_;
  uint8_t fill_;
};

using DecodeFn = std::function<uint8_t(const uint8_t* input, uint16_t& inputCount,
                                       uint8_t* output, uint16_t& outputCount,
                                       uint8_t lastInput)>;

struct DriveResult {
  std::vector<uint8_t> output;
  bool completed = false;   // a call returned 1
  bool stalled = false;     // a call returned 0 without consuming or producing
  bool capped = false;      // output cap or call cap reached
  size_t calls = 0;
};

struct DrivePlan {
  std::vector<size_t> chunks;     // chunk sizes, cycled; empty: all input at once
  std::vector<uint16_t> rooms;    // rooms, cycled; empty: 4096
  size_t outputCap = 64u << 20;   // stop after this much output
  size_t callCap = 50'000'000;
};

// Bytes checked behind the room after every call: a decoder may store whole
// words up to the end of its room but never past it.
inline constexpr size_t GuardBytes = 64;
inline constexpr uint8_t GuardByte = 0xC3;

// A write past the room is a fault in the decoder under test whatever the
// test checks afterwards, so it stops the test (or the fuzz run) at once.
[[noreturn]] inline void WrotePastTheRoom(size_t call, unsigned room, size_t at) {
  std::fprintf(stderr, "decoder call %zu wrote %zu bytes past its room of %u\n", call, at + 1,
               room);
  std::abort();
}

inline DriveResult Drive(const DecodeFn& decode, const std::vector<uint8_t>& data,
                         const DrivePlan& plan = {}) {
  DriveResult r;
  // Each chunk lies at the very end of an allocation of its own, so that a
  // read past inputCount (or of a chunk already replaced) is caught by
  // AddressSanitizer.
  std::unique_ptr<uint8_t[]> buffer;
  std::vector<uint8_t> room(65536 + GuardBytes);
  size_t offset = 0;      // next byte of data to read into the buffer
  size_t chunkIndex = 0;
  size_t roomIndex = 0;
  bool last = false;
  uint16_t left = 0;      // unconsumed bytes of the current chunk
  uint16_t pos = 0;
  for (;;) {
    if (left == 0 && !last) {  // a fresh chunk, read over the old one
      size_t want = plan.chunks.empty() ? data.size() - offset
                                        : plan.chunks[chunkIndex++ % plan.chunks.size()];
      want = std::min(want, std::min<size_t>(data.size() - offset, 65535));
      if (want == 0 && offset < data.size()) want = 1;
      buffer.reset();
      buffer.reset(new uint8_t[want]);
      if (want != 0) std::memcpy(buffer.get(), data.data() + offset, want);
      offset += want;
      left = static_cast<uint16_t>(want);
      pos = 0;
      last = offset >= data.size();
    }
    uint16_t inCount = left;
    uint16_t outCount = plan.rooms.empty() ? 4096 : plan.rooms[roomIndex++ % plan.rooms.size()];
    if (outCount == 0) outCount = 1;
    const uint16_t roomSize = outCount;
    std::memset(room.data() + roomSize, GuardByte, GuardBytes);
    const uint8_t done = decode(buffer.get() + pos, inCount, room.data(), outCount,
                                last ? 1 : 0);
    ++r.calls;
    for (size_t i = GuardBytes; i-- > 0;) {
      if (room[roomSize + i] != GuardByte) WrotePastTheRoom(r.calls, roomSize, i);
    }
    r.output.insert(r.output.end(), room.data(), room.data() + outCount);
    if (done) {
      r.completed = true;
      return r;
    }
    if (inCount == 0 && outCount == 0) {
      r.stalled = true;
      return r;
    }
    if (inCount > left) {  // a decoder claiming more than it was offered
      r.stalled = true;
      return r;
    }
    pos += inCount;
    left -= inCount;
    if (r.output.size() >= plan.outputCap || r.calls >= plan.callCap) {
      r.capped = true;
      return r;
    }
  }
}

// All input at once (in chunks of at most 65535 bytes) with 4096 bytes of room.
inline DriveResult DriveWhole(const DecodeFn& decode, const std::vector<uint8_t>& data) {
  return Drive(decode, data, DrivePlan{});
}

// decode as a step over the start of a longer stream: the decoder is told
// each time that more follows, and the drive stops once all of the start is
// consumed (the step then counts as complete, with nothing made).
inline DecodeFn StartOfStream(DecodeFn decode) {
  return [decode](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                  uint8_t) -> uint8_t {
    if (inCount == 0) {
      outCount = 0;
      return 1;
    }
    return decode(in, inCount, out, outCount, 0);
  };
}

// Text of at least minSize bytes, the same on every run: the letters of a
// short sentence, with a run of 3 to 22 copies of one byte now and then. It
// fills an LZW dictionary at a steady pace.
inline std::vector<uint8_t> FillerText(size_t minSize) {
  std::vector<uint8_t> text;
  uint32_t x = 1;
  while (text.size() < minSize) {
    x = x * 1103515245u + 12345u;
    const unsigned pick = (x >> 16) % 40;
    if (pick == 0) {
      text.insert(text.end(), 3 + (x >> 24) % 20, static_cast<uint8_t>(x >> 8));  // runs
    } else {
      text.push_back(static_cast<uint8_t>("the quick brown fox jumps over a lazy dog\n"[pick]));
    }
  }
  return text;
}

}  // namespace sfx::testing
