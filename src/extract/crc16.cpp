#include "extract/crc16.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace sfx::extract {

namespace {

constexpr uint16_t Polynomial = 0xA001;

// One entry of the table by the rule: the register after byte i.
constexpr uint16_t TableEntry(unsigned i) {
  uint16_t v = static_cast<uint16_t>(i);
  for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ Polynomial) : static_cast<uint16_t>(v >> 1);
  return v;
}

// Tables for eight bytes at a time: slices[k][i] is the register after byte i
// followed by k zero bytes. Still one look-up per byte, eight independent ones
// per step, which keeps the pipeline full where the one-table loop waits on
// each previous result. Built from Crc16Table on first use rather than
// stored, which keeps 4 KB out of the stub.
uint16_t slices[8][256];
bool slicesBuilt = false;

void BuildSlices() {
  for (unsigned i = 0; i < 256; ++i) slices[0][i] = Crc16Table[i];
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      slices[k][i] = static_cast<uint16_t>((slices[k - 1][i] >> 8) ^ Crc16Table[slices[k - 1][i] & 0xFF]);
  slicesBuilt = true;
}

}  // namespace

// The table as data, as the format fixes it; a static check ties it to the
// rule, and the slicing tables above are derived from it.
const uint16_t Crc16Table[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241, 0xC601, 0x06C0, 0x0780,
    0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440, 0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1,
    0xCE81, 0x0E40, 0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841, 0xD801,
    0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40, 0x1E00, 0xDEC1, 0xDF81, 0x1F40,
    0xDD01, 0x1DC0, 0x1C80, 0xDC41, 0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680,
    0xD641, 0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040, 0xF001, 0x30C0,
    0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240, 0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501,
    0x35C0, 0x3480, 0xF441, 0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41,
    0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840, 0x2800, 0xE8C1, 0xE981,
    0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41, 0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1,
    0xEC81, 0x2C40, 0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640, 0x2200,
    0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041, 0xA001, 0x60C0, 0x6180, 0xA141,
    0x6300, 0xA3C1, 0xA281, 0x6240, 0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480,
    0xA441, 0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41, 0xAA01, 0x6AC0,
    0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840, 0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01,
    0x7BC0, 0x7A80, 0xBA41, 0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40,
    0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1, 0xB681, 0x7640, 0x7200, 0xB2C1, 0xB381,
    0x7340, 0xB101, 0x71C0, 0x7080, 0xB041, 0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0,
    0x5280, 0x9241, 0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440, 0x9C01,
    0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40, 0x5A00, 0x9AC1, 0x9B81, 0x5B40,
    0x9901, 0x59C0, 0x5880, 0x9841, 0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81,
    0x4A40, 0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41, 0x4400, 0x84C1,
    0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641, 0x8201, 0x42C0, 0x4380, 0x8341, 0x4100,
    0x81C1, 0x8081, 0x4040};

namespace {
constexpr bool TableMatchesRule() {
  // Spot checks the compiler can see; the test compares every entry.
  return TableEntry(1) == 0xC0C1 && TableEntry(255) == 0x4040 && TableEntry(128) == 0xA001;
}
static_assert(TableMatchesRule());
}  // namespace

namespace {

uint16_t UpdateBytewise(uint16_t value, const uint8_t* bytes, size_t length) {
  uint32_t v = value;
  if (length >= 8 && !slicesBuilt) BuildSlices();
  while (length >= 8) {
    v ^= static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
    v = slices[7][v & 0xFF] ^ slices[6][v >> 8] ^ slices[5][bytes[2]] ^ slices[4][bytes[3]] ^
        slices[3][bytes[4]] ^ slices[2][bytes[5]] ^ slices[1][bytes[6]] ^ slices[0][bytes[7]];
    bytes += 8;
    length -= 8;
  }
  while (length-- != 0) v = (v >> 8) ^ Crc16Table[(v ^ *bytes++) & 0xFF];
  return static_cast<uint16_t>(v);
}

#if defined(__x86_64__)

// Long ranges go through carry-less multiplication where the processor has
// it: the bytes are folded 64 at a time into four 128-bit remainders that are
// congruent, modulo the polynomial, to what they replace; the last remainder's
// 16 bytes then go through the table like message bytes. In the reflected
// order a byte's bit 0 is the highest power, and the product of two reflected
// 64-bit values comes out shifted by one, so the fold constant for x^n is the
// reflected x^(n-1) mod P.
//
// A value x of 128 bits followed by n more bits of message stands for
// x * x^n; split into its halves (x_hi first in the stream),
//   x * x^n = x_hi * x^(n+64) + x_lo * x^n  (mod P),
// and each product has at most 80 bits, so it fits the 128 bits it replaces.

constexpr uint32_t XPowerModP(unsigned n) {  // normal bit order, P = x^16 + x^15 + x^2 + 1
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  return r;
}

constexpr uint64_t Reflected64(uint32_t poly) {  // coefficient k to bit 63 - k
  uint64_t r = 0;
  for (unsigned k = 0; k < 16; ++k)
    if (poly & (1u << k)) r |= uint64_t{1} << (63 - k);
  return r;
}

constexpr uint64_t FoldConstant(unsigned n) { return Reflected64(XPowerModP(n - 1)); }

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

const __m128i By128 = _mm_set_epi64x(static_cast<long long>(FoldConstant(128)),
                                     static_cast<long long>(FoldConstant(192)));

// Folds the last whole 16-byte blocks into x, then hands x's 16 bytes and the
// bytes after them to the table.
__attribute__((target("pclmul,sse2"))) uint16_t FinishFolded(__m128i x, const uint8_t* bytes,
                                                             size_t length) {
  while (length >= 16) {
    x = _mm_xor_si128(Fold(x, By128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    bytes += 16;
    length -= 16;
  }
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return UpdateBytewise(UpdateBytewise(0, rest, 16), bytes, length);
}

// REQUIRES: length >= 64.
__attribute__((target("pclmul,sse2"))) uint16_t UpdateFolded(uint16_t value,
                                                             const uint8_t* bytes,
                                                             size_t length) {
  auto load = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  // A starting value is the same as its two bytes XORed into the first two
  // message bytes.
  __m128i x0 = _mm_xor_si128(load(bytes), _mm_cvtsi32_si128(value));
  __m128i x1 = load(bytes + 16);
  __m128i x2 = load(bytes + 32);
  __m128i x3 = load(bytes + 48);
  bytes += 64;
  length -= 64;
  const __m128i by512 = _mm_set_epi64x(static_cast<long long>(FoldConstant(512)),
                                       static_cast<long long>(FoldConstant(576)));
  while (length >= 64) {
    x0 = _mm_xor_si128(Fold(x0, by512), load(bytes));
    x1 = _mm_xor_si128(Fold(x1, by512), load(bytes + 16));
    x2 = _mm_xor_si128(Fold(x2, by512), load(bytes + 32));
    x3 = _mm_xor_si128(Fold(x3, by512), load(bytes + 48));
    bytes += 64;
    length -= 64;
  }
  const __m128i by128 = By128;
  __m128i x = _mm_xor_si128(Fold(x0, by128), x1);
  x = _mm_xor_si128(Fold(x, by128), x2);
  x = _mm_xor_si128(Fold(x, by128), x3);
  return FinishFolded(x, bytes, length);
}

// The same folding on 256-bit registers where the processor multiplies two
// 128-bit lanes at once: four registers take 128 bytes per round, each lane
// folding over 1024 bits; at the end the eight lanes, in stream order, are
// folded into one as above.
#define SFX_WIDE_TARGET __attribute__((target("avx2,vpclmulqdq,pclmul")))

SFX_WIDE_TARGET inline __m256i LoadWide(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

SFX_WIDE_TARGET inline __m256i FoldWide(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

// REQUIRES: length >= 128.
SFX_WIDE_TARGET uint16_t UpdateFoldedWide(uint16_t value, const uint8_t* bytes, size_t length) {
  const auto load = LoadWide;
  const auto fold = FoldWide;
  __m256i x0 = _mm256_xor_si256(load(bytes), _mm256_zextsi128_si256(_mm_cvtsi32_si128(value)));
  __m256i x1 = load(bytes + 32);
  __m256i x2 = load(bytes + 64);
  __m256i x3 = load(bytes + 96);
  bytes += 128;
  length -= 128;
  const __m256i by1024 = _mm256_set_epi64x(
      static_cast<long long>(FoldConstant(1024)), static_cast<long long>(FoldConstant(1088)),
      static_cast<long long>(FoldConstant(1024)), static_cast<long long>(FoldConstant(1088)));
  while (length >= 128) {
    x0 = _mm256_xor_si256(fold(x0, by1024), load(bytes));
    x1 = _mm256_xor_si256(fold(x1, by1024), load(bytes + 32));
    x2 = _mm256_xor_si256(fold(x2, by1024), load(bytes + 64));
    x3 = _mm256_xor_si256(fold(x3, by1024), load(bytes + 96));
    bytes += 128;
    length -= 128;
  }
  const __m128i by128 = By128;
  const __m256i lanes[4] = {x0, x1, x2, x3};
  __m128i x = _mm256_castsi256_si128(x0);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) x = _mm_xor_si128(Fold(x, by128), _mm256_castsi256_si128(lanes[i]));
    x = _mm_xor_si128(Fold(x, by128), _mm256_extracti128_si256(lanes[i], 1));
  }
  return FinishFolded(x, bytes, length);
}

// What the processor offers, asked once; it cannot change while the program
// runs. 0: the table only; 1: 128-bit carry-less multiply; 2: also on 256-bit
// registers.
int foldingLevel = -1;

int FoldingLevel() {
  if (foldingLevel < 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    int level = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL)) {
      level = 1;
      bool osSavesYmm = false;
      if (ecx & bit_OSXSAVE) {
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        osSavesYmm = (lo & 0x6) == 0x6;
      }
      if (osSavesYmm && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_AVX2) &&
          (ecx & bit_VPCLMULQDQ))
        level = 2;
    }
    foldingLevel = level;
  }
  return foldingLevel;
}

#endif

}  // namespace

uint16_t UpdateCrc16With(CrcWay way, uint16_t value, const uint8_t* bytes, size_t length) {
#if defined(__x86_64__)
  const int level = FoldingLevel();
  if (way == CrcWay::Wide && level >= 2 && length >= 128)
    return UpdateFoldedWide(value, bytes, length);
  if (way != CrcWay::Table && level >= 1 && length >= 64)
    return UpdateFolded(value, bytes, length);
#endif
  return UpdateBytewise(value, bytes, length);
}

uint16_t UpdateCrc16(uint16_t value, const uint8_t* bytes, size_t length) {
  if (length < 256) return UpdateBytewise(value, bytes, length);
  return UpdateCrc16With(CrcWay::Wide, value, bytes, length);
}

}  // namespace sfx::extract
