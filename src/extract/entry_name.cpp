/*
 * Judges a stored name from its bytes alone, stopping at the first one refused.
 */
#include "extract/entry_name.h"

#include <cstdint>
#include <cstring>

namespace sfx::extract {

bool IsSafeEntryName(const char* name) {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    // Where char is signed, 0x80 and above would be negative and fail the 0x20 test.
    const uint8_t c = static_cast<uint8_t>(*p);
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace sfx::extract
