/*
 * Turns text into a terminal-safe form in a small local buffer.
 */
#include "sys/shown_text.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "sys/cp437.h"

namespace sfx::sys {

void WriteShown(int fd, const char* text) {
  uint8_t out[256];
  size_t used = 0;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text);; ++p) {
    // One character can become three UTF-8 bytes, so the buffer is emptied once fewer than three
    // are free.
    if (*p == 0 || used > sizeof out - 3) {
      const ssize_t ignored = write(fd, out, used);
      (void)ignored;
      used = 0;
      if (*p == 0) return;
    }
    if (*p < 0x20 || *p == 0x7F) {
      used += EncodeUtf8(Cp437GlyphCodePoint(*p), out + used);
    } else {
      out[used++] = *p;
    }
  }
}

}  // namespace sfx::sys
