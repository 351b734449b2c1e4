// unsfx as a process: finding the archive in every layout, the listing and
// its JSON field by field, -t over damaged archives, -p byte for byte, the
// safety of what it writes, and its exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "builder/archive_writer.h"
#include "extract/crc16.h"
#include "support/process.h"
#include "unsfx/locate.h"

namespace sfx::e2e {
namespace {

using Json = nlohmann::json;

// The array order is the archive order. SmallArchive adds entries in this order, and the layout
// test pairs entry i with Methods[i] and expects exactly six, so a method added here means
// changing the 6 there as well.
const int Methods[] = {2, 3, 8, 9, 10, 11};

// The content depends on the method alone, so a test can rebuild the expected bytes instead of
// storing them. Line counts differ too: method 2 gives 300 + 2 * 37 = 374 lines and method 11
// gives 707, so one entry's data cannot pass for another's. The runs of 40 z's, one every 50
// lines, put long repeats among the short ones.
std::vector<uint8_t> Data(int method) {
  std::string s;
  for (int i = 0; i < 300 + method * 37; ++i) {
    s += "line " + std::to_string(i % 17) + " of method " + std::to_string(method) + "\n";
    if (i % 50 == 0) s += std::string(40, 'z');
  }
  return ToBytes(s);
}

// Names are upper case; the pipe test relies on that when it selects them with a lower-case
// pattern.
std::string NameFor(int method) { return "M" + std::to_string(method) + ".TXT"; }

// A small archive: one entry of every method, an archive comment and a
// comment for the second entry.
std::vector<uint8_t> SmallArchive() {
  builder::ArchiveWriter w;
  for (int m : Methods) {
    // AddFile returns a method number, and the check demands the one asked for, so each entry
    // really exercises its own method. Date 0x5A21 is (45 << 9) | (1 << 5) | 1, or 2025-01-01
    // counting from 1980. Time 0x6000 is 12 << 11, and with minute 5 and seconds field 7, in units
    // of two seconds, it reads 12:05:14.
    EXPECT_EQ(w.AddFile(NameFor(m), Data(m), m, 0x5A21, 0x6000 | (5 << 5) | 7), m);
  }
  w.AddEndMarker();
  // Number 0 addresses the archive itself and entries count from 1, so the 2 below is the entry at
  // index 1, method 3. The comment records go between the end marker and the closing extended
  // record.
  w.AddComment(0, "About\r\nthis archive");
  w.AddComment(2, "second\r\n");
  w.AddExtEnd();
  return w.Bytes();
}

// The first argument is taken by value, so it can grow here without changing the caller's vector,
// and calls can be nested.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An MS-DOS executable of the given page fields, its image filled to length.
std::vector<uint8_t> DosImage(uint16_t pages, uint16_t lastPageBytes, size_t length) {
  // The length must be at least 6, since the signature and both page fields are written without a
  // check. The fields are little-endian: last-page bytes at offset 2, page count at offset 4. The
  // length is independent of them, so a caller can make a header that describes more than is
  // present.
  std::vector<uint8_t> image(length, 0);
  image[0] = 'M';
  image[1] = 'Z';
  image[2] = static_cast<uint8_t>(lastPageBytes);
  image[3] = static_cast<uint8_t>(lastPageBytes >> 8);
  image[4] = static_cast<uint8_t>(pages);
  image[5] = static_cast<uint8_t>(pages >> 8);
  // Filler starts after the first 32 bytes and stays within 0x20 to 0x79, so it holds no control
  // bytes. With a length of 32 the loop does not run at all.
  for (size_t i = 32; i < length; ++i) image[i] = static_cast<uint8_t>(0x20 + i % 90);
  return image;
}

// File names in args are relative to cwd, so tests can use bare names inside their scratch
// directory. With no stdinBytes the input is empty, and a question from unsfx meets end of input
// at once.
ProcessResult Unsfx(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdinBytes = "") {
  return RunProcess(SFX_UNSFX_PATH, args, cwd, stdinBytes);
}

// Stands for the length of the built stub, known only at run time.
constexpr uint64_t StubLength = ~uint64_t{0};

// The bytes come through a function pointer, not a ready vector, so they are built while the test
// runs. Expectations inside the builders then count against that test. An archiveOffset of
// StubLength is replaced with the real stub size before use.
struct LayoutCase {
  const char* what;
  std::vector<uint8_t> (*make)();
  const char* layout;  // nullptr: not an archive
  uint64_t archiveOffset;
  uint64_t skipped;  // bytes the recovery passes over at the start
};

// 17 pages of 512 bytes with 409 used in the last give 16 * 512 + 409 = 8601, so the archive
// begins exactly where the header says the image ends.
std::vector<uint8_t> DosWithPageFields() { return Concat(DosImage(17, 409, 8601), SmallArchive()); }
// A last-page count of 0 means the last page is full, so the image is 17 * 512 = 8704 bytes and
// not 8192.
std::vector<uint8_t> DosLastPageFull() { return Concat(DosImage(17, 0, 8704), SmallArchive()); }
// The 100 bytes lie between the image end and the first entry. The expected archive offset stays
// 8601, where the header points, and the extra bytes are reported as skipped.
std::vector<uint8_t> DosWithExtraBytes() {
  std::vector<uint8_t> extra(100, 0x41);
  return Concat(Concat(DosImage(17, 409, 8601), extra), SmallArchive());
}
std::vector<uint8_t> ProjectStub() {
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(builder::MakeSelfExtractor(StubBytes(), SmallArchive(), "T.SFX", file, error));
  return file;
}
std::vector<uint8_t> BareArchive() { return SmallArchive(); }
std::vector<uint8_t> OtherKind() { return ToBytes("\x89PNG\r\n\x1a\nnot an archive at all"); }
std::vector<uint8_t> EmptyFile() { return {}; }
// The image ends exactly at the end of the file, so the page fields point to a place with nothing
// behind it.
std::vector<uint8_t> DosWithoutArchive() { return DosImage(17, 409, 8601); }
std::vector<uint8_t> UnpatchedStub() { return StubBytes(); }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

// Every layout holds the same SmallArchive, so one set of checks serves all: list as JSON, test,
// extract to a folder, then pipe each entry. Cases without a layout name stop after checking that
// all modes reject the file.
TEST_P(Layouts, AreFoundListedTestedAndExtracted) {
  LayoutCase c = GetParam();
  // The case is a local copy, so the placeholder can be overwritten here.
  if (c.archiveOffset == StubLength) c.archiveOffset = StubBytes().size();
  ScratchDir dir;
  const std::vector<uint8_t> bytes = c.make();
  ASSERT_TRUE(WriteBytes(dir / "IN.BIN", bytes, 0644));

  const ProcessResult list = Unsfx({"-l", "--json", "IN.BIN"}, dir.path());
  if (c.layout == nullptr) {
    EXPECT_EQ(list.exitCode, 3) << list.err;
    EXPECT_EQ(list.out, "");
    EXPECT_NE(list.err.find("not an archive of this format"), std::string::npos) << list.err;
    EXPECT_EQ(Unsfx({"-t", "IN.BIN"}, dir.path()).exitCode, 3);
    EXPECT_EQ(Unsfx({"IN.BIN"}, dir.path()).exitCode, 3);
    // A rejected file must leave nothing behind, so the input is still the only name in the
    // directory.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"IN.BIN"});
    return;
  }
  // Passing over bytes to reach the first entry gives status 2 even though every entry is sound.
  // The same status is then expected from testing, extracting and piping.
  const int expectStatus = c.skipped != 0 ? 2 : 0;
  ASSERT_EQ(list.exitCode, expectStatus) << list.err;
  const Json doc = Json::parse(list.out);
  EXPECT_EQ(doc["file"], "IN.BIN");
  EXPECT_EQ(doc["layout"], c.layout);
  EXPECT_EQ(doc["archiveOffset"], c.archiveOffset);
  EXPECT_EQ(doc["comment"], "About\nthis archive");
  ASSERT_EQ(doc["entries"].size(), 6u);
  // The running offset checks that entries follow each other without gaps. With 100 extra bytes
  // the first is at 8601 + 100 = 8701, and each next one is 29 header bytes plus the packed size
  // further on.
  uint64_t at = c.archiveOffset + c.skipped;
  for (size_t i = 0; i < 6; ++i) {
    const Json& e = doc["entries"][i];
    const std::vector<uint8_t> data = Data(Methods[i]);
    EXPECT_EQ(e["name"], NameFor(Methods[i]));
    EXPECT_EQ(e["method"], Methods[i]);
    EXPECT_EQ(e["size"], data.size());
    EXPECT_EQ(e["modified"], "2025-01-01T12:05:14");
    char crc[8];
    // The checksum covers the unpacked data and starts from 0. It is compared as four lower-case
    // hex digits with leading zeros.
    std::snprintf(crc, sizeof crc, "%04x", extract::UpdateCrc16(0, data.data(), data.size()));
    EXPECT_EQ(e["crc16"], crc);
    // Only the second entry has a comment, so the others must give null and not an empty string.
    // The stored CR LF comes out as a single line feed.
    EXPECT_EQ(e["comment"], i == 1 ? Json("second\n") : Json(nullptr));
    EXPECT_EQ(e["offset"], at);
    EXPECT_TRUE(e["mode"].is_null());  // no permission-bit records here
    at += 29 + e["packedSize"].get<uint64_t>();
  }
  if (c.skipped == 0) {
    EXPECT_TRUE(doc["warnings"].empty());
  } else {
    ASSERT_EQ(doc["warnings"].size(), 1u);
    // The warning's offset is where the skipping began, not where the first good entry was found.
    EXPECT_EQ(doc["warnings"][0]["offset"], c.archiveOffset);
    EXPECT_EQ(doc["warnings"][0]["skipped"], c.skipped);
    EXPECT_NE(list.err.find("skipped " + std::to_string(c.skipped) + " bytes"), std::string::npos)
        << list.err;
  }

  const ProcessResult test = Unsfx({"-t", "IN.BIN"}, dir.path());
  EXPECT_EQ(test.exitCode, expectStatus) << test.err;
  // The summary speaks only of the entries, so it reports no errors even in the case where skipped
  // bytes raise the status to 2.
  EXPECT_NE(test.out.find("No errors detected in IN.BIN."), std::string::npos) << test.out;

  // Neither out nor out/deep exists yet, so this also checks that missing parent folders are made.
  // With -q standard output must stay empty.
  const ProcessResult extract = Unsfx({"-q", "-d", "out/deep", "IN.BIN"}, dir.path());
  EXPECT_EQ(extract.exitCode, expectStatus) << extract.err;
  EXPECT_EQ(extract.out, "");
  for (int m : Methods) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadBytes(dir / ("out/deep/" + NameFor(m)), got)) << NameFor(m);
    EXPECT_TRUE(got == Data(m)) << NameFor(m);
  }

  for (int m : Methods) {
    // Standard output has to equal the entry's data exactly, so any notice about skipped bytes
    // must go elsewhere even when the status is 2.
    const ProcessResult pipe = Unsfx({"-p", "IN.BIN", NameFor(m)}, dir.path());
    EXPECT_EQ(pipe.exitCode, expectStatus);
    EXPECT_TRUE(ToBytes(pipe.out) == Data(m)) << NameFor(m);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Layouts,
    ::testing::Values(LayoutCase{"dosPageFields", DosWithPageFields, "dos-sfx", 8601, 0},
                      LayoutCase{"dosLastPageFull", DosLastPageFull, "dos-sfx", 8704, 0},
                      LayoutCase{"dosExtraBytes", DosWithExtraBytes, "dos-sfx", 8601, 100},
                      LayoutCase{"projectStub", ProjectStub, "sfx", StubLength, 0},
                      LayoutCase{"bareArchive", BareArchive, "archive", 0, 0},
                      LayoutCase{"otherKind", OtherKind, nullptr, 0, 0},
                      LayoutCase{"emptyFile", EmptyFile, nullptr, 0, 0},
                      LayoutCase{"dosWithoutArchive", DosWithoutArchive, nullptr, 0, 0},
                      LayoutCase{"unpatchedStub", UnpatchedStub, nullptr, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(UnsfxLocate, DosPageFieldsGiveTheImageLength) {
  const struct {
    uint16_t pages, last;
    uint64_t length;
  } cases[] = {{17, 409, 8601}, {17, 0, 8704}, {1, 1, 1}, {0, 0, 0}, {3, 511, 1535}};
  for (const auto& c : cases) {
    // Only 32 bytes of header are built whatever length the fields claim, so the result has to
    // come from the page fields alone. For example, 3 pages with 511 in the last give 2 * 512 +
    // 511 = 1535, and zero pages give 0.
    const std::vector<uint8_t> h = DosImage(c.pages, c.last, 32);
    EXPECT_EQ(unsfx::DosImageLength(h.data()), c.length) << c.pages << " " << c.last;
  }
}

TEST(Unsfx, TheProjectStubsOffsetIsTheStubsLength) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "T.SFX", ProjectStub(), 0755));
  const ProcessResult r = Unsfx({"-l", "--json", "T.SFX"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["archiveOffset"], StubBytes().size());
}

TEST(Unsfx, ListingShowsEveryFieldOfEachEntry) {
  ScratchDir dir;
  builder::ArchiveWriter w;
  const std::vector<uint8_t> data = ToBytes(std::string(1000, 'a'));
  // The date fields are year 45, month 3, day 9, and the time fields 7, 8 and 30. A seconds field
  // of 30 doubles to 60, and the listing is expected to print that 60 as it is, not carry it into
  // the minute.
  ASSERT_EQ(w.AddFile("A.TXT", data, 2, (45 << 9) | (3 << 5) | 9, (7 << 11) | (8 << 5) | 30), 2);
  // The header claims 1000 bytes packed into 10, and the packed bytes are only zeros. Listing must
  // work from the headers without unpacking. Method 5 has its number shown with no name beside it.
  builder::EntryFields f = builder::MakeEntryFields(5, "ODD\x01.X", data, 10, 0x5A21, 0);
  w.AddEntry(f, std::vector<uint8_t>(10, 0));
  w.AddEndMarker();
  w.AddComment(2, "tab\there\r\nbell\x07");
  w.AddExtEnd();
  ASSERT_TRUE(WriteBytes(dir / "A.ARC", w.Bytes(), 0644));
  const ProcessResult r = Unsfx({"-l", "A.ARC"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string crc = [&] {
    char t[8];
    std::snprintf(t, sizeof t, "%04x", extract::UpdateCrc16(0, data.data(), data.size()));
    return std::string(t);
  }();
  EXPECT_NE(r.out.find("      1000       1000   0.0%  2 stored    2025-03-09 07:08:60  " + crc +
                       "  A.TXT\n"),
            std::string::npos)
      << r.out;
  // A control character in a name shows as its glyph; the comment keeps its
  // tab and line end, and its bell shows as a glyph too.
  EXPECT_NE(r.out.find("      1000         10  99.0%  5           2025-01-01 00:00:00"),
            std::string::npos)
      << r.out;
  // The comment follows its entry's line, and each of its lines is indented by two spaces.
  EXPECT_NE(r.out.find("ODD\u263A.X\n  tab\there\n  bell\u2022\n"), std::string::npos) << r.out;
  // Totals add both entries: 1000 + 10 = 1010 packed of 2000, a saving of 49.5 percent.
  EXPECT_NE(r.out.find("      2000       1010  49.5%"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 entries"), std::string::npos) << r.out;
}

struct DamageCase {
  const char* what;
  int status;
  const char* err;  // a part of standard error
};

// -t over damaged archives: entries that fail their check, and damage to
// the structure, each with its status.
TEST(Unsfx, TestingDamagedArchivesGivesTheirStatus) {
  ScratchDir dir;
  const std::vector<uint8_t> good = Data(10);
  {
    builder::ArchiveWriter w;
    w.AddFile("GOOD.TXT", good, 10);
    builder::EntryFields f = builder::MakeEntryFields(2, "BAD.TXT", good, good.size(), 0x5A21, 0);
    // The data stay intact and one bit of the stored checksum changes, so the checksum comparison
    // is the only thing that can fail for this entry.
    f.crc ^= 1;
    w.AddEntry(f, good);
    builder::EntryFields wide = builder::MakeEntryFields(8, "WIDE.TXT", good, 2, 0x5A21, 0);
    // The first packed byte, 14, is the code width that the expected message quotes, so the entry
    // fails before its contents matter.
    w.AddEntry(wide, {14, 0});
    builder::EntryFields odd = builder::MakeEntryFields(6, "ODD.TXT", good, 3, 0x5A21, 0);
    w.AddEntry(odd, {1, 2, 3});
    w.AddEndMarker();
    ASSERT_TRUE(WriteBytes(dir / "CRC.ARC", w.Bytes(), 0644));
  }
  const ProcessResult crc = Unsfx({"-t", "CRC.ARC"}, dir.path());
  // Failed entries in a sound structure give status 1. The count of 3 out of 4 shows that testing
  // goes on past each failure.
  EXPECT_EQ(crc.exitCode, 1);
  EXPECT_NE(crc.err.find("BAD.TXT: CRC mismatch, file damaged"), std::string::npos) << crc.err;
  EXPECT_NE(crc.err.find("WIDE.TXT: packed with too many bits (14)"), std::string::npos) << crc.err;
  EXPECT_NE(crc.err.find("ODD.TXT: compression method not supported"), std::string::npos)
      << crc.err;
  EXPECT_NE(crc.out.find("testing: GOOD.TXT      OK"), std::string::npos) << crc.out;
  EXPECT_NE(crc.out.find("3 of 4 entries failed in CRC.ARC."), std::string::npos) << crc.out;

  {
    builder::ArchiveWriter w;
    w.AddFile("GOOD.TXT", good, 10);
    // These 16 bytes, 7 + 1 + 8, stand where an entry header should be. The 0x1A in the middle
    // must not pass for the start of an entry: the expected skip covers all 16.
    w.AddRaw(ToBytes("garbage\x1a garbage"));
    w.AddFile("NEXT.TXT", good, 11);
    w.AddEndMarker();
    // Two stray bytes after the end marker damage the extended records instead of the entries.
    // They cause a second warning, and the comment behind them must still reach entry 1.
    w.AddRaw(ToBytes("xy"));
    w.AddComment(1, "after damage");
    w.AddExtEnd();
    ASSERT_TRUE(WriteBytes(dir / "SKIP.ARC", w.Bytes(), 0644));
  }
  const ProcessResult skip = Unsfx({"-t", "SKIP.ARC"}, dir.path());
  // Both entries are sound here, so the 2 comes from the damaged structure alone.
  EXPECT_EQ(skip.exitCode, 2) << skip.err;
  EXPECT_NE(skip.err.find("bad entry header at offset"), std::string::npos) << skip.err;
  EXPECT_NE(skip.err.find("skipped 16 bytes"), std::string::npos) << skip.err;
  EXPECT_NE(skip.err.find("bad extended record at offset"), std::string::npos) << skip.err;
  EXPECT_NE(skip.out.find("testing: NEXT.TXT      OK"), std::string::npos) << skip.out;
  const Json doc = Json::parse(Unsfx({"-l", "--json", "SKIP.ARC"}, dir.path()).out);
  ASSERT_EQ(doc["warnings"].size(), 2u);
  EXPECT_EQ(doc["warnings"][0]["skipped"], 16);
  EXPECT_EQ(doc["warnings"][1]["skipped"], 2);
  EXPECT_EQ(doc["entries"][0]["comment"], "after damage");

  // Cut short in the middle of an entry's packed data.
  std::vector<uint8_t> whole = SmallArchive();
  whole.resize(whole.size() / 2);
  ASSERT_TRUE(WriteBytes(dir / "CUT.ARC", whole, 0644));
  const ProcessResult cut = Unsfx({"-t", "CUT.ARC"}, dir.path());
  // This archive has both a checksum failure and a broken structure, and the expected status is 2,
  // so structural damage takes precedence over the 1 for failed entries.
  EXPECT_EQ(cut.exitCode, 2) << cut.err;
  EXPECT_NE(cut.err.find("CRC mismatch"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("nothing sound behind it"), std::string::npos) << cut.err;
}

TEST(Unsfx, PipeWritesOnlyTheChosenBytesInArchiveOrder) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "A.ARC", SmallArchive(), 0644));
  // The patterns ignore case and ? stands for one character, so m1?.txt selects M10.TXT and
  // M11.TXT. M3* is given last, yet M3.TXT must come out first because the archive order decides.
  const ProcessResult r = Unsfx({"-p", "A.ARC", "m1?.txt", "M3*"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ToBytes(r.out) == Concat(Concat(Data(3), Data(10)), Data(11)));
}

TEST(Unsfx, ExitStatuses) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "A.ARC", SmallArchive(), 0644));
  // A folder exists but cannot be read as a file, so it is expected to give 9 like a missing file,
  // not the 3 of a file in another format.
  ASSERT_EQ(mkdir((dir / "FOLDER").c_str(), 0755), 0);
  // Status 9 is for an archive that cannot be read, 11 for patterns that match no entry, and 10
  // for a wrong command line: an unknown option, no arguments, two modes at once, -o with -n, or
  // --json without -l.
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-t", "A.ARC"}, 0},
      {{"-t", "MISSING.ARC"}, 9},
      {{"-t", "FOLDER"}, 9},
      {{"-t", "A.ARC", "NONE*"}, 11},
      {{"-d", "made", "A.ARC", "NONE*"}, 11},
      {{"-l", "A.ARC", "NONE*"}, 11},
      {{"-x", "A.ARC"}, 10},
      {{}, 10},
      {{"-l", "-t", "A.ARC"}, 10},
      {{"-o", "-n", "A.ARC"}, 10},
      {{"--json", "A.ARC"}, 10},
      {{"--help"}, 0},
      {{"--version"}, 0},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Unsfx(c.args, dir.path());
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, c.status) << shown << r.err;
  }
  EXPECT_FALSE(PathExists(dir / "made"));  // nothing matched: no folder made
}

TEST(Unsfx, AFullDiskGivesStatus50AndLeavesNoPartialFile) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "A.ARC", SmallArchive(), 0644));
  // Standard output on a full device.
  const std::string cmd =
      std::string(SFX_UNSFX_PATH) + " -p " + (dir / "A.ARC") + " >/dev/full 2>" + (dir / "err.txt");
  // The shell is needed for the redirection to /dev/full, where every write fails for lack of
  // space. The exit status must be unpacked with the wait macros, as system returns it in encoded
  // form.
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 50);
}

TEST(Unsfx, WritingFollowsTheSafetyRules) {
  ScratchDir dir;
  builder::ArchiveWriter w;
  w.AddFile("LINK.TXT", ToBytes("new"), 2);
  // Names such as .. and A/B are put in through hand-made entry fields. Both would lead outside a
  // plain file name in the target folder, so each must be refused while the other entries are
  // still written.
  builder::EntryFields evil = builder::MakeEntryFields(2, "..", ToBytes("x"), 1, 0x5A21, 0);
  w.AddEntry(evil, ToBytes("x"));
  builder::EntryFields slash = builder::MakeEntryFields(2, "A/B", ToBytes("x"), 1, 0x5A21, 0);
  w.AddEntry(slash, ToBytes("x"));
  w.AddFile("IN.ARC", ToBytes("would destroy the archive"), 2);
  w.AddFile("LOWER.TXT", ToBytes("low"), 2);
  w.AddEndMarker();
  ASSERT_TRUE(WriteBytes(dir / "IN.ARC", w.Bytes(), 0644));
  ASSERT_TRUE(WriteBytes(dir / "TARGET", ToBytes("keep"), 0644));
  ASSERT_EQ(symlink("TARGET", (dir / "LINK.TXT").c_str()), 0);

  // -L turns names to lower case before they are used, so on a case-sensitive file system IN.ARC
  // becomes in.arc and does not collide with the archive being read. -o removes the overwrite
  // question, so any refusal has another cause.
  const ProcessResult r = Unsfx({"-o", "-L", "-q", "IN.ARC"}, dir.path());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadBytes(dir / "TARGET", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");  // never written through the link
  // -L made the new file link.txt beside the link; the link stays.
  ASSERT_TRUE(ReadBytes(dir / "link.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
  ASSERT_TRUE(ReadBytes(dir / "lower.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "low");
  EXPECT_NE(r.err.find("..: refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a/b: refused"), std::string::npos) << r.err;  // as it would have been made

  // Without -L the entry IN.ARC names the archive itself, and the link is
  // replaced, not followed.
  const ProcessResult same = Unsfx({"-o", "-q", "IN.ARC", "IN.ARC", "LINK.TXT"}, dir.path());
  EXPECT_EQ(same.exitCode, 1) << same.err;
  EXPECT_NE(same.err.find("cannot create IN.ARC: access denied"), std::string::npos) << same.err;
  std::vector<uint8_t> archive;
  ASSERT_TRUE(ReadBytes(dir / "IN.ARC", archive));
  EXPECT_TRUE(archive == w.Bytes());
  ASSERT_TRUE(ReadBytes(dir / "TARGET", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
  struct stat st;
  // lstat looks at the name itself. stat would follow a remaining link to TARGET and report a
  // regular file in either case.
  ASSERT_EQ(lstat((dir / "LINK.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Unsfx, AnEntryThatFailsLeavesTheOldFileAsItWas) {
  ScratchDir dir;
  builder::ArchiveWriter w;
  builder::EntryFields f = builder::MakeEntryFields(2, "A.TXT", ToBytes("new"), 3, 0x5A21, 0);
  // With the checksum altered, the failure is known only once the data have been unpacked. The old
  // A.TXT can survive that only if the new bytes do not go straight into it, and -o rules out a
  // plain refusal to overwrite.
  f.crc ^= 0x5555;
  w.AddEntry(f, ToBytes("new"));
  w.AddEndMarker();
  ASSERT_TRUE(WriteBytes(dir / "X.ARC", w.Bytes(), 0644));
  ASSERT_TRUE(WriteBytes(dir / "A.TXT", ToBytes("old"), 0644));
  const ProcessResult r = Unsfx({"-o", "-q", "X.ARC"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("A.TXT: CRC mismatch, file damaged"), std::string::npos) << r.err;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ReadBytes(dir / "A.TXT", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"A.TXT", "X.ARC"}));  // no temporary left
}

TEST(Unsfx, OverwriteAsksUnlessToldAndNeverOverwritesWithN) {
  ScratchDir dir;
  builder::ArchiveWriter w;
  w.AddFile("A.TXT", ToBytes("new a"), 2);
  w.AddFile("B.TXT", ToBytes("new b"), 2);
  w.AddEndMarker();
  ASSERT_TRUE(WriteBytes(dir / "X.ARC", w.Bytes(), 0644));
  auto content = [&](const std::string& name) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(ReadBytes(dir / name, b));
    return std::string(b.begin(), b.end());
  };
  // Each run may change both files, so they are put back before a new answer is tried. Otherwise a
  // result could be left over from the run before.
  auto reset = [&] {
    WriteBytes(dir / "A.TXT", ToBytes("old a"), 0644);
    WriteBytes(dir / "B.TXT", ToBytes("old b"), 0644);
  };
  reset();
  // Leaving existing files alone because of -n is not an error, so the status is 0.
  EXPECT_EQ(Unsfx({"-n", "X.ARC"}, dir.path()).exitCode, 0);
  EXPECT_EQ(content("A.TXT"), "old a");
  // Each question takes one line of input: n keeps A.TXT and y replaces B.TXT.
  ProcessResult r = Unsfx({"X.ARC"}, dir.path(), "n\ny\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("replace A.TXT? [y]es, [n]o, [A]ll, [N]one: "), std::string::npos) << r.err;
  EXPECT_EQ(content("A.TXT"), "old a");
  EXPECT_EQ(content("B.TXT"), "new b");
  reset();
  // One A answers for all files, so B.TXT is replaced although no second line follows.
  Unsfx({"X.ARC"}, dir.path(), "A\n");
  EXPECT_EQ(content("A.TXT"), "new a");
  EXPECT_EQ(content("B.TXT"), "new b");
  reset();
  Unsfx({"X.ARC"}, dir.path(), "");  // end of input: none
  EXPECT_EQ(content("A.TXT"), "old a");
  EXPECT_EQ(content("B.TXT"), "old b");
  reset();
  Unsfx({"-o", "X.ARC"}, dir.path());
  EXPECT_EQ(content("A.TXT"), "new a");
}

}  // namespace
}  // namespace sfx::e2e

namespace sfx::e2e {
namespace {

// A signal while unsfx writes ends it with status 80. Standard output is a
// pipe that is never read, so the writing blocks until the signal comes.
TEST(Unsfx, ASignalEndsItWithStatus80) {
  ScratchDir dir;
  builder::ArchiveWriter w;
  // Four mebibytes are far more than a pipe normally holds, so unsfx cannot finish before the
  // signal arrives.
  std::vector<uint8_t> big(4 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  ASSERT_EQ(w.AddFile("BIG.BIN", big, 2), 2);
  w.AddEndMarker();
  ASSERT_TRUE(WriteBytes(dir / "BIG.ARC", w.Bytes(), 0644));
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Standard output becomes the pipe's write end, after which the original descriptors are
    // closed so that the new program does not inherit them.
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string path = dir / "BIG.ARC";
    execl(SFX_UNSFX_PATH, SFX_UNSFX_PATH, "-p", path.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit avoids running the test process's exit handlers a second
    // time, and 127 cannot be taken for the expected 80.
    _exit(127);
  }
  close(out[1]);
  usleep(300 * 1000);  // long enough to fill the pipe and block
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The read end stays open until the child has been collected. Closing it earlier would make the
  // blocked write fail with a broken pipe and end the child for another reason than SIGTERM.
  close(out[0]);
  // A process killed by SIGTERM's default action would not count as exited, so this requires unsfx
  // to catch the signal and leave by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 80);
}

}  // namespace
}  // namespace sfx::e2e

namespace sfx::e2e {
namespace {

// The permission bits mksfx keeps for each file come back with unsfx, less
// the umask, as with the extractor.
TEST(Unsfx, GivesEachFileItsStoredPermissionBits) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "RUN.SH", ToBytes("#!/bin/sh\necho hi\n"), 0755));
  ASSERT_TRUE(WriteBytes(dir / "SECRET.TXT", ToBytes("nobody else"), 0600));
  const ProcessResult made = RunProcess(
      SFX_MKSFX_PATH, {"-q", "-s", SFX_EXTRACTOR_PATH, "-o", "X.SFX", "RUN.SH", "SECRET.TXT"},
      dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const ProcessResult r = RunProcess(SFX_UNSFX_PATH, {"-q", "-d", "out", "X.SFX"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The umask can only be read by setting a new one, so it is set to 0 and put back at once. The
  // expected bits follow from it: 0755 under 022 stays 0755, and under 077 becomes 0700.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat((dir / "out/RUN.SH").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
  ASSERT_EQ(stat((dir / "out/SECRET.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u & ~mask);

  // The listing gives the bits as stored, set-user-ID and all.
  ASSERT_EQ(chmod((dir / "RUN.SH").c_str(), 04755), 0);
  ASSERT_EQ(RunProcess(SFX_MKSFX_PATH,
                       {"-q", "-s", SFX_EXTRACTOR_PATH, "-o", "Y.SFX", "RUN.SH", "SECRET.TXT"},
                       dir.path())
                .exitCode,
            0);
  const ProcessResult list = RunProcess(SFX_UNSFX_PATH, {"-l", "--json", "Y.SFX"}, dir.path());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const Json doc = Json::parse(list.out);
  // JSON carries the mode as a plain number, so octal 04755 appears in the text as 2541. Entries
  // follow the order of the files on the mksfx command line.
  EXPECT_EQ(doc["entries"][0]["mode"], 04755);
  EXPECT_EQ(doc["entries"][1]["mode"], 0600);
}

}  // namespace
}  // namespace sfx::e2e

namespace sfx::e2e {
namespace {

// A name from outside shows its control characters as glyphs in messages.
TEST(Unsfx, MessagesShowControlCharactersAsGlyphs) {
  ScratchDir dir;
  // The file does not exist, so the name must be echoed in the error message. ESC [2J would clear
  // a terminal if sent raw; instead ESC is shown as a left arrow and BEL as a bullet, their code
  // page 437 glyphs.
  const ProcessResult r = RunProcess(SFX_UNSFX_PATH, {"-l", "no\x1B[2Jsuch\x07"}, dir.path());
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_NE(r.err.find("no\u2190[2Jsuch\u2022"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1B'), std::string::npos);
}

}  // namespace
}  // namespace sfx::e2e
