#include "builder/pack.h"

namespace sfx::builder {

namespace {
constexpr uint8_t Marker = 0x90;
}

// A run of byte b repeats the literal written last, so the first byte of a run
// goes out as a literal unless the last literal already is b; every further
// 254 copies cost a marker and a count. A literal 0x90 (0x90 0x00) never
// becomes the byte a run repeats, so runs of 0x90 stay pairs. The encoder never
// relies on what the decoder's last byte was before the entry began.
bool PackRunLength(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  PackRuns(data, size, 3, out);
  return true;
}

void PackRuns(const uint8_t* data, size_t size, size_t minCopies, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(size + size / 64 + 16);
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

}  // namespace sfx::builder
