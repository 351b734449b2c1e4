#include "sys/cp437.h"

namespace sfx::sys {

namespace {

// 0x00 to 0x1F and 0x7F as a DOS screen draws them (0x00 stays U+0000; the
// console shows it as a space).
constexpr uint16_t ControlGlyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr uint16_t DeleteGlyph = 0x2302;

// 0x80 to 0xFF as in Unicode's mapping of code page 437.
constexpr uint16_t HighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Each code point of the upper half occurs once in it, so the way back is a
// linear search; names and arguments are short and this is never hot.
int HighHalfIndex(uint32_t cp) {
  for (int i = 0; i < 128; ++i)
    if (HighHalf[i] == cp) return i;
  return -1;
}

// Decodes one UTF-8 sequence at s. Returns its length (1 to 4) and the code
// point, or 0 for an invalid sequence: a stray continuation byte, a cut-off
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
size_t DecodeUtf8(const uint8_t* s, uint32_t& cp) {
  uint8_t b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t length;
  uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A NUL ends the string, and it is not a continuation byte, so this loop
  // never reads past the terminator.
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

uint16_t Cp437GlyphCodePoint(uint8_t c) {
  if (c < 0x20) return ControlGlyphs[c];
  if (c == 0x7F) return DeleteGlyph;
  if (c < 0x80) return c;
  return HighHalf[c - 0x80];
}

size_t EncodeUtf8(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | ((cp >> 12) & 0x0F));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 3;
}

int UnicodeToCp437(uint32_t cp) {
  if (cp >= 0x20 && cp <= 0x7E) return static_cast<int>(cp);
  int i = HighHalfIndex(cp);
  return i < 0 ? -1 : 0x80 + i;
}

bool NameToHost(const char* name, char* host, size_t capacity) {
  if (capacity == 0) return false;
  size_t used = 0;
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
    uint8_t bytes[3];
    size_t n;
    if (*p < 0x80) {
      bytes[0] = *p;
      n = 1;
    } else {
      n = EncodeUtf8(HighHalf[*p - 0x80], bytes);
    }
    if (used + n >= capacity) return false;  // no room left for the NUL
    for (size_t i = 0; i < n; ++i) host[used++] = static_cast<char>(bytes[i]);
  }
  host[used] = '\0';
  return true;
}

bool HostNameToDos(const char* host, char* dosName, size_t capacity) {
  if (capacity == 0) return false;
  size_t used = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(host);
  while (*p != 0) {
    uint32_t cp;
    size_t n = DecodeUtf8(p, cp);
    if (n == 0) return false;
    p += n;
    int c;
    if (cp == '/') {
      c = '\\';
    } else if (cp == '\\') {
      // In DOS form '\' separates directory words, so a host name holding
      // one would come back as a different path: it has no DOS form.
      return false;
    } else {
      c = UnicodeToCp437(cp);  // controls and characters the code page lacks: -1
      if (c < 0) return false;
    }
    if (used + 1 >= capacity) return false;
    dosName[used++] = static_cast<char>(c);
  }
  dosName[used] = '\0';
  return true;
}

}  // namespace sfx::sys
