// Every encoder over data built from the input (method 11's slower parse too,
// on data up to 20 KB): each packing must expand back to the data through the
// extractor's own decoder. The input is a program for the data rather than
// the data itself, so that a few hundred bytes make the long, repetitive files
// that fill method 10's dictionary and reuse its slots, and that carry method
// 11's matches across its whole history: byte 0 sets the size (up to 320 KB),
// and the rest, repeated as often as needed, is a list of steps (bytes as
// they stand, a copy from earlier, a run, or bytes from a small alphabet).
#include <cstdint>
#include <cstring>
#include <vector>

#include "builder/pack.h"
#include "builder/verify.h"

namespace {

std::vector<uint8_t> Build(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out;
  const size_t target = (size_t{p[0]} + 1) * 1250;
  p += 1;
  n -= 1;
  uint32_t lcg = 12345;
  size_t i = 0;
  for (unsigned idle = 0; out.size() < target && idle < 4;) {
    const size_t before = out.size();
    for (i = 0; i < n && out.size() < target;) {
      const uint8_t op = p[i++];
      const size_t arg = op & 0x3F;
      switch (op >> 6) {
        case 0:  // bytes as they stand
          for (size_t k = 0; k <= arg && i < n; ++k) out.push_back(p[i++]);
          break;
        case 1: {  // a copy from earlier
          if (i + 2 > n || out.empty()) break;
          const size_t distance = 1 + ((size_t{p[i]} | size_t{p[i + 1]} << 8) % out.size());
          i += 2;
          const size_t length = 3 + arg * 5;
          for (size_t k = 0; k < length; ++k) out.push_back(out[out.size() - distance]);
          break;
        }
        case 2:  // a run
          if (i >= n) break;
          out.insert(out.end(), 1 + arg * 9, p[i++]);
          break;
        default: {  // bytes of a small alphabet
          const unsigned alphabet = 2 + (arg & 7) * (arg & 7);
          const size_t length = 16 << (arg >> 3 & 7);
          for (size_t k = 0; k < length; ++k) {
            lcg = lcg * 1103515245u + 12345u;
            out.push_back(static_cast<uint8_t>('a' + (lcg >> 16) % alphabet));
          }
          break;
        }
      }
    }
    idle = out.size() == before ? idle + 1 : 0;
  }
  if (out.size() > target) out.resize(target);
  return out;
}

void Check(bool packed, uint8_t method, const std::vector<uint8_t>& out,
           const std::vector<uint8_t>& data) {
  if (packed && !sfx::builder::PackedExpandsTo(method, out, data)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  const std::vector<uint8_t> data = Build(bytes, size);
  using namespace sfx::builder;
  std::vector<uint8_t> out;
  Check(PackRunLength(data.data(), data.size(), out), 3, out, data);
  Check(PackLzwRunLength(data.data(), data.size(), out), 8, out, data);
  Check(PackLzw13(data.data(), data.size(), out), 9, out, data);
  Check(PackAdaptiveLzw(data.data(), data.size(), out), 10, out, data);
  Check(PackHuffmanLz(data.data(), data.size(), out), 11, out, data);
  if (data.size() <= 20000) Check(PackHuffmanLz(data.data(), data.size(), out, nullptr, true), 11, out, data);
  return 0;
}
