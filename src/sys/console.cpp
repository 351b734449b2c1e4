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
  // Four bytes: a held CR and the longest UTF-8 form of any code page 437
  // character.
  if (Capacity - used_ < 4) Flush();
  if (heldCr_) {
    heldCr_ = false;
    if (c == '\n') {
      buffer_[used_++] = '\n';
      return;
    }
    buffer_[used_++] = '\r';
  }
  if (c == '\r') {
    heldCr_ = true;
    return;
  }
  used_ += Cp437ToUtf8Console(c, buffer_ + used_);
}

void Console::PutHostText(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    if (Capacity - used_ < 4) Flush();
    if (heldCr_) {
      heldCr_ = false;
      buffer_[used_++] = '\r';
    }
    if (c < 0x20 || c == 0x7F) {
      // Even the four characters the console passes as they are show as
      // glyphs here: a path is one line.
      used_ += EncodeUtf8(Cp437GlyphCodePoint(c), buffer_ + used_);
    } else {
      buffer_[used_++] = c;
    }
  }
}

void Console::Flush(bool final) {
  if (final && heldCr_) {
    heldCr_ = false;
    buffer_[used_++] = '\r';
  }
  if (used_ == 0) return;
  platform_.WriteConsole(buffer_, used_);
  used_ = 0;
}

int Console::ReadKey() {
  Flush();
  return platform_.ReadKey();
}

}  // namespace sfx::sys
