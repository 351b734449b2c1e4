#include "builder/pack.h"

namespace sfx::builder {

namespace {

constexpr uint8_t Marker = 0x90;

// Counts the bytes instead of keeping them.
struct Counter {
  size_t count = 0;
  void push_back(uint8_t) { ++count; }
};

// A run of byte b repeats the literal written last, so the first byte of a run
// goes out as a literal unless the last literal already is b; every further
// 254 copies cost a marker and a count. A literal 0x90 (0x90 0x00) never
// becomes the byte a run repeats, so runs of 0x90 stay pairs. The encoder never
// relies on what the decoder's last byte was before the entry began.
template <typename Out>
void CodeRuns(const uint8_t* data, size_t size, size_t minCopies, Out& out) {
  bool haveLast = false;
  uint8_t last = 0;
  size_t i = 0;
  while (i < size) {
    const uint8_t b = data[i];
    if (b == Marker) {
      out.push_back(Marker);
      out.push_back(0);
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < size && data[i + run] == b) ++run;
    if (!haveLast || last != b) {
      out.push_back(b);
      last = b;
      haveLast = true;
      ++i;
      --run;
    }
    while (run >= minCopies) {
      const size_t copies = run < 254 ? run : 254;
      out.push_back(Marker);
      out.push_back(static_cast<uint8_t>(copies + 1));
      i += copies;
      run -= copies;
    }
    for (; run > 0; --run, ++i) out.push_back(b);
  }
}

}  // namespace

bool PackRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  PackRuns(data, size, 3, out);
  return true;
}

size_t RunLengthSize(const uint8_t* data, size_t size) {
  Counter counter;
  CodeRuns(data, size, 3, counter);
  return counter.count;
}

// The loop of CodeRuns, stopping at the start of a byte or between two
// marker pairs whenever less than a pair, a literal and the longest plain
// leftover of a run may still fit; its state between calls is exactly that
// of the uninterrupted loop at those points.
size_t RunCoder::Next(uint8_t* buffer, size_t room) {
  const size_t reserve = 4 + minCopies_;
  size_t n = 0;
  while (at_ < size_ && n + reserve <= room) {
    const uint8_t b = data_[at_];
    if (b == Marker) {
      buffer[n++] = Marker;
      buffer[n++] = 0;
      ++at_;
      continue;
    }
    size_t run = 1;
    while (at_ + run < size_ && data_[at_ + run] == b) ++run;
    if (!haveLast_ || last_ != b) {
      buffer[n++] = b;
      last_ = b;
      haveLast_ = true;
      ++at_;
      --run;
    }
    while (run >= minCopies_) {
      if (n + reserve > room) return n;  // goes on with the next pair
      const size_t copies = run < 254 ? run : 254;
      buffer[n++] = Marker;
      buffer[n++] = static_cast<uint8_t>(copies + 1);
      at_ += copies;
      run -= copies;
    }
    for (; run > 0; --run, ++at_) buffer[n++] = b;
  }
  return n;
}

void PackRuns(const uint8_t* data, size_t size, size_t minCopies, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(size + size / 64 + 16);
  CodeRuns(data, size, minCopies, out);
}

}  // namespace sfx::builder
