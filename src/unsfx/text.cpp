/*
 * Converts stored code page 437 names and comments byte by byte through one shared glyph step, and
 * formats or lowercases the other entry fields without keeping state between calls.
 */
#include "unsfx/text.h"

#include <cstdio>

#include "sys/cp437.h"

namespace sfx::unsfx {

namespace {

void AppendGlyph(std::string& out, uint8_t c) {
  uint8_t utf8[4];
  const size_t n = sys::EncodeUtf8(sys::Cp437GlyphCodePoint(c), utf8);
  out.append(reinterpret_cast<const char*>(utf8), n);
}

}  // namespace

std::string ShownName(const std::string& cp437) {
  std::string out;
  for (const char ch : cp437) AppendGlyph(out, static_cast<uint8_t>(ch));
  return out;
}

std::string ShownComment(const std::string& cp437) {
  std::string out;
  for (size_t i = 0; i < cp437.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(cp437[i]);
    // A CR with no LF after it, even as the last byte, falls through and becomes a glyph.
    if (c == '\r' && i + 1 < cp437.size() && cp437[i + 1] == '\n') continue;  // CR LF: the LF
    if (c == 0) continue;
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    AppendGlyph(out, c);
  }
  return out;
}

std::string DosStamp(uint16_t date, uint16_t time, char sep) {
  char text[32];
  // Seconds are stored halved: 29 prints as 58, an out-of-range 31 as 62. The largest year is 1980
  // + 127 = 2107, so the text stays at 19 characters.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u", 1980u + (date >> 9),
                (date >> 5) & 15u, date & 31u, sep, time >> 11, (time >> 5) & 63u,
                (time & 31u) * 2);
  return text;
}

std::string LowerCaseName(const std::string& cp437) {
  std::string out = cp437;
  for (char& c : out) {
    // Plain range test, so the locale has no say.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace sfx::unsfx
