// The console: every character goes out through one buffered writer. Texts
// are code page 437; each character is turned into UTF-8 on the way out, with
// backspace, tab, line feed and carriage return passed as they are and every
// other control character shown as its code page 437 glyph, so no byte from an
// archive can drive the terminal. Line ends are LF: each CR LF pair of the
// stream, the program's own and those stored in comments, goes out as one
// LF, also when the pair is split between two writes; a lone CR or LF
// passes as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/platform.h"

namespace sfx::sys {

class Console {
 public:
  explicit Console(Platform& platform) : platform_(platform) {}
  ~Console() { Flush(true); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // One code page 437 character.
  void PutChar(uint8_t c);
  // A host path or word (UTF-8 already): its bytes as they are, but every
  // control character (0x01 to 0x1F, 0x7F) shown as its glyph.
  void PutHostText(const char* text);
  // Writes what is buffered to the platform. A CR is held back until the
  // next character shows whether it begins a CR LF pair; Flush(true) writes
  // it too.
  void Flush(bool final = false);
  // Flushes, then reads one key (-1 at end of input or on error).
  int ReadKey();

 private:
  static constexpr size_t Capacity = 4096;
  Platform& platform_;
  uint8_t buffer_[Capacity];
  size_t used_ = 0;
  bool heldCr_ = false;
};

// The UTF-8 form of code page 437 character c, as shown on the console
// (control characters as glyphs except 0x08, 0x09, 0x0A, 0x0D; NUL as space).
// Writes 1 to 3 bytes to out and returns their number.
size_t Cp437ToUtf8Console(uint8_t c, uint8_t* out);

}  // namespace sfx::sys
