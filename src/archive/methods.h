// Compression method numbers of the archive format.
#pragma once

#include <cstdint>

namespace sfx::archive {

enum Method : uint8_t {
  MethodEnd = 0,           // end of the archive (0x1A 0x00)
  MethodStored = 2,
  MethodRunLength = 3,
  MethodLzwRunLength = 8,
  MethodLzw13 = 9,
  MethodAdaptiveLzw = 10,
  MethodHuffmanLz = 11,
};

inline constexpr uint8_t HighestMethod = 11;

// The short name that listings show beside a method's number; "" for a
// number that names no method.
constexpr const char* MethodName(uint8_t method) {
  switch (method) {
    case MethodStored:
      return "stored";
    case MethodRunLength:
      return "rle";
    case MethodLzwRunLength:
      return "lzw";
    case MethodLzw13:
      return "lzw13";
    case MethodAdaptiveLzw:
      return "alzw";
    case MethodHuffmanLz:
      return "hlz";
    default:
      return "";
  }
}

}  // namespace sfx::archive
