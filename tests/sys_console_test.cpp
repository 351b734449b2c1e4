// The console's code page 437 to UTF-8 translation, its buffering, and the
// code page 437 name conversions of the file layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_platform.h"
#include "sys/console.h"
#include "sys/cp437.h"

namespace {

using sfx::sys::Console;
using sfx::testing::ScriptedPlatform;

// Splits a UTF-8 string into its characters (the strings here are valid).
std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// An independent statement of what a DOS screen shows for each of the 256
// characters: the glyphs of 0x01 to 0x1F and 0x7F, and 0x80 to 0xFF as
// Python's cp437 codec decodes them.
std::vector<std::string> GlyphTable() {
  std::vector<std::string> t(256);
  const auto controls = Characters("☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼");
  EXPECT_EQ(controls.size(), 31u);
  for (int c = 1; c < 0x20; ++c) t[c] = controls[c - 1];
  for (int c = 0x20; c < 0x7F; ++c) t[c] = std::string(1, static_cast<char>(c));
  t[0x7F] = "⌂";
  const auto high = Characters(
      "ÇüéâäàåçêëèïîìÄÅ"    // 0x80
      "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"    // 0x90
      "áíóúñÑªº¿⌐¬½¼¡«»"    // 0xA0
      "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"    // 0xB0
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧"    // 0xC0
      "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"    // 0xD0
      "αßΓπΣσµτΦΘΩδ∞φε∩"    // 0xE0
      "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0");  // 0xF0
  EXPECT_EQ(high.size(), 128u);
  for (int c = 0x80; c < 0x100; ++c) t[c] = high[c - 0x80];
  return t;
}

// What the console writes: the glyphs, except that backspace, tab, line feed
// and carriage return pass as they are and NUL shows as a space.
std::vector<std::string> ConsoleTable() {
  auto t = GlyphTable();
  t[0x00] = " ";
  for (int c : {0x08, 0x09, 0x0A, 0x0D}) t[c] = std::string(1, static_cast<char>(c));
  return t;
}

std::string ToUtf8(uint32_t cp) {
  uint8_t b[3];
  size_t n = sfx::sys::EncodeUtf8(cp, b);
  return std::string(reinterpret_cast<char*>(b), n);
}

TEST(ConsoleTranslation, EveryCharacterMatchesTheCodePageTable) {
  const auto expected = ConsoleTable();
  for (int c = 0; c < 256; ++c) {
    uint8_t out[4] = {};
    size_t n = sfx::sys::Cp437ToUtf8Console(static_cast<uint8_t>(c), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), expected[c]) << "character 0x" << std::hex << c;
  }
}

TEST(ConsoleTranslation, GlyphCodePointsMatchTheTable) {
  const auto glyphs = GlyphTable();
  EXPECT_EQ(sfx::sys::Cp437GlyphCodePoint(0), 0);
  for (int c = 1; c < 256; ++c)
    EXPECT_EQ(ToUtf8(sfx::sys::Cp437GlyphCodePoint(static_cast<uint8_t>(c))), glyphs[c])
        << "character 0x" << std::hex << c;
  // The ones named in the platform notes.
  EXPECT_EQ(sfx::sys::Cp437GlyphCodePoint(0xB0), 0x2591);
  EXPECT_EQ(sfx::sys::Cp437GlyphCodePoint(0xDB), 0x2588);
  EXPECT_EQ(sfx::sys::Cp437GlyphCodePoint(0xE1), 0x00DF);
  EXPECT_EQ(sfx::sys::Cp437GlyphCodePoint(0x1B), 0x2190);
}

TEST(ConsoleTranslation, NoControlByteReachesTheTerminalExceptTheFourPassedOnes) {
  // An archive comment full of escape sequences must come out inert.
  for (int c = 0; c < 256; ++c) {
    uint8_t out[4];
    size_t n = sfx::sys::Cp437ToUtf8Console(static_cast<uint8_t>(c), out);
    for (size_t i = 0; i < n; ++i) {
      bool control = out[i] < 0x20 || out[i] == 0x7F;
      bool passed = out[i] == 0x08 || out[i] == 0x09 || out[i] == 0x0A || out[i] == 0x0D;
      EXPECT_TRUE(!control || passed) << "character 0x" << std::hex << c;
    }
  }
}

TEST(Utf8Encoding, LengthBoundaries) {
  struct Case {
    uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x00, std::string(1, '\0')}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},          {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUtf8(c.cp), c.bytes) << c.cp;
}

TEST(ConsoleBuffer, WritesNothingUntilFlushedThenOneCall) {
  ScriptedPlatform p;
  Console console(p);
  for (char c : std::string("Expanding A.TXT \xB0\xB0")) console.PutChar(static_cast<uint8_t>(c));
  EXPECT_EQ(p.consoleWrites, 0u);
  console.Flush();
  EXPECT_EQ(p.consoleWrites, 1u);
  EXPECT_EQ(p.console(), "Expanding A.TXT ░░");
  console.Flush();  // nothing left: no empty write
  EXPECT_EQ(p.consoleWrites, 1u);
}

TEST(ConsoleBuffer, LongOutputOfWideCharactersArrivesWhole) {
  // 3000 three-byte characters overflow the buffer twice; nothing may be
  // lost or cut at the seams.
  ScriptedPlatform p;
  std::string expected;
  {
    Console console(p);
    for (int i = 0; i < 3000; ++i) {
      uint8_t c = i % 2 ? 0xDB : 'x';
      console.PutChar(c);
      expected += i % 2 ? "█" : "x";
    }
    EXPECT_GE(p.consoleWrites, 1u);
  }  // the destructor flushes the rest
  EXPECT_EQ(p.console(), expected);
  EXPECT_GE(p.consoleWrites, 2u);
}

TEST(ConsoleLineEnds, EachCrLfPairBecomesOneLfAlsoAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;  // flushed one after another
    std::string shown;
  };
  const Case cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"a\r", "\nb"}, "a\nb"},            // the pair split between two writes
      {{"a\r", "", "\n"}, "a\n"},          // ... with an empty write between
      {{"a\rb\nc"}, "a\rb\nc"},            // a lone CR and a lone LF pass
      {{"\r\r\n"}, "\r\n"},
      {{"\n\r"}, "\n\r"},                  // a CR at the very end still goes out
      {{"a\r", "\x1B"}, "a\r\u2190"},
  };
  for (const Case& c : cases) {
    ScriptedPlatform p;
    {
      Console console(p);
      for (const std::string& w : c.writes) {
        for (char ch : w) console.PutChar(static_cast<uint8_t>(ch));
        console.Flush();
      }
    }
    EXPECT_EQ(p.console(), c.shown) << c.writes[0];
  }
}

TEST(ConsoleLineEnds, AHostPathShowsEveryControlAsAGlyph) {
  ScriptedPlatform p;
  Console console(p);
  console.PutChar('\r');
  console.PutHostText("zdj\xC4\x99" "cia/\r\n\t\x1B");
  console.Flush(true);
  EXPECT_EQ(p.console(), "\rzdj\xC4\x99" "cia/\u266A\u25D9\u25CB\u2190");
}

// Records how much of the console had been written when each key was read.
class KeyWatcher : public ScriptedPlatform {
 public:
  std::vector<size_t> shownAtKey;
  int ReadKey() override {
    shownAtKey.push_back(console().size());
    return ScriptedPlatform::ReadKey();
  }
};

TEST(ConsoleBuffer, ReadKeyFlushesFirst) {
  KeyWatcher p;
  p.keys = "q";
  Console console(p);
  console.PutChar('?');
  EXPECT_EQ(console.ReadKey(), 'q');
  EXPECT_EQ(console.ReadKey(), -1);
  ASSERT_EQ(p.shownAtKey.size(), 2u);
  EXPECT_EQ(p.shownAtKey[0], 1u);
}

TEST(Cp437Names, UnicodeToCp437InvertsThePrintableCharacters) {
  for (int c = 0x20; c < 0x100; ++c) {
    if (c == 0x7F) continue;
    EXPECT_EQ(sfx::sys::UnicodeToCp437(sfx::sys::Cp437GlyphCodePoint(static_cast<uint8_t>(c))), c);
  }
  // Control glyphs and characters the code page lacks have no byte.
  for (uint32_t cp : {0x00u, 0x09u, 0x1Fu, 0x7Fu, 0x263Au, 0x2302u, 0x20ACu, 0x0100u, 0x1F600u})
    EXPECT_EQ(sfx::sys::UnicodeToCp437(cp), -1) << cp;
}

TEST(Cp437Names, HostToDosCases) {
  struct Case {
    const char* host;
    bool ok;
    const char* dos;
  } cases[] = {
      {"/tmp/out/A.TXT", true, "\\tmp\\out\\A.TXT"},
      {"r\xC3\xA9sum\xC3\xA9.txt", true, "r\x82sum\x82.txt"},  // é is 0x82
      {"\xE2\x96\x91\xC2\xA0", true, "\xB0\xFF"},
      {"", true, ""},
      {"price\xE2\x82\xAC", false, nullptr},       // € is not in the code page
      {"\xF0\x9F\x98\x80", false, nullptr},        // nor is U+1F600
      {"\xE2\x98\xBA", false, nullptr},            // ☺ only as a control glyph
      {"a\tb", false, nullptr},                    // control characters
      {"a\x7F", false, nullptr},
      {"a\x1B[2J", false, nullptr},
      {"a\\b", false, nullptr},                    // would come back as a/b
      {"\xC0\x80", false, nullptr},                // overlong NUL
      {"\xC1\xBF", false, nullptr},                // overlong
      {"\xE0\x80\xAF", false, nullptr},            // overlong '/'
      {"\xED\xA0\x80", false, nullptr},            // surrogate
      {"\xF4\x90\x80\x80", false, nullptr},        // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false, nullptr},
      {"\x80", false, nullptr},                    // stray continuation
      {"x\xE2\x82", false, nullptr},               // cut off at the end
      {"\xC3(", false, nullptr},
  };
  for (const auto& c : cases) {
    char dos[64];
    bool ok = sfx::sys::HostNameToDos(c.host, dos, sizeof dos);
    EXPECT_EQ(ok, c.ok) << c.host;
    if (ok && c.ok) {
      EXPECT_STREQ(dos, c.dos) << c.host;
    }
  }
}

TEST(Cp437Names, NameToHostAndBackIsTheIdentity) {
  // Every printable character but the two that separate folders.
  std::string all;
  for (int c = 0x20; c < 0x100; ++c)
    if (c != 0x7F && c != '/' && c != '\\') all += static_cast<char>(c);
  char host[512];
  ASSERT_TRUE(sfx::sys::NameToHost(all.c_str(), host, sizeof host));
  std::string expectedHost;
  const auto glyphs = GlyphTable();
  for (unsigned char c : all) expectedHost += glyphs[c];
  EXPECT_EQ(std::string(host), expectedHost);
  char back[256];
  ASSERT_TRUE(sfx::sys::HostNameToDos(host, back, sizeof back));
  EXPECT_EQ(std::string(back), all);
}

TEST(Cp437Names, CapacityCountsTheNul) {
  char out[8];
  EXPECT_TRUE(sfx::sys::NameToHost("\x8E" "b", out, 4));  // "Äb" is 3 bytes
  EXPECT_STREQ(out, "\xC3\x84" "b");
  EXPECT_FALSE(sfx::sys::NameToHost("\x8E" "b", out, 3));
  EXPECT_FALSE(sfx::sys::NameToHost("\x8E", out, 2));  // never half a character
  EXPECT_FALSE(sfx::sys::NameToHost("", out, 0));
  EXPECT_TRUE(sfx::sys::HostNameToDos("\xC3\x84" "b", out, 3));
  EXPECT_STREQ(out, "\x8E" "b");
  EXPECT_FALSE(sfx::sys::HostNameToDos("\xC3\x84" "b", out, 2));
  EXPECT_FALSE(sfx::sys::HostNameToDos("", out, 0));
}

}  // namespace
