// How unsfx shows what an archive holds: names and comments turned from code
// page 437 into UTF-8 and dates as stored.
#pragma once

#include <cstdint>
#include <string>

namespace sfx::unsfx {

// A stored name in UTF-8, every control character shown as its code page 437
// glyph (so a name can never move the cursor or drive the terminal).
std::string ShownName(const std::string& cp437);

// A comment in UTF-8 with LF line ends: CR LF becomes LF, LF and tab stay,
// NUL bytes are dropped, every other control character is shown as its glyph.
std::string ShownComment(const std::string& cp437);

// The stored DOS date and time as YYYY-MM-DDTHH:MM:SS (sep 'T') or with a
// blank between (sep ' '), field by field as stored, not checked.
std::string DosStamp(uint16_t date, uint16_t time, char sep);

// The name as it goes on disk with -L: A to Z lowered, other bytes as stored.
std::string LowerCaseName(const std::string& cp437);

}  // namespace sfx::unsfx
