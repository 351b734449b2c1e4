// Messages byte for byte: strings, paths, decimal numbers, the error table,
// the memory and open-failure reports and the Yes/No question. Every check
// compares the exact console bytes (after the UTF-8 translation).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scripted_platform.h"
#include "sys/messages.h"

namespace {

using namespace sfx::sys;
using sfx::testing::ScriptedPlatform;

// Drives the message routines through a Services built on a scripted platform, then compares the
// text that reached the platform's console and, where it matters, the exit status. Text may still
// be held in the console object, so Shown flushes before it reads. In Rig the platform is declared
// ahead of s because members are built in that order and s is constructed from it. The tables of
// reports and questions build a fresh fixture for each case, since console text and exit status
// would otherwise carry over.
struct Rig {
  ScriptedPlatform platform;
  Services s{platform};
  std::string Shown() {
    s.console.Flush();
    return platform.console();
  }
};

TEST(Messages, PrintStringAndLine) {
  Rig r;
  PrintString(r.s, "Expanding ");
  PrintString(r.s, "");
  PrintLine(r.s, "Finished. ");
  PrintLine(r.s, "");
  PrintString(r.s, "Warning!  \x8E\xB0");
  EXPECT_EQ(r.Shown(), "Expanding Finished. \n\nWarning!  Ä░");
}

TEST(Messages, PrintPathShowsTheHostPathWithControlsAsGlyphs) {
  Rig r;
  // This path is already UTF-8, so C4 99 must pass through unchanged instead of being translated
  // as two code page characters. The literal is split because the hex escape would otherwise
  // swallow the following c as another digit.
  PrintPath(r.s, "out/zdj\xC4\x99" "cia/A.TXT");
  PrintPath(r.s, "|\x1B[2J\t\n\r\x7F|");
  EXPECT_EQ(r.Shown(), "out/zdj\xC4\x99" "cia/A.TXT|\u2190[2J\u25CB\u25D9\u266A\u2302|");
}

TEST(Messages, FormatDecimal) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {
      {0, "0"},         {7, "7"},           {10, "10"},           {99, "99"},
      {100, "100"},     {12345, "12345"},   {1000000, "1000000"}, {65535, "65535"},
      {4294967295u, "4294967295"},          {1234567890u, "1234567890"},
  };
  for (const auto& c : cases) {
    // The longest value, 4294967295, takes ten digits and a terminator, 11 bytes in all, so the
    // twelfth byte is a guard. The X fill also proves that the terminator is written by
    // FormatDecimal.
    char buffer[12];
    std::memset(buffer, 'X', sizeof buffer);
    FormatDecimal(c.value, buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(buffer[11], 'X') << "wrote past 11 bytes for " << c.value;
  }
}

TEST(Messages, PrintNumberHasNoFillAndNoLineEnd) {
  Rig r;
  PrintString(r.s, "Skipped ");
  PrintNumber(r.s, 0);
  PrintString(r.s, " ");
  PrintNumber(r.s, 4294967295u);
  PrintLine(r.s, " bytes.");
  EXPECT_EQ(r.Shown(), "Skipped 0 4294967295 bytes.\n");
}

TEST(Messages, ReportDosErrorWalksTheTableByTheLowByte) {
  struct Case {
    uint16_t error;
    const char* text;
  } cases[] = {
      {15, "Invalid drive"},
      {2, "Disk Error"},
      {5, "Disk Error"},
      {83, "Disk Error"},
      {31, "Disk Error"},
      {100, "Disk read error"},
      {101, "Disk full or write error"},
      {0x10F, "Invalid drive"},        // low 8 bits 15
      {0x164, "Disk read error"},      // low 8 bits 100
      {0xFF65, "Disk full or write error"},
      {0x100, "Disk Error"},           // low 8 bits 0 meet the end of the table
      {0, "Disk Error"},
  };
  for (const auto& c : cases) {
    // The status must end at 7 from each of these starting values.
    for (uint8_t before : {0, 1, 2, 7}) {
      Rig r;
      r.s.exitStatus = before;
      ReportDosError(r.s, c.error);
      EXPECT_EQ(r.Shown(), std::string(c.text) + "\n") << c.error;
      EXPECT_EQ(r.s.exitStatus, 7) << c.error;
    }
  }
}

// The status is only ever raised: 0 and 1 become 2, while a graver 7 stays.
TEST(Messages, ReportNoMemoryRaisesToTwo) {
  struct Case {
    uint8_t before, after;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {7, 7}};
  for (const auto& c : cases) {
    Rig r;
    r.s.exitStatus = c.before;
    ReportNoMemory(r.s);
    EXPECT_EQ(r.Shown(), "Insufficient Memory\n");
    EXPECT_EQ(r.s.exitStatus, c.after) << int(c.before);
  }
}

// Success hands back the handle, even 0, and prints nothing. Failures 1, 2, 3 and 5 name the path
// and set status 1; the other codes tried get the table's text and status 7. Each failure returns
// 0xFFFF.
TEST(Messages, ReportOpenFailure) {
  struct Case {
    DosResult outcome;
    uint16_t returned;
    const char* text;
    uint8_t status;  // starting from 0
  } cases[] = {
      {{true, 5}, 5, "", 0},
      {{true, 0}, 0, "", 0},
      {{false, 1}, 0xFFFF, "Could not open OUT/A.TXT\n", 1},
      {{false, 2}, 0xFFFF, "Could not open OUT/A.TXT\n", 1},
      {{false, 3}, 0xFFFF, "Could not open OUT/A.TXT\n", 1},
      {{false, 5}, 0xFFFF, "Could not open OUT/A.TXT\n", 1},
      {{false, 6}, 0xFFFF, "Disk Error\n", 7},
      {{false, 15}, 0xFFFF, "Invalid drive\n", 7},
      {{false, 101}, 0xFFFF, "Disk full or write error\n", 7},
  };
  for (const auto& c : cases) {
    Rig r;
    EXPECT_EQ(ReportOpenFailure(r.s, c.outcome, "OUT/A.TXT"), c.returned) << c.outcome.value;
    EXPECT_EQ(r.Shown(), c.text) << c.outcome.value;
    EXPECT_EQ(r.s.exitStatus, c.status) << c.outcome.value;
  }
}

TEST(Messages, OpenAndCreateReportThroughTheTable) {
  Rig r;
  EXPECT_EQ(OpenForReading(r.s, "/no-such-dir-sfx/\xC3\x84.EXE"), 0xFFFF);
  EXPECT_EQ(r.Shown(), "Could not open /no-such-dir-sfx/Ä.EXE\n");
  EXPECT_EQ(r.s.exitStatus, 1);

  Rig w;
  // Makes the first create fail with 101, a code that is reported by the table's text without the
  // path.
  w.platform.failCreateAt = 1;
  w.platform.createError = 101;
  EXPECT_EQ(CreateFile(w.s, "A.TXT"), 0xFFFF);
  EXPECT_EQ(w.Shown(), "Disk full or write error\n");
  EXPECT_EQ(w.s.exitStatus, 7);
}

// Records how much of the console had been written when each key was read.
class KeyWatcher : public ScriptedPlatform {
 public:
  std::vector<size_t> shownAtKey;
  int ReadKey() override {
    // Taken before the key is fetched, so it counts only bytes the platform has received, not text
    // still held in the console object.
    shownAtKey.push_back(console().size());
    return ScriptedPlatform::ReadKey();
  }
};

TEST(Messages, AskYesNo) {
  struct Case {
    // A std::string, not a char pointer, so that the NUL case keeps its length of 2.
    std::string keys;
    uint8_t answer;
    std::string shown;
    // The read that meets the end of input counts too: "ab" takes 3.
    uint32_t keysRead;
  } cases[] = {
      {"x y", 1, " [Y/N]:x y\n", 3},
      {"y", 1, " [Y/N]:y\n", 1},
      {"Y", 1, " [Y/N]:Y\n", 1},
      {"n", 0, " [Y/N]:n\n", 1},
      {"N", 0, " [Y/N]:N\n", 1},
      {"yn", 1, " [Y/N]:y\n", 1},        // the answer ends the reading
      {"", 0, " [Y/N]:\n", 1},           // end of input is No
      {"ab", 0, " [Y/N]:ab\n", 3},       // ... also after other keys
      {"\x1b[2Jy", 1, " [Y/N]:←[2Jy\n", 5},  // no key drives the terminal
      {std::string("\0n", 2), 0, " [Y/N]: n\n", 2},  // NUL shows as a space
      {"\r\ny", 1, " [Y/N]:\ny\n", 3},  // the echoed CR LF shows as one line end
  };
  for (const auto& c : cases) {
    KeyWatcher p;
    p.keys = c.keys;
    Services s(p);
    EXPECT_EQ(AskYesNo(s), c.answer) << c.keys;
    s.console.Flush();
    EXPECT_EQ(p.console(), c.shown) << c.keys;
    EXPECT_EQ(p.keyReads, c.keysRead) << c.keys;
    // The question is on the screen before the first key is awaited.
    ASSERT_FALSE(p.shownAtKey.empty());
    // Exactly the 7 bytes of the question: fewer would mean it was still held back, more that
    // something followed it too early.
    EXPECT_EQ(p.shownAtKey[0], std::strlen(" [Y/N]:"));
    // Neither No nor the end of input counts as an error.
    EXPECT_EQ(s.exitStatus, 0);
  }
}

}  // namespace
