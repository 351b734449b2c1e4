// Permission bits kept in 0x55 records: the walk that finds them and its
// table, the platform call that applies them, whole runs in-process (comments
// print as they always did) and round trips through mksfx and the stub.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "archive/mode_records.h"
#include "builder/archive_writer.h"
#include "support/process.h"
#include "support/test_support.h"
#include "sys/posix_platform.h"

namespace sfx {
namespace {

using archive::ModeTable;
using archive::NoMode;
using builder::ArchiveWriter;
using Bytes = std::vector<uint8_t>;

// The umask for one scope; children started in it inherit it.
class Umask {
 public:
  // umask sets the new mask and returns the old one, which the destructor puts back. The mask
  // belongs to the whole process, so it also governs files that the test itself creates while the
  // object lives.
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }
  // A copy would restore the old mask a second time, possibly in the middle of another scope.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

// Drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, so a test notices
// if one of them was set.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Octal(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(v));
  return text;
}

// ---- The table ---------------------------------------------------------------

TEST(ModeTable, KeepsTheFirstRecordPerEntryAndForgetsOnClear) {
  // Static, as the stub keeps it: 128 KiB on the stack is more than a test
  // thread should take.
  static ModeTable table;
  // A static table keeps its contents between runs of the test in one process, so it is cleared
  // before use.
  table.Clear();
  table.Keep(0, 0755);  // the archive, not an entry
  // 0100644 is how stat reports a regular file with mode 0644; the type bits in front must not be
  // kept.
  table.Keep(1, 0100644);
  table.Keep(1, 0600);
  table.Keep(2, 04755);
  table.Keep(3, 0);  // no bit at all is a mode too
  table.Keep(65535, 0700);
  EXPECT_EQ(table.Find(0), NoMode);
  EXPECT_EQ(table.Find(1), 0644u) << "type bits dropped, the first record holds";
  EXPECT_EQ(table.Find(2), 04755u) << "the table keeps all twelve bits";
  EXPECT_EQ(table.Find(3), 0u);
  EXPECT_EQ(table.Find(4), NoMode);
  EXPECT_EQ(table.Find(65535), 0700u);
  // Entry numbers have 16 bits, so 65536 and above must be turned away and not cut down: 65537 cut
  // to 16 bits would be 1.
  EXPECT_EQ(table.Find(65536), NoMode);
  EXPECT_EQ(table.Find(65537), NoMode) << "no wrap onto entry 1";
  table.Clear();
  for (uint32_t n : {1u, 2u, 3u, 65535u}) EXPECT_EQ(table.Find(n), NoMode) << n;
  table.Keep(1, 0600);
  EXPECT_EQ(table.Find(1), 0600u) << "kept anew after a clear";
}

// ---- The walk ----------------------------------------------------------------

TEST(ModeRecords, WalkKeepsWhatItMayAndPutsTheHandleBack) {
  using Modes = std::map<uint32_t, uint32_t>;
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*build)(ArchiveWriter&);
    Modes expected;
    uint32_t failReadAt = 0;  // a read error on this read (1 = the first)
  };
  const Case cases[] = {
      {"one per entry",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0755);
         w.AddModeRecord(2, 0644);
         w.AddModeRecord(3, 0600);
         w.AddExtEnd();
       },
       {{1, 0755}, {2, 0644}, {3, 0600}}},
      {"in any order, among comments and records of other types",
       [](ArchiveWriter& w) {
         w.AddComment(0, "archive");
         w.AddModeRecord(3, 0600);
         w.AddComment(1, "one");
         // The 13 bytes of data all look like the start of a record, so the walk gets past them
         // correctly only by using the record's length.
         w.AddExtRecord(7, 2, Bytes(13, 0xFE));
         w.AddModeRecord(1, 0755);
         w.AddComment(3, "three");
         w.AddExtEnd();
       },
       {{1, 0755}, {3, 0600}}},
      {"entry 0 is ignored",
       [](ArchiveWriter& w) {
         w.AddModeRecord(0, 0755);
         w.AddModeRecord(2, 0640);
       },
       {{2, 0640}}},
      {"a second record for an entry is ignored",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0700);
         w.AddModeRecord(1, 0777);
         w.AddModeRecord(2, 0644);
       },
       {{1, 0700}, {2, 0644}}},
      {"lengths other than 4 are passed over by their length",
       [](ArchiveWriter& w) {
         // The last four of the 8 bytes look like the header of a mode record for entry 2. A walk
         // that took just 4 bytes of data would stumble into them. The good record for entry 4
         // shows that the walk stays in step.
         w.AddExtRecordWithLength(0x55, 1, 8, {0xED, 0x01, 0, 0, 0xFE, 0x55, 0x02, 0x00});
         w.AddExtRecordWithLength(0x55, 2, 0, {});
         w.AddExtRecordWithLength(0x55, 3, 3, {0xED, 0x01, 0});
         w.AddModeRecord(4, 0750);
       },
       {{4, 0750}}},
      {"bits above 07777 are dropped",
       [](ArchiveWriter& w) { w.AddModeRecord(1, 0xFFFFF000u | 04755); },
       {{1, 04755}}},
      {"the last entry number",
       [](ArchiveWriter& w) { w.AddModeRecord(65535, 0711); },
       {{65535, 0711}}},
      {"the walk ends at the end of the list",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0755);
         w.AddExtEnd();
         // This record is well formed, but it stands behind the end of the list and must not
         // count.
         w.AddModeRecord(2, 0755);
       },
       {{1, 0755}}},
      {"and at a record whose first byte is not 0xFE",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0755);
         w.AddRaw({0x00});
         w.AddModeRecord(2, 0755);
       },
       {{1, 0755}}},
      {"and at a header cut short",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0755);
         // Seven of the eight header bytes: the top byte of the length is missing.
         w.AddRaw({0xFE, 0x55, 0x02, 0x00, 0x04, 0x00, 0x00});
       },
       {{1, 0755}}},
      {"and at a mode cut short",
       [](ArchiveWriter& w) {
         w.AddModeRecord(1, 0755);
         // The header is whole and promises 4 bytes, but only three follow, so entry 2 gets no
         // mode.
         w.AddRaw({0xFE, 0x55, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0xED, 0x01, 0x00});
       },
       {{1, 0755}}},
      {"and at a length that reaches beyond the file",
       [](ArchiveWriter& w) {
         // The good record behind it must not be found either: the walk stops here and does not
         // search for the next marker.
         w.AddExtRecordWithLength(1, 0, 0xFFFFFFF0u, Bytes(5, 'x'));
         w.AddModeRecord(1, 0755);
       },
       {}},
      {"and, in silence, at a read error",
       [](ArchiveWriter& w) {
         // The third read comes after the first record is complete and before the second one is,
         // so what was already kept stays in the table.
         w.AddModeRecord(1, 0755);
         w.AddModeRecord(2, 0644);
       },
       {{1, 0755}},
       3},
      {"nothing behind the marker", [](ArchiveWriter&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveWriter w;
    // Six bytes in front of the records, which is why the handle is moved to 6 below and must be
    // back at 6 after the walk.
    w.AddRaw(testing::Bytes("before"));  // the walk starts where the handle stands
    c.build(w);
    testing::TempDir dir;
    testing::WriteFile(dir / "A.SFX", w.Bytes());
    testing::ScriptedPlatform platform;
    const sys::DosResult open = platform.OpenForReading((dir / "A.SFX").c_str());
    ASSERT_TRUE(open.ok);
    platform.MoveFilePointer(open.value, 0, 6);
    // Set right before the walk, so that the failure hits one of the walk's own reads.
    platform.failReadAt = c.failReadAt;

    static ModeTable table;
    table.Clear();
    archive::ReadModeRecords(platform, open.value, table);

    Modes found;
    // Tries each number from 0 to 65536, so a mode kept under a number that is not expected also
    // fails the comparison.
    for (uint32_t n = 0; n <= 0x10000; ++n)
      if (table.Find(n) != NoMode) found[n] = table.Find(n);
    EXPECT_EQ(found, c.expected);
    // Moving by 0 from the current position, origin 1, changes nothing and returns where the
    // handle stands.
    EXPECT_EQ(platform.MoveFilePointer(open.value, 1, 0), 6u) << "the handle is put back";
    EXPECT_EQ(platform.console(), "");
    platform.CloseFile(open.value);
  }
}

// ---- The platform --------------------------------------------------------------

TEST(SetFileMode, GivesThePermissionBitsLessTheUmaskNeverTheSpecialOnes) {
  struct Case {
    uint32_t stored;
    mode_t mask;
    mode_t expected;
  };
  // The special bits go first, then the umask: 02711 loses its set-group-ID bit and becomes 0711,
  // and umask 027 takes the last digit away, which leaves 0710.
  const Case cases[] = {
      {0755, 022, 0755},  {0755, 077, 0700},  {0644, 022, 0644}, {0644, 077, 0600},
      {04755, 022, 0755}, {07777, 0, 0777},   {02711, 027, 0710}, {0400, 022, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Octal(c.stored) + " under umask " + Octal(c.mask));
    testing::TempDir dir;
    sys::PosixPlatform platform(-1, -1);
    // In force before the file is created and until its mode is checked, since the result depends
    // on it.
    Umask mask(c.mask);
    const sys::DosResult created = platform.CreateFile((dir / "F.BIN").c_str());
    ASSERT_TRUE(created.ok);
    const uint8_t data[] = {'d', 'a', 't', 'a'};
    ASSERT_TRUE(platform.WriteFile(created.value, data, 4).ok);
    platform.SetFileMode(created.value, c.stored);
    // Bytes still held back go out after the mode is set, also without a
    // write permission bit.
    ASSERT_TRUE(platform.WriteFile(created.value, data, 4).ok);
    // The commit comes before the checks, so that bytes still held back are in the file when it is
    // read.
    ASSERT_TRUE(platform.CommitFile(created.value).ok);
    EXPECT_EQ(ModeOf(dir / "F.BIN"), c.expected);
    EXPECT_EQ(testing::ReadFile(dir / "F.BIN"), testing::Bytes("datadata"));
  }
}

// ---- Whole runs in-process ---------------------------------------------------

// Three entries F1.TXT to F3.TXT; records() adds the extended records.
Bytes ThreeEntries(void (*records)(ArchiveWriter&)) {
  // Entries are numbered in the order they are added, from 1, and the records refer to them by
  // that number. The end marker must come before the records, which stand behind it.
  ArchiveWriter w;
  for (int i = 1; i <= 3; ++i)
    w.AddFile("F" + std::to_string(i) + ".TXT", testing::Bytes("file " + std::to_string(i)), 2);
  w.AddEndMarker();
  records(w);
  return w.Bytes();
}

TEST(ModeRun, RecordsAmongCommentsPrintNothingAndGiveTheirEntriesTheirBits) {
  // The same comments and the same record of another type as in the second archive, but without
  // mode records, so the two runs can be compared directly.
  const Bytes plain = ThreeEntries([](ArchiveWriter& w) {
    w.AddComment(0, "About the archive\r\n");
    w.AddComment(1, "one");
    w.AddExtRecord(9, 2, testing::Bytes("other"));
    w.AddComment(2, "two");
    w.AddComment(3, "three");
    w.AddExtEnd();
  });
  const Bytes withModes = ThreeEntries([](ArchiveWriter& w) {
    w.AddModeRecord(0, 0777);  // not an entry
    w.AddComment(0, "About the archive\r\n");
    w.AddModeRecord(3, 04755);
    w.AddComment(1, "one");
    // The bytes 0xFF 0x01 would be mode 0777 if the length of 8 were overlooked; F1.TXT ending up
    // as 0644 shows that they were not used.
    w.AddExtRecordWithLength(0x55, 1, 8, {0xFF, 0x01, 0, 0, 0, 0, 0, 0});  // passed over
    w.AddExtRecord(9, 2, testing::Bytes("other"));
    w.AddModeRecord(2, 0700);
    w.AddModeRecord(2, 0777);  // a second record for entry 2
    w.AddComment(2, "two");
    w.AddModeRecord(4, 0711);  // no such entry
    w.AddComment(3, "three");
    w.AddExtEnd();
  });
  Umask mask(022);
  testing::InProcessRun before;
  before.SetArchive(plain);
  EXPECT_EQ(before.Run(), 0);
  testing::InProcessRun after;
  after.SetArchive(withModes);
  EXPECT_EQ(after.Run(), 0);

  EXPECT_EQ(after.console(), before.console()) << "the same text, byte for byte";
  EXPECT_NE(before.console().find("About the archive"), std::string::npos);
  EXPECT_TRUE(before.platform.modesSet.empty());
  // One call for each entry that has a mode, in the order of extraction and not of the records.
  // The stored 04755 is passed on whole, and the file still ends up as 0755 because the platform
  // drops the special bit.
  EXPECT_EQ(after.platform.modesSet, (std::vector<uint32_t>{0700, 04755}));
  for (const char* name : {"F1.TXT", "F2.TXT", "F3.TXT"})
    EXPECT_EQ(ModeOf(before.outDir + "/" + name), 0644u) << name;
  // Without a usable record the file has what a new file gets: 0666 less umask 022 is 0644.
  EXPECT_EQ(ModeOf(after.outDir + "/F1.TXT"), 0644u) << "its only record has length 8";
  EXPECT_EQ(ModeOf(after.outDir + "/F2.TXT"), 0700u);
  EXPECT_EQ(ModeOf(after.outDir + "/F3.TXT"), 0755u) << "never set-user-ID";
  for (const char* name : {"F1.TXT", "F2.TXT", "F3.TXT"})
    EXPECT_EQ(testing::ReadFile(after.outDir + "/" + name),
              testing::ReadFile(before.outDir + "/" + name));
}

TEST(ModeRun, DamageBehindTheRecordsLosesBitsNeverAComment) {
  // The bad byte ends the walk; the comment reader, reading ahead to the
  // first comment when the first pass ends, warns, scans on and still finds
  // the comment behind it, as it always did.
  const Bytes archive = ThreeEntries([](ArchiveWriter& w) {
    w.AddModeRecord(1, 0700);
    // Neither byte is 0xFE, so the walk stops here with the mode of entry 1 in hand and does not
    // reach the record for entry 2.
    w.AddRaw({0x00, 0x11});
    w.AddModeRecord(2, 0700);
    w.AddComment(3, "three");
    w.AddExtEnd();
  });
  Umask mask(022);
  testing::InProcessRun r;
  r.SetArchive(archive);
  EXPECT_EQ(r.Run(), 0);
  // The 14 skipped bytes are the two bad ones and the 12 of the mode record for entry 2, which lie
  // between the damage and the comment.
  EXPECT_EQ(r.console(), "Warning!  Encountered bad archive header!\nSkipped 14 bytes.\n" +
                             testing::ExpandedLine("F1.TXT") + testing::ExpandedLine("F2.TXT") +
                             "three\n" + testing::ExpandedLine("F3.TXT"));
  EXPECT_EQ(r.platform.modesSet, (std::vector<uint32_t>{0700}));
  EXPECT_EQ(ModeOf(r.outDir + "/F1.TXT"), 0700u);
  EXPECT_EQ(ModeOf(r.outDir + "/F2.TXT"), 0644u);
}

TEST(ModeRun, AFailedEntryLeavesTheOldFileAndItsModeAsTheyWere) {
  // F1.TXT fails its check: its bits never reach the file that stood there.
  ArchiveWriter w;
  const Bytes data = testing::Bytes("new text");
  builder::EntryFields bad = builder::MakeEntryFields(2, "F1.TXT", data, data.size(), 0x5A21, 0);
  // Flipping one bit of the checksum makes the check fail while the data itself stays as it was.
  bad.crc ^= 1;
  w.AddEntry(bad, data);
  w.AddFile("F2.TXT", testing::Bytes("second"), 2);
  w.AddEndMarker();
  w.AddModeRecord(1, 0755);
  w.AddModeRecord(2, 0750);
  w.AddExtEnd();
  Umask mask(022);
  testing::InProcessRun r;
  r.SetArchive(w.Bytes());
  testing::WriteFile(r.outDir + "/F1.TXT", testing::Bytes("old text"));
  ASSERT_EQ(chmod((r.outDir + "/F1.TXT").c_str(), 0640), 0);
  // Lets the run replace the existing file without asking, so the failed check is what saves the
  // old one.
  r.run->overwriteFlag = OverwriteAlways;
  // One failed entry makes the run return 1, but F2.TXT behind it is still extracted and given its
  // mode.
  EXPECT_EQ(r.Run(), 1);
  EXPECT_EQ(testing::ReadFile(r.outDir + "/F1.TXT"), testing::Bytes("old text"));
  EXPECT_EQ(ModeOf(r.outDir + "/F1.TXT"), 0640u);
  EXPECT_EQ(ModeOf(r.outDir + "/F2.TXT"), 0750u);
  EXPECT_EQ(r.platform.modesSet, (std::vector<uint32_t>{0750})) << "asked only for a whole file";
}

// ---- Round trips through mksfx and the stub ------------------------------------

TEST(ModeRoundTrip, MksfxKeepsTheBitsAndTheStubGivesThemBackLessTheUmask) {
  struct File {
    const char* name;
    mode_t mode;
  };
  const File files[] = {
      {"PROG", 0755}, {"DATA.TXT", 0644}, {"SECRET.KEY", 0600}, {"SUID.BIN", 04755}};
  // Two masks, so that a result cannot be right merely because it equals the stored mode: under
  // 022 these files keep their permission bits, under 077 some lose theirs.
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + Octal(mask));
    e2e::ScratchDir dir;
    std::vector<std::string> args = {"-q", "-s", SFX_EXTRACTOR_PATH, "-o", "OUT.SFX"};
    for (const File& f : files) {
      ASSERT_TRUE(e2e::WriteBytes(dir / f.name, e2e::ToBytes(std::string("is ") + f.name), f.mode));
      // The mode asked for at creation can be narrowed by the umask, so it is confirmed before
      // anything is built on it.
      ASSERT_EQ(ModeOf(dir / f.name), f.mode);
      args.push_back(f.name);
    }
    // Begins after the input files are written, so they have their full modes, and covers both
    // mksfx and the extractor, which inherit it.
    Umask scope(mask);
    const e2e::ProcessResult made = e2e::RunProcess(SFX_MKSFX_PATH, args, dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Bytes first = e2e::FileBytes(dir / "OUT.SFX");
    // The second run writes over the first output, so the bytes of the first were read into memory
    // beforehand.
    const e2e::ProcessResult again = e2e::RunProcess(SFX_MKSFX_PATH, args, dir.path());
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(e2e::FileBytes(dir / "OUT.SFX"), first) << "the output is reproducible";

    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    // The argument names the directory to extract into, which keeps the results apart from the
    // input files of the same names.
    const e2e::ProcessResult ran = e2e::RunProcess(dir / "OUT.SFX", {"out"}, dir.path());
    EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    for (const File& f : files) {
      SCOPED_TRACE(f.name);
      const std::string out = dir / ("out/" + std::string(f.name));
      EXPECT_EQ(e2e::FileBytes(out), e2e::ToBytes(std::string("is ") + f.name));
      // For SUID.BIN under umask 077, 04755 first becomes 0755 and then 0700.
      EXPECT_EQ(ModeOf(out), f.mode & 0777 & ~mask);
    }
  }
}

TEST(ModeRoundTrip, AnArchiveWithoutRecordsExtractsAsBefore) {
  // Made as every archive was before the records: the files get what a new
  // file gets, 0666 less the umask, and the console shows what it showed.
  ArchiveWriter w;
  // Method 2 for one byte and method 3 for a long run of equal bytes, so both ways of writing a
  // file are covered.
  w.AddFile("A.TXT", testing::Bytes("a"), 2);
  w.AddFile("B.TXT", testing::Bytes("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), 3);
  w.AddEndMarker();
  w.AddComment(0, "old");
  w.AddComment(2, "about B");
  w.AddExtEnd();
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    e2e::ScratchDir dir;
    // Made before the new umask applies, so the mask affects the extraction and not the archive
    // file.
    const std::string sfx = e2e::MakeSfxFile(dir.path(), "OLD.SFX", w.Bytes());
    Umask scope(mask);
    const e2e::ProcessResult ran = e2e::RunProcess(sfx, {}, dir.path());
    EXPECT_EQ(ran.exitCode, 0);
    // The archive comment comes first, and a file's comment comes right before the line for that
    // file; A.TXT has none.
    EXPECT_EQ(ran.out, "old\n" + e2e::Finished("A.TXT") + "about B\n" + e2e::Finished("B.TXT"));
    // The umask gives 0644 in the first round and 0600 in the second.
    EXPECT_EQ(ModeOf(dir / "A.TXT"), 0666 & ~mask);
    EXPECT_EQ(ModeOf(dir / "B.TXT"), 0666 & ~mask);
  }
}

}  // namespace
}  // namespace sfx
