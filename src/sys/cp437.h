// Code page 437 and its Unicode mapping (0x80 to 0xFF as in Unicode's table
// of the code page; 0x01 to 0x1F and 0x7F as the glyphs a DOS screen shows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sfx::sys {

// The Unicode code point of code page 437 character c, glyph form: 0x00 is
// U+0000, 0x01 to 0x1F and 0x7F their glyphs (U+263A ... U+25BC, U+2302).
uint16_t Cp437GlyphCodePoint(uint8_t c);

// Writes the UTF-8 form of code point cp (below 0x10000) to out; returns 1 to 3.
size_t EncodeUtf8(uint32_t cp, uint8_t* out);

// The code page 437 byte for a Unicode code point among the printable ones
// (0x20 to 0x7E as ASCII, 0x80 to 0xFF by the code page); -1 if it has none.
int UnicodeToCp437(uint32_t cp);

// Host form of a stored name: code page 437 to UTF-8 (bytes 0x80 to 0xFF by
// the code page, others as they are). Returns false if the result does not
// fit in capacity bytes with its NUL.
bool NameToHost(const char* name, char* host, size_t capacity);

// DOS form of a host (UTF-8) path: '/' to '\', characters to code page 437.
// Returns false for invalid UTF-8, a character code page 437 lacks, a control
// character, or a result that does not fit in capacity bytes with its NUL.
bool HostNameToDos(const char* host, char* dosName, size_t capacity);

}  // namespace sfx::sys
