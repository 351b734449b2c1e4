// Entry headers, header recovery and comments, run in-process over real files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_header.h"
#include "builder/archive_writer.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using builder::ArchiveWriter;
using builder::EntryFields;
using testing::Bytes;
using testing::ExpandedLine;
using testing::InProcessRun;

// Two levels are checked here: single 29-byte headers go through decode and validate alone, while
// whole archives are run and compared with the exact console text. An archive is built as bytes in
// an ArchiveWriter, handed to an InProcessRun with SetArchive, and run; only then are console()
// and the output directory read. Bytes land in the archive in call order, so damage is placed by
// calling AddRaw between entries, and comment records go behind the end marker. Entries count from
// 1 for comments, and number 0 means the archive itself.
archive::EntryHeader HeaderFrom(const EntryFields& f) {
  archive::EntryHeader h;
  const auto raw = builder::SerializeHeader(f);
  std::memcpy(h.raw, raw.data(), raw.size());
  archive::DecodeHeader(h);
  return h;
}

EntryFields Fields(uint8_t method, uint32_t packedSize, uint32_t expandedSize) {
  EntryFields f;
  f.method = method;
  builder::SetName(f, "A.TXT");
  f.packedSize = packedSize;
  f.expandedSize = expandedSize;
  return f;
}

struct ValidityCase {
  uint8_t marker;
  uint8_t method;
  uint32_t packedSize;
  uint32_t expandedSize;
  bool valid;
};

// The parameterized suite registers as Table/HeaderValidity, so the plain TESTs below can use the
// same suite name without clashing.
class HeaderValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(HeaderValidity, FollowsTheRules) {
  const ValidityCase& c = GetParam();
  EntryFields f = Fields(c.method, c.packedSize, c.expandedSize);
  f.marker = c.marker;
  EXPECT_EQ(archive::ValidateHeader(HeaderFrom(f)), c.valid);
}

// Limits are tested in pairs, one value on each side: method 11 passes and 12 fails, a packed size
// of 2147483647 (2^31 - 1) passes and one more fails, an expanded size of 30081023 passes and
// 30081024 fails. Moving a limit means changing both rows of its pair.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderValidity,
    ::testing::Values(
        ValidityCase{0x1A, 2, 10, 10, true}, ValidityCase{0x1B, 2, 10, 10, false},
        ValidityCase{0x1A, 12, 10, 10, false}, ValidityCase{0x1A, 255, 10, 10, false},
        ValidityCase{0x1A, 1, 0, 0, true}, ValidityCase{0x1A, 4, 0, 0, true},
        ValidityCase{0x1A, 5, 0, 0, true}, ValidityCase{0x1A, 6, 0, 0, true},
        ValidityCase{0x1A, 7, 0, 0, true}, ValidityCase{0x1A, 11, 0, 0, true},
        ValidityCase{0x1A, 2, 2147483647u, 0, true}, ValidityCase{0x1A, 2, 2147483648u, 0, false},
        ValidityCase{0x1A, 2, 0, 30081023u, true}, ValidityCase{0x1A, 2, 0, 30081024u, false},
        // The end of the archive needs no more than its two bytes.
        ValidityCase{0x1A, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, true}));

TEST(HeaderValidity, AFreshlyResetHeaderIsInvalid) {
  archive::EntryHeader h;
  archive::ResetHeader(h);
  EXPECT_FALSE(archive::ValidateHeader(h));
}

// A short read is imitated by resetting the header and copying only its first bytes, from 0 to 28.
// The reset matters because the bytes not copied must have known values. Even 28 bytes of a good
// header must fail, while two bytes are enough for the end marker.
TEST(HeaderValidity, EveryShortReadIsInvalidButTheEndMarker) {
  const auto good = builder::SerializeHeader(Fields(2, 5, 5));
  for (size_t got = 0; got < 29; ++got) {
    archive::EntryHeader h;
    archive::ResetHeader(h);
    std::memcpy(h.raw, good.data(), got);
    archive::DecodeHeader(h);
    EXPECT_FALSE(archive::ValidateHeader(h)) << got << " bytes";
  }
  archive::EntryHeader end;
  archive::ResetHeader(end);
  end.raw[0] = 0x1A;
  end.raw[1] = 0x00;
  archive::DecodeHeader(end);
  EXPECT_TRUE(archive::ValidateHeader(end));
}

TEST(HeaderValidity, ANameWithoutNulKeepsAllThirteenBytes) {
  EntryFields f = Fields(2, 0, 0);
  // The count of 13 leaves out the literal's own NUL, so the name field is full and the decoded
  // name has to get its terminator elsewhere for EXPECT_STREQ to work.
  std::memcpy(f.name.data(), "ABCDEFGHIJKLM", 13);
  EXPECT_STREQ(HeaderFrom(f).name, "ABCDEFGHIJKLM");
}

// An archive with one stored entry "A.TXT" holding "hello".
void AddHello(ArchiveWriter& w, const std::string& name = "A.TXT") {
  // ASSERT_EQ needs a void function and leaves only this helper when it fails, so the calling test
  // goes on. It makes sure that the method asked for, 2, is the one the writer used.
  ASSERT_EQ(w.AddFile(name, Bytes("hello"), 2), 2);
}

// The count line is not part of this text, because a scan that finds nothing more prints the
// warning alone.
std::string Warning() { return "Warning!  Encountered bad archive header!\n"; }

struct RecoveryCase {
  const char* what;
  std::vector<uint8_t> garbage;
  std::string skipped;  // the count line expected
};

class HeaderRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Damage in front of an entry must not change the exit code or the extracted data. The console is
// compared whole, so a second warning or a stray line fails the test too.
TEST_P(HeaderRecovery, WarnsCountsAndCarriesOn) {
  const RecoveryCase& c = GetParam();
  ArchiveWriter w;
  w.AddRaw(c.garbage);
  AddHello(w);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  // The quiet first pass printed nothing: one warning, from the second pass.
  EXPECT_EQ(r.console(), Warning() + c.skipped + ExpandedLine("A.TXT"));
  EXPECT_EQ(testing::ReadFile(r.outDir + "/A.TXT"), Bytes("hello"));
}

// With the default SIZE_MAX the position is never below n, so the result is plain filler without a
// marker. Garbage(100, 40) puts 0x1A at offset 40 and 0x0C at 41; a marker on the last byte gets
// no method byte after it.
std::vector<uint8_t> Garbage(size_t n, size_t strayMarkerAt = SIZE_MAX) {
  std::vector<uint8_t> g(n, 0x55);
  if (strayMarkerAt < n) {
    g[strayMarkerAt] = 0x1A;
    if (strayMarkerAt + 1 < n) g[strayMarkerAt + 1] = 0x0C;  // method 12: invalid
  }
  return g;
}

// The stray marker rows expect the full 100, so a rejected candidate must neither restart the
// count nor drop out of it. The wording stays plural even for one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderRecovery,
    ::testing::Values(RecoveryCase{"hundred", Garbage(100), "Skipped 100 bytes.\n"},
                      RecoveryCase{"stray marker", Garbage(100, 40), "Skipped 100 bytes.\n"},
                      RecoveryCase{"stray marker first", Garbage(100, 0), "Skipped 100 bytes.\n"},
                      RecoveryCase{"one byte", Garbage(1), "Skipped 1 bytes.\n"}));

// The end marker counts as a valid find for the scan, so the 7 bytes before it are reported
// although no entry follows.
TEST(HeaderRecovery, ABadHeaderBeforeTheEndMarkerCountsAndEnds) {
  ArchiveWriter w;
  AddHello(w);
  w.AddRaw(Garbage(7));
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(), ExpandedLine("A.TXT") + Warning() + "Skipped 7 bytes.\n");
}

TEST(HeaderRecovery, ABadHeaderAtTheVeryEndOnlyWarns) {
  ArchiveWriter w;
  AddHello(w);
  w.AddRaw({0x1A, 0x02, 0x41});  // fewer than 29 bytes left, not 0x1A 0x00
  InProcessRun r;
  r.SetArchive(w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(), ExpandedLine("A.TXT") + Warning());
}

TEST(HeaderRecovery, AValidHeaderOverlappingARejectedCandidateIsFound) {
  // The candidate at the stray 0x1A (method 12) is read whole, 28 bytes that
  // reach into the real header; the scan goes back behind the stray marker
  // and still finds the real one.
  ArchiveWriter w;
  // The candidate starts at offset 1 and covers offsets 1 to 29, while the real header starts at
  // offset 3. A scan resuming at offset 30 would miss it. The expected count of 3 is the real
  // header's offset.
  w.AddRaw({0x55, 0x1A, 0x0C});
  AddHello(w);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(), Warning() + "Skipped 3 bytes.\n" + ExpandedLine("A.TXT"));
}

// --- Comments -------------------------------------------------------------

struct CommentArchive {
  ArchiveWriter w;
  explicit CommentArchive(int entries) {
    // Names start at F1 so that the digit in a name equals the number a comment uses for that
    // entry. The end marker follows at once, which places everything a test adds later in the list
    // behind it.
    for (int i = 1; i <= entries; ++i) AddHello(w, "F" + std::to_string(i) + ".TXT");
    w.AddEndMarker();
  }
};

std::string Lines(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += ExpandedLine("F" + std::to_string(i) + ".TXT");
  return s;
}

// The records that are not comments must be passed over silently without holding up the comments
// after them. The third comment shows that a newline is added even after text that ends in one,
// and that its carriage return does not reach the console text.
TEST(Comments, ArchiveCommentFirstThenEachEntrysBeforeItsLine) {
  CommentArchive a(3);
  a.w.AddComment(0, "About the archive");
  a.w.AddExtRecord(2, 1, Bytes("not a comment"));
  a.w.AddComment(2, "Second entry");
  a.w.AddExtRecord(7, 3, {});
  a.w.AddComment(3, "Third\r\n");
  a.w.AddExtEnd();
  InProcessRun r;
  r.SetArchive(a.w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(), "About the archive\n" + Lines(1, 1) + "Second entry\n" +
                             Lines(2, 2) + "Third\n\n" + Lines(3, 3));
}

// The list is read forward only, with one comment waiting at a time. For 2, 1, 3 the first prints
// before F2, then the one for entry 1 waits for an entry that has gone by, and the one for 3 is
// never reached.
TEST(Comments, OnlyInAscendingOrderOnePerEntry) {
  struct Case {
    std::vector<uint16_t> numbers;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A second comment for entry 1 never prints, and blocks the one for 3.
      {{1, 1, 3}, "C0\n" + Lines(1, 3)},
      // A comment for an entry already passed blocks everything after it.
      {{2, 1, 3}, Lines(1, 1) + "C0\n" + Lines(2, 3)},
      // Beyond the last entry: never printed.
      {{9}, Lines(1, 3)},
      {{0, 3}, "C0\n" + Lines(1, 2) + "C1\n" + Lines(3, 3)},
  };
  for (const Case& c : cases) {
    CommentArchive a(3);
    // The text carries the position in the list, not the entry number, so two comments for the
    // same entry can be told apart in the output.
    for (size_t i = 0; i < c.numbers.size(); ++i) a.w.AddComment(c.numbers[i], "C" + std::to_string(i));
    a.w.AddExtEnd();
    InProcessRun r;
    r.SetArchive(a.w.Bytes());
    r.Run();
    EXPECT_EQ(r.console(), c.expected) << c.numbers.size();
  }
}

// An empty comment still differs from no comment at all, since its closing newline is printed.
TEST(Comments, AnEmptyCommentPrintsAnEmptyLine) {
  CommentArchive a(1);
  a.w.AddComment(0, "");
  InProcessRun r;  // the list may also just end with the file
  r.SetArchive(a.w.Bytes());
  r.Run();
  EXPECT_EQ(r.console(), "\n" + Lines(1, 1));
}

TEST(Comments, PrintInChunksOfTheInputBufferLessOne) {
  // An arena that leaves the InputBuffer at its smallest, 1024 bytes.
  constexpr uint16_t arena = 2514 + 900;
  // Chunks hold 1023 bytes here, so the lengths give one full chunk, then 1023 + 1, 1023 + 2, and
  // 1023 + 1023 + 954. The joined output must show no break, loss or repeat at the seams, and just
  // one newline at the end.
  for (size_t length : {1023u, 1024u, 1025u, 3000u}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    CommentArchive a(1);
    a.w.AddComment(0, text);
    a.w.AddExtEnd();
    InProcessRun r(arena);
    r.SetArchive(a.w.Bytes());
    r.Run();
    // The lengths above only straddle a chunk edge while the buffer is 1024 bytes, so a changed
    // arena layout stops the test here instead of letting it pass without testing the seams.
    ASSERT_EQ(r.run->buffers.inputSize, 1024);
    EXPECT_EQ(r.console(), text + "\n" + Lines(1, 1)) << length;
  }
}

TEST(Comments, ANulEndsTheChunkItStandsIn) {
  std::string text = "abc";
  // The NUL is appended as a character because a literal such as "abc\0hidden" would be cut at the
  // NUL when made into a string. All 10 bytes fall in one chunk, so the rest is dropped but the
  // closing newline still comes.
  text += '\0';
  text += "hidden";
  CommentArchive a(1);
  a.w.AddComment(0, text);
  InProcessRun r;
  r.SetArchive(a.w.Bytes());
  r.Run();
  EXPECT_EQ(r.console(), "abc\n" + Lines(1, 1));
}

TEST(Comments, ControlCharactersShowAsGlyphsNotAsTerminalCommands) {
  CommentArchive a(1);
  a.w.AddComment(0, "\x1B[2J\x07");
  InProcessRun r;
  r.SetArchive(a.w.Bytes());
  r.Run();
  // Escape (0x1B) comes out as a left arrow and bell (0x07) as a bullet, both in UTF-8, while the
  // printable [2J passes unchanged. Sent raw, the first four bytes would clear the terminal.
  EXPECT_EQ(r.console(), "\xE2\x86\x90[2J\xE2\x80\xA2\n" + Lines(1, 1));
}

// The warning comes before the line of F1, so the list is searched for its next comment before the
// first entry is expanded. The count of 5 includes the rejected 0xFE and its type byte.
TEST(Comments, ABadRecordIsWarnedAboutAndTheScanFindsTheNext) {
  CommentArchive a(2);
  a.w.AddRaw({0x11, 0x22, 0xFE, 0x05, 0x33});  // a 0xFE whose type is unknown is passed
  a.w.AddComment(2, "found again");
  a.w.AddExtEnd();
  InProcessRun r;
  r.SetArchive(a.w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(),
            Warning() + "Skipped 5 bytes.\n" + Lines(1, 1) + "found again\n" + Lines(2, 2));
}

// As with entry headers, a scan that reaches the end of the file gives no count line. Losing the
// list does not stop the entry from being expanded or change the exit code.
TEST(Comments, ABadRecordWithNothingBehindItEndsTheList) {
  CommentArchive a(1);
  a.w.AddRaw(std::vector<uint8_t>(10, 0x11));
  InProcessRun r;
  r.SetArchive(a.w.Bytes());
  EXPECT_EQ(r.Run(), 0);
  EXPECT_EQ(r.console(), Warning() + Lines(1, 1));
}

// The archive comment does not depend on there being an entry to print it in front of.
TEST(Comments, AnArchiveOfOnlyTheEndMarker) {
  for (bool withComment : {false, true}) {
    ArchiveWriter w;
    w.AddEndMarker();
    if (withComment) w.AddComment(0, "Nothing inside");
    w.AddExtEnd();
    InProcessRun r;
    r.SetArchive(w.Bytes());
    EXPECT_EQ(r.Run(), 0);
    EXPECT_EQ(r.console(), withComment ? "Nothing inside\n" : "");
  }
}

TEST(Comments, EntriesHiddenByDamageShiftLaterComments) {
  // The second entry's header is damaged; its data is stored text, so the
  // scan finds the third entry, which the counter then calls the second.
  ArchiveWriter w;
  AddHello(w, "F1.TXT");
  // A separate writer yields the bytes of one entry alone, without an end marker: 29 of header and
  // 5 of "hello", the 34 skipped below. Clearing the first byte removes its marker.
  ArchiveWriter hidden;
  AddHello(hidden, "F2.TXT");
  std::vector<uint8_t> damaged = hidden.Bytes();
  damaged[0] = 0x00;
  w.AddRaw(damaged);
  AddHello(w, "F3.TXT");
  w.AddEndMarker();
  w.AddComment(2, "for the second read");
  w.AddExtEnd();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  r.Run();
  EXPECT_EQ(r.console(), ExpandedLine("F1.TXT") + Warning() + "Skipped 34 bytes.\n" +
                             "for the second read\n" + ExpandedLine("F3.TXT"));
}

}  // namespace
}  // namespace sfx
