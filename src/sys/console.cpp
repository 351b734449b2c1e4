#include "sys/console.h"

#include "sys/cp437.h"

namespace sfx::sys {

size_t Cp437ToUtf8Console(uint8_t c, uint8_t* out) {
  switch (c) {
    case 0x00:  // only ever an echoed key
      out[0] = ' ';
      return 1;
    case 0x08:  // backspace: the progress bar backs over itself with it
    case 0x09:
    case 0x0A:
    case 0x0D:
      out[0] = c;
      return 1;
    default:
      return EncodeUtf8(Cp437GlyphCodePoint(c), out);
  }
}

void Console::PutChar(uint8_t c) {
  // Three bytes is the longest UTF-8 form of any code page 437 character.
  if (Capacity - used_ < 3) Flush();
  used_ += Cp437ToUtf8Console(c, buffer_ + used_);
}

void Console::Flush() {
  if (used_ == 0) return;
  platform_.WriteConsole(buffer_, used_);
  used_ = 0;
}

int Console::ReadKey() {
  Flush();
  return platform_.ReadKey();
}

}  // namespace sfx::sys
