// The extractor as a real process: self-extracting files built from the
// built stub, run in fresh folders, with their console bytes, exit status,
// files and file times checked.
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"
#include "builder/pack.h"
#include "extract/crc16.h"
#include "app/expand_entry.h"
#include "extract/method_table.h"
#include "support/process.h"

namespace sfx::e2e {
namespace {

using builder::ArchiveWriter;
using builder::EntryFields;
using Bytes = std::vector<uint8_t>;

// A root folder for one case, holding the folder the program runs in ("run")
// so that nothing written beside the run folder goes unseen.
struct Sandbox {
  // Declared ahead of run because members are initialised in declaration order and run's
  // initialiser reads root. Swapping the two would use root before it exists.
  ScratchDir root;
  std::string run;
  // Empty until Build fills it in, and Run starts whatever path stands here, so Build must come
  // before Run. A second Build makes later runs use the newer file.
  std::string sfx;

  Sandbox() : run(root / "run") { mkdir(run.c_str(), 0755); }

  std::string Path(const std::string& name) const { return run + "/" + name; }

  // Writes the self-extracting file into the run folder.
  void Build(const std::vector<uint8_t>& archive, const std::string& name = "TEST.EXE") {
    sfx = MakeSfxFile(run, name, archive);
  }
  // Runs the built file with the run folder as its current folder, so relative output paths land
  // there. The bytes in keys are the program's input. With the default empty string, an overwrite
  // question meets end of input at once, which counts as No.
  ProcessResult Run(const std::vector<std::string>& args = {}, const std::string& keys = "") {
    return RunProcess(sfx, args, run, keys);
  }
  std::vector<std::string> RunFolder() const { return ListDir(run); }
  // Lists the level above the run folder. A test that expects just "run" here proves that no entry
  // climbed out through ".." or a link.
  std::vector<std::string> RootFolder() const { return ListDir(root.path()); }
};

Bytes Text(const std::string& s) { return ToBytes(s); }

// Bytes with long runs, a literal 0x90 and a run of it, so that run-length
// packing has real work to do.
Bytes RunnyData(size_t size, uint8_t seed) {
  // A fixed 32-bit generator that wraps on overflow, so the same size and seed give the same bytes
  // on each call. The tests rely on this, since they build the data once for the archive and again
  // for the comparison.
  Bytes d;
  uint32_t x = seed * 2654435761u + 1;
  while (d.size() < size) {
    x = x * 1103515245u + 12345u;
    const uint8_t b = static_cast<uint8_t>(x >> 24);
    // About one step in seven gives a run of 50 to 449 equal bytes, the others a single byte. The
    // inner loop cuts the run short once size is reached.
    const size_t run = (x >> 8) % 7 == 0 ? 50 + (x >> 16) % 400 : 1;
    for (size_t i = 0; i < run && d.size() < size; ++i) d.push_back(b);
    // The low byte of this generator passes through all 256 values before it repeats, so 0x33
    // comes up once in every 256 steps and the 0x90 bytes stay rare.
    if ((x & 0xFF) == 0x33) d.push_back(0x90);
  }
  return d;
}

// Takes one byte from the top of each generator step, where the bits repeat far less regularly
// than at the bottom. Like RunnyData it depends on nothing but its arguments, so a second call
// gives equal data to compare with.
Bytes Mixed(size_t size, uint8_t seed) {
  Bytes d(size);
  uint32_t x = seed + 77u;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

// Adds a file with the method forced; fails the test if it was not used.
void AddForced(ArchiveWriter& w, const std::string& name, const Bytes& data, int method,
               uint16_t date = 0x5A21, uint16_t time = 0x6000) {
  // AddFile returns the method it really used, and a fallback to another one would quietly turn a
  // run-length test into a stored test. EXPECT lets the caller carry on, so the name shown tells
  // which entry failed. The default date and time words are 2025-01-01 12:00:00, as the listing
  // test shows.
  EXPECT_EQ(w.AddFile(name, data, method, date, time), method) << name;
}

// A stored entry whose header says what the caller wants.
void AddStoredEntry(ArchiveWriter& w, const std::string& name, const Bytes& data,
                    uint8_t method = 2) {
  // The data goes in unpacked whatever method is given, so the packed and original sizes are
  // equal. This gives headers for methods the tests have no packer for, and names that are put in
  // byte for byte.
  EntryFields f = builder::MakeEntryFields(method, "", data, data.size(), 0x5A21, 0x6000);
  // The name field is cleared first so that zeros follow a short name. At most 12 bytes are
  // copied, and an empty name leaves the whole field zero, which one of the unsafe-name cases
  // relies on.
  f.name.fill(0);
  std::memcpy(f.name.data(), name.data(), std::min<size_t>(name.size(), 12));
  w.AddEntry(f, data);
}

// Closes an archive that has no comments. Extended records belong between these two calls, so
// tests with comments make the calls themselves and add the records in between.
void Finish(ArchiveWriter& w) {
  w.AddEndMarker();
  w.AddExtEnd();
}

// ---- 1. A good archive -------------------------------------------------------

struct GoodFile {
  // One row serves both sides of the test: GoodArchive packs it, and the test then checks the
  // extracted content and file time against the same values.
  std::string name;
  Bytes data;
  int method;
  uint16_t date, time;
};

std::vector<GoodFile> GoodFiles() {
  // The dates reach both ends of what a DOS date can hold, 1980-01-01 and 2107-12-31. The seconds
  // are all even because a DOS time counts in steps of two, so an odd value could not come back
  // unchanged.
  return {
      {"README.TXT", Text("Hello, world.\r\nSecond line.\r\n"), 2, DosDate(2023, 6, 15),
       DosTime(13, 45, 30)},
      {"RUNS.DAT", RunnyData(20000, 1), 3, DosDate(1999, 12, 31), DosTime(23, 59, 58)},
      {"EMPTY.TXT", {}, 2, DosDate(1980, 1, 1), DosTime(0, 0, 0)},
      // Larger than the biggest input buffer, so it is written in two chunks.
      {"BIG.BIN", Mixed(70000, 3), 2, DosDate(2107, 12, 31), DosTime(12, 0, 2)},
      {"SMALL.RLE", Text("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\x90\x90\x90\x90\x90"), 3,
       DosDate(2010, 2, 28), DosTime(6, 7, 8)},
  };
}

Bytes GoodArchive() {
  ArchiveWriter w;
  for (const GoodFile& f : GoodFiles()) AddForced(w, f.name, f.data, f.method, f.date, f.time);
  w.AddEndMarker();
  // Comments name their entry by its place in the archive, counted from 1, and 0 stands for the
  // archive itself. So 2 is RUNS.DAT, 3 is EMPTY.TXT and 5 is SMALL.RLE, while README.TXT and
  // BIG.BIN have none.
  w.AddComment(0, "Archive comment.\r\nIts second line.");
  w.AddExtRecord(2, 1, Text("a record of another type, passed over"));
  w.AddComment(2, "About RUNS.DAT");
  w.AddExtRecord(7, 3, Text("another one"));
  w.AddComment(3, "");  // an empty comment prints an empty line
  w.AddComment(5, "Last one.\r\n");
  w.AddExtEnd();
  return w.Bytes();
}

std::string GoodConsole() {
  // Must be kept in step with GoodFiles and GoodArchive. Each comment stands before its entry, and
  // a line end in an archive shows as a plain newline. A newline is added behind every comment, so
  // "Last one.\r\n" ends in two and the empty comment gives one bare line. The two records of
  // other types leave no trace.
  return "Archive comment.\nIts second line.\n" + Finished("README.TXT") +
         "About RUNS.DAT\n" + Finished("RUNS.DAT") + "\n" + Finished("EMPTY.TXT") +
         Finished("BIG.BIN") + "Last one.\n\n" + Finished("SMALL.RLE");
}

// These runs also show that the stub reads its ArchiveLocation record at run
// time: the stub was built with the unpatched record (archiveOffset
// 0xFFFFFFFF), and only the copy patched by MakeSelfExtractor finds its
// archive behind the program.
TEST(E2eGoodArchive, ExtractsEverywhereWithBytesAndTimes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the root folder
    std::string outDir;             // where the files land, "@" likewise
  };
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"relative", {"out"}, "out"},
      {"relative with a slash", {"out/sub"}, "out/sub"},
      {"relative, trailing slash", {"out/sub/"}, "out/sub"},
      {"absolute", {"@/abs"}, "@/abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    auto resolve = [&](std::string s) {
      // Replaces the leading "@" by the real root path, which is known only once the sandbox
      // exists: "@/abs" becomes the root path followed by "/abs". Other strings pass unchanged.
      if (!s.empty() && s[0] == '@') s = box.root.path() + s.substr(1);
      return s;
    };
    // All the target folders exist beforehand, so these cases test where files land and not how
    // folders are made. mkdir makes one level at a time, so "out" has to come before "out/sub".
    mkdir(box.Path("out").c_str(), 0755);
    mkdir(box.Path("out/sub").c_str(), 0755);
    mkdir((box.root / "abs").c_str(), 0755);
    box.Build(GoodArchive());
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(resolve(a));

    const ProcessResult r = box.Run(args);
    EXPECT_EQ(r.out, GoodConsole());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);

    std::string outDir = resolve(c.outDir);
    // Turns the case's folder into a full path for the checks. An empty one becomes the run folder
    // itself, "out/sub" is put under the run folder, and one that starts with a slash stays as it
    // is.
    if (outDir.empty() || outDir[0] != '/') outDir = box.run + (outDir.empty() ? "" : "/" + outDir);
    for (const GoodFile& f : GoodFiles()) {
      SCOPED_TRACE(f.name);
      const std::string path = outDir + "/" + f.name;
      EXPECT_EQ(FileBytes(path), f.data);
      struct stat st;
      // An ASSERT, because st holds nothing usable when stat fails and the checks below read it.
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, UtcFromDos(f.date, f.time));
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
}

// ---- 2. Failure paths and the exit status ------------------------------------

TEST(E2eFailures, CrcMismatchDeletesTheFileAndTheRunGoesOn) {
  Sandbox box;
  ArchiveWriter w;
  AddForced(w, "A.TXT", Text("first file\r\n"), 2);
  // Covers both ways of expanding, stored and run-length, with good entries before and after so
  // that the output shows the run going on past each failure.
  for (const uint8_t method : {uint8_t{2}, uint8_t{3}}) {
    const Bytes data = RunnyData(3000, method);
    Bytes packed = data;
    if (method == 3) {
      ASSERT_TRUE(builder::PackRunLength(data.data(), data.size(), packed));
    }
    // The CRC and original size come from the unpacked data, while the packed size is passed
    // separately, since for method 3 the two sizes differ.
    EntryFields f = builder::MakeEntryFields(method, method == 2 ? "B.TXT" : "C.RLE", data,
                                             packed.size(), 0x5A21, 0x6000);
    // Flipping one bit of the header's CRC is sure to make it differ from the right one. The
    // packed bytes stay good, so expansion runs to its end and only the final comparison fails.
    f.crc ^= 0x0100;
    w.AddEntry(f, packed);
  }
  AddForced(w, "D.TXT", Text("last file\r\n"), 3);
  Finish(w);
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  EXPECT_EQ(r.out, Finished("A.TXT") + CrcMismatch("B.TXT") + CrcMismatch("C.RLE") +
                       Finished("D.TXT"));
  EXPECT_EQ(r.exitCode, 1);
  // B.TXT and C.RLE must be gone, although their data was expanded before the mismatch could be
  // known. Expected folder lists are in byte order, with capitals before small letters, as the
  // checks on "TEST.EXE" and "out" show.
  EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"A.TXT", "D.TXT", "TEST.EXE"}));
  EXPECT_EQ(FileBytes(box.Path("D.TXT")), Text("last file\r\n"));
}

// Methods 8 to 11 are being written by others; until a method is supported
// the extractor says so, and the expectation follows what it supports.
std::string ConsoleForUnsupportedOr(int method, const std::string& supported) {
  // Asks the same method table that the extractor is built with, so the expected text changes by
  // itself when a method is added to the table.
  return extract::MethodSupported(static_cast<uint8_t>(method)) ? supported
                                                                : NotSupported(method);
}

TEST(E2eFailures, UnsupportedMethodIsReportedAndTheNextEntryExtracted) {
  Sandbox box;
  ArchiveWriter w;
  std::string expected;
  std::vector<std::string> files = {"TEST.EXE"};
  // Each unsupported entry is followed by a stored one. The expected text holds no bad-header
  // warning between them, so the extractor has to pass over exactly the packed size to land on the
  // next header.
  for (const int method : {1, 4, 5, 6, 7}) {
    AddStoredEntry(w, "M" + std::to_string(method) + ".DAT", Text("packed somehow"),
                   static_cast<uint8_t>(method));
    const std::string next = "N" + std::to_string(method) + ".TXT";
    AddForced(w, next, Text("after " + std::to_string(method)), 2);
    expected += NotSupported(method) + Finished(next);
    files.push_back(next);
  }
  Finish(w);
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exitCode, 1);  // entries that were never written
  // The names were added in archive order, with TEST.EXE first, while the folder list comes back
  // sorted.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(box.RunFolder(), files);
}

TEST(E2eFailures, Method8WidthAbove13) {
  struct Case {
    const char* what;
    bool zeroSize;  // packedSize 0: the width byte is the next header's 0x1A
    Bytes packed;
    int width;
  };
  // 14 is the smallest width above the limit of 13. In the second case the entry has no packed
  // bytes, so the byte read as the width is 0x1A, which is 26.
  const Case cases[] = {
      {"width byte 14", false, {14, 0x00, 0x01, 0x02}, 14},
      {"packedSize 0", true, {}, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    ArchiveWriter w;
    EntryFields f = builder::MakeEntryFields(8, "W.DAT", Text("0123456789"), c.packed.size(),
                                             0x5A21, 0x6000);
    w.AddEntry(f, c.packed);
    AddForced(w, "NEXT.TXT", Text("next"), 2);
    Finish(w);
    box.Build(w.Bytes());

    const ProcessResult r = box.Run();
    const bool supported = extract::MethodSupported(8);
    // NEXT.TXT must come out in both cases. When packedSize is 0 the width byte belongs to the
    // next header, so the extractor has to go on from where the entry's packed data ends and not
    // from the last byte it read.
    EXPECT_EQ(r.out, ConsoleForUnsupportedOr(8, ExpandingStart("W.DAT") +
                                                    "Packed with too many bits (" +
                                                    std::to_string(c.width) + ")\n") +
                         Finished("NEXT.TXT"));
    EXPECT_EQ(r.exitCode, supported ? 1 : 0);
    EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"NEXT.TXT", "TEST.EXE"}));
    EXPECT_EQ(FileBytes(box.Path("NEXT.TXT")), Text("next"));
  }
}

Bytes Garbage(size_t n, bool withMarker) {
  Bytes g(n, 0x55);
  // The values run from 0x40 to 0x71 and start over every 50 bytes, so 0x1A, the first byte of a
  // header, does not occur unless it is put in on purpose.
  for (size_t i = 0; i < n; ++i) g[i] = static_cast<uint8_t>(0x40 + i % 50);
  // Needs n above 40. The byte behind the marker is 0x40 + 41, or 0x69, which is no method number,
  // so the marker must not be taken for a header.
  if (withMarker) g[40] = 0x1A;  // followed by 0x43: method 67, no header
  return g;
}

TEST(E2eFailures, GarbageBeforeAHeaderIsSkippedAndCounted) {
  for (const bool between : {false, true}) {
    for (const bool withMarker : {false, true}) {
      SCOPED_TRACE(std::string(between ? "between entries" : "at the start") +
                   (withMarker ? ", with a stray 0x1A" : ""));
      Sandbox box;
      ArchiveWriter w;
      std::string expected;
      if (between) {
        AddForced(w, "A.TXT", Text("a"), 2);
        expected += Finished("A.TXT");
      }
      w.AddRaw(Garbage(100, withMarker));
      AddForced(w, "B.TXT", Text("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"), 3);
      Finish(w);
      // One warning and one count for the whole stretch. The stray 0x1A at byte 40 must not split
      // it into two reports or make the count fall short of 100.
      expected += BadHeaderWarning() + Skipped(100) + Finished("B.TXT");
      box.Build(w.Bytes());

      const ProcessResult r = box.Run();
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(FileBytes(box.Path("B.TXT")), Text("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
    }
  }
}

TEST(E2eFailures, BadHeaderAtTheVeryEndWarnsOnly) {
  Sandbox box;
  ArchiveWriter w;
  AddForced(w, "A.TXT", Text("a file"), 2);
  // The marker and a method number look right, but the name is cut off by the end of the file. No
  // header follows at which reading could resume, so the warning comes without a count of skipped
  // bytes.
  w.AddRaw({0x1A, 0x05, 'X'});  // a header cut short, no end marker
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  EXPECT_EQ(r.out, Finished("A.TXT") + BadHeaderWarning());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FileBytes(box.Path("A.TXT")), Text("a file"));
}

TEST(E2eFailures, ArchiveOfOnlyTheEndMarker) {
  for (const bool comment : {false, true}) {
    SCOPED_TRACE(comment ? "with an archive comment" : "bare");
    Sandbox box;
    ArchiveWriter w;
    w.AddEndMarker();
    if (comment) w.AddComment(0, "Nothing inside.");
    w.AddExtEnd();
    box.Build(w.Bytes());

    const ProcessResult r = box.Run();
    // An archive without entries is no error: the exit status is 0, and without a comment the
    // program prints nothing at all.
    EXPECT_EQ(r.out, comment ? "Nothing inside.\n" : "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(box.RunFolder(), std::vector<std::string>{"TEST.EXE"});
  }
}

TEST(E2eComments, OnlyAscendingCommentsArePrinted) {
  struct Comment {
    uint16_t entry;
    const char* text;
  };
  struct Case {
    const char* what;
    std::vector<Comment> comments;
    // Has one slot for each of the three entries built below and is matched to them by index, so a
    // change in the number of entries has to be made in both places.
    std::string before[3];  // what is printed before each entry
  };
  // The comments are taken in file order and only the next one is compared with the current entry.
  // In the second case "one" is printed at entry 1, then "again", also for entry 1, is next in
  // line. No later entry has that number, so it stays there and "three" behind it is not reached.
  // In the third case "late" blocks in the same way once entry 1 has passed.
  const Case cases[] = {
      {"one per entry; beyond the last never", {{1, "one"}, {2, "two"}, {3, "three"}, {4, "four"}},
       {"one\n", "two\n", "three\n"}},
      {"a second one for the same entry blocks the rest",
       {{1, "one"}, {1, "again"}, {3, "three"}},
       {"one\n", "", ""}},
      {"one for an entry passed blocks the rest", {{2, "two"}, {1, "late"}, {3, "three"}},
       {"", "two\n", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    ArchiveWriter w;
    const char* names[] = {"A.TXT", "B.TXT", "C.TXT"};
    for (const char* n : names) AddForced(w, n, Text(n), 2);
    w.AddEndMarker();
    for (const Comment& m : c.comments) w.AddComment(m.entry, m.text);
    w.AddExtEnd();
    box.Build(w.Bytes());

    const ProcessResult r = box.Run();
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += c.before[i] + Finished(names[i]);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(E2eComments, ArchiveCommentComesBeforeAnythingElse) {
  Sandbox box;
  ArchiveWriter w;
  w.AddRaw(Garbage(5, false));
  AddForced(w, "A.TXT", Text("a"), 2);
  w.AddEndMarker();
  w.AddComment(0, "ARCHIVE");
  w.AddComment(1, "about A");
  w.AddExtEnd();
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  // The archive comment is stored behind the end marker yet is printed before the warning about
  // the archive's first bytes. An entry's comment, in contrast, waits until the skipping is done
  // and stands directly before its entry.
  EXPECT_EQ(r.out, "ARCHIVE\n" + BadHeaderWarning() + Skipped(5) + "about A\n" +
                       Finished("A.TXT"));
  EXPECT_EQ(r.exitCode, 0);
}

// No byte of an archive comment drives the terminal: control characters show
// as their glyphs; tab and backspace pass; a NUL ends its chunk's printing.
TEST(E2eComments, ControlBytesInACommentShowAsGlyphs) {
  Sandbox box;
  ArchiveWriter w;
  AddForced(w, "A.TXT", Text("a"), 2);
  w.AddEndMarker();
  // The length is given because a string made from the bare literal would end at the NUL, after 9
  // bytes. All 16 bytes, "hidden" included, must get into the archive for the test to show that
  // the part behind the NUL is not printed.
  w.AddComment(0, std::string("\x1b[2J\x07\tT\x08|\x00hidden", 16));
  w.AddExtEnd();
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  EXPECT_EQ(r.out, "\u2190[2J\u2022\tT\b|\n" + Finished("A.TXT"));
  EXPECT_EQ(r.exitCode, 0);
}

TEST(E2eComments, BadExtendedRecordWarnsAndRecovers) {
  struct Case {
    const char* what;
    Bytes junk;
    bool recordFollows;
    std::string expected;
  };
  // With a record behind the junk, the 3 bytes are counted and its comment still reaches entry 1.
  // With nothing to find, there is only the warning and no count. Damage here costs comments at
  // most: the entry is extracted and the status is 0 in both cases.
  const Case cases[] = {
      {"a record found again", {0x00, 0x11, 0x22}, true,
       BadHeaderWarning() + Skipped(3) + "about A\n" + Finished("A.TXT")},
      {"nothing found again", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, false,
       BadHeaderWarning() + Finished("A.TXT")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    ArchiveWriter w;
    AddForced(w, "A.TXT", Text("a"), 2);
    w.AddEndMarker();
    w.AddRaw(c.junk);
    if (c.recordFollows) {
      w.AddComment(1, "about A");
      w.AddExtEnd();
    }
    box.Build(w.Bytes());

    const ProcessResult r = box.Run();
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(FileBytes(box.Path("A.TXT")), Text("a"));
  }
}

// ---- 3. The command line -----------------------------------------------------

Bytes HelloArchive(const std::string& name = "HELLO.TXT", const std::string& text = "new text") {
  ArchiveWriter w;
  AddForced(w, name, Text(text), 2);
  Finish(w);
  return w.Bytes();
}

TEST(E2eCommandLine, OverwriteOptionsOverwriteWithoutAQuestion) {
  for (const char* option : {"/W", "-w", "-W", "/w"}) {
    SCOPED_TRACE(option);
    Sandbox box;
    WriteBytes(box.Path("HELLO.TXT"), Text("old text, longer than the new"));
    box.Build(HelloArchive());

    // No keys are passed, so if the question were asked it would meet end of input, count as No
    // and leave the old text in place.
    const ProcessResult r = box.Run({option});
    EXPECT_EQ(r.out, Finished("HELLO.TXT"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("new text"));
  }
}

TEST(E2eCommandLine, RefusalsComeBeforeAnythingIsRead) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "NAME" stands for the program's name
  };
  // Each case names something wrong that must stop the program before any output. A valid option
  // beside it does not help: -l is given in two cases, and still nothing is listed. An existing
  // file is refused as the folder and also as a parent of it, as in "HELLO.TXT/x".
  const Case cases[] = {
      {{"-x"}, "NAME: unknown option -x\nTry 'NAME --help' for more information.\n"},
      {{"out", "-l", "--bogus"},
       "NAME: unknown option --bogus\nTry 'NAME --help' for more information.\n"},
      // An escape sequence in a refused word shows as glyphs.
      {{"-\x1B[2J"}, "NAME: unknown option -\u2190[2J\nTry 'NAME --help' for more information.\n"},
      {{"my", "photos"},
       "NAME: more than one output folder: my and photos (quote a folder name that holds "
       "spaces)\n"},
      {{"HELLO.TXT"}, "NAME: HELLO.TXT: not a folder\n"},
      {{"-l", "HELLO.TXT/x"}, "NAME: HELLO.TXT/x: not a folder\n"},
  };
  for (const Case& c : cases) {
    // Uses the last argument as the label, so each case needs at least one argument.
    SCOPED_TRACE(c.args.back());
    Sandbox box;
    WriteBytes(box.Path("HELLO.TXT"), Text("a file, not a folder"));
    box.Build(HelloArchive(), "PHOTOS.SFX");
    const ProcessResult r = box.Run(c.args);
    std::string err = c.err;
    // Puts the program's name in place of each "NAME". The loop ends because the replacement does
    // not itself contain "NAME". Building under a name other than the usual TEST.EXE shows that
    // the messages take it from the file.
    for (size_t at; (at = err.find("NAME")) != std::string::npos;) err.replace(at, 4, "PHOTOS.SFX");
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    // Status 7 marks a command line that was refused, as distinct from 1, which is for entries
    // that failed during a run.
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"HELLO.TXT", "PHOTOS.SFX"}));
  }
}

TEST(E2eCommandLine, HelpAndVersionReadNothing) {
  Sandbox box;
  box.Build(HelloArchive(), "PHOTOS.SFX");
  for (const char* option : {"-h", "--help"}) {
    // "out" is a valid folder argument, and the folder check after all the runs shows that it was
    // not made.
    const ProcessResult r = box.Run({option, "out"});
    // rfind with position 0 can match only at the very start, so this checks what the text begins
    // with and not merely what it contains.
    EXPECT_EQ(r.out.rfind("Usage: PHOTOS.SFX [options] [FOLDER]\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  -n "), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
  }
  const ProcessResult v = box.Run({"--version"});
  EXPECT_EQ(v.out.rfind("PHOTOS.SFX ", 0), 0u);
  // The first newline must also be the last character, so the version is exactly one line. For
  // empty output both sides would be the same huge value, and the check above is what rules that
  // out.
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(box.RunFolder(), std::vector<std::string>{"PHOTOS.SFX"});
}

TEST(E2eCommandLine, FoldersAreHostPathsMadeWithTheirParents) {
  // 150 + 1 + 149 makes a path of 300 bytes, while each single name stays under the 255 bytes a
  // file system commonly allows. It must work, unlike the single 300-byte name in the test of
  // folders that cannot be made.
  const std::string long300 = std::string(150, 'd') + "/" + std::string(149, 'e');
  // Some literals are split because a hex escape takes in every hex digit that follows: without
  // the split, the "c" of "cia" would become part of the escape before it.
  const std::string cases[] = {
      "my photos",
      "zdj\xC4\x99" "cia/\xC5\x82\xC3\xB3" "d\xC5\xBA",  // outside code page 437
      "new/sub/dir/",
      long300,
      "-x",  // after --
  };
  for (const std::string& folder : cases) {
    SCOPED_TRACE(folder);
    Sandbox box;
    box.Build(HelloArchive("A.TXT"));
    // A folder that begins with a dash would be refused as an unknown option, so "--" goes first
    // to end the options.
    const bool dash = folder[0] == '-';
    const ProcessResult r = dash ? box.Run({"--", folder}) : box.Run({folder});
    EXPECT_EQ(r.out, Finished("A.TXT"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(FileBytes(box.Path(folder + (folder.back() == '/' ? "" : "/") + "A.TXT")),
              Text("new text"));
    EXPECT_EQ(box.RootFolder(), std::vector<std::string>{"run"});
  }
}

TEST(E2eCommandLine, MissingFolderIsMadeAbsoluteOrRelative) {
  for (const bool absolute : {false, true}) {
    SCOPED_TRACE(absolute ? "absolute" : "relative");
    Sandbox box;
    const std::string dir = absolute ? box.root / "missing/sub" : "missing/sub";
    ArchiveWriter w;
    AddForced(w, "A.TXT", Text("a"), 2);
    // The second file makes sure that a folder made for the first is simply used again, without an
    // error.
    AddForced(w, "B.TXT", Text("bbbbbbbbbbbbbbbbbbbbbbbbb"), 3);
    Finish(w);
    box.Build(w.Bytes());

    const ProcessResult r = box.Run({dir});
    EXPECT_EQ(r.out, Finished("A.TXT") + Finished("B.TXT"));
    EXPECT_EQ(r.exitCode, 0);
    const std::string made = absolute ? dir : box.Path(dir);
    EXPECT_EQ(ListDir(made), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  }
}

TEST(E2eCommandLine, AFolderTheSystemCannotMakeIsRefused) {
  Sandbox box;
  box.Build(HelloArchive());
  const std::string folder = std::string(300, 'n') + "/x";  // a name over 255 bytes
  const ProcessResult r = box.Run({folder});
  // The end of the message is the C library's text for a name that is too long. A folder that
  // cannot be made is refused like a bad command line, with status 7 and no output, and not
  // reported entry by entry.
  EXPECT_EQ(r.err, "TEST.EXE: " + folder + ": cannot make the folder: File name too long\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitCode, 7);
}

TEST(E2eCommandLine, NeverOverwriteLeavesExistingFilesWithoutAQuestion) {
  Sandbox box;
  WriteBytes(box.Path("HELLO.TXT"), Text("old"));
  ArchiveWriter w;
  AddForced(w, "HELLO.TXT", Text("new text"), 2);
  AddForced(w, "NEXT.TXT", Text("next"), 2);
  Finish(w);
  box.Build(w.Bytes());
  // The waiting "y" keys would overwrite the file if the question were asked, so the old content
  // proves that it was not. The skipped entry prints nothing and does not count as a failure.
  const ProcessResult r = box.Run({"-n"}, "yyyy");
  EXPECT_EQ(r.out, Finished("NEXT.TXT"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("old"));
  // Of -n and /W the last one holds.
  EXPECT_EQ(box.Run({"-n", "/W"}).out, Finished("HELLO.TXT") + Finished("NEXT.TXT"));
  EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("new text"));
}

// An archive with a comment, three good entries (one with its comment), an
// unsupported method and a damaged one.
Bytes ListingArchive() {
  // Three tests share this archive and count on its exact content. The original sizes are 29 +
  // 3000 + 14 + 7 + 0 = 3050, the total in the listing, and ODD.BIN and BAD.TXT are the two
  // failures that -t reports.
  ArchiveWriter w;
  AddForced(w, "README.TXT", Text("Hello, world.\r\nSecond line.\r\n"), 2, DosDate(2023, 6, 15),
            DosTime(14, 30, 58));
  AddForced(w, "RUNS.DAT", RunnyData(3000, 1), 3, DosDate(1980, 1, 1), DosTime(0, 0, 0));
  AddStoredEntry(w, "ODD.BIN", Text("packed somehow"), 5);
  EntryFields bad = builder::MakeEntryFields(2, "BAD.TXT", Text("damaged"), 7, 0x5A21, 0x6000);
  bad.crc ^= 1;
  w.AddEntry(bad, Text("damaged"));
  AddForced(w, "EMPTY.TXT", Text(""), 2, DosDate(2107, 12, 31), DosTime(23, 59, 58));
  w.AddEndMarker();
  w.AddComment(0, "About the archive\r\n");
  w.AddComment(2, "About RUNS.DAT");
  w.AddExtEnd();
  return w.Bytes();
}

TEST(E2eListing, ListsEveryEntryWithItsCommentAndTotals) {
  Sandbox box;
  const Bytes archive = ListingArchive();
  box.Build(archive);
  // A missing folder is accepted with -l, but it must not be made. The damaged CRC and the unknown
  // method do not matter either, since the expected lines show only header values and the status
  // is 0.
  const ProcessResult r = box.Run({"-l", "missing"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  // Splits the output into lines without their newlines. The ASSERT also requires that the last
  // line ends in one, and it keeps next from being used when nothing was found.
  for (size_t at = 0, next; at < r.out.size(); at = next + 1) {
    next = r.out.find('\n', at);
    ASSERT_NE(next, std::string::npos);
    lines.push_back(r.out.substr(at, next - at));
  }
  // Nine lines: the archive comment, its blank line, five entries, the comment for RUNS.DAT and
  // the totals. An ASSERT, because the checks below index up to lines[8].
  ASSERT_EQ(lines.size(), 9u) << r.out;
  char crc[8];
  const Bytes readme = Text("Hello, world.\r\nSecond line.\r\n");
  std::snprintf(crc, sizeof crc, "%04x", extract::UpdateCrc16(0, readme.data(), readme.size()));
  EXPECT_EQ(lines[0], "About the archive");
  EXPECT_EQ(lines[1], "");  // the comment's own line end, then the one behind it
  EXPECT_EQ(lines[2], "        29         29 100.0%  2 stored 2023-06-15 14:30:58 " +
                          std::string(crc) + "  README.TXT");
  // Run-length packing leaves a packed size and ratio of its own.
  EXPECT_EQ(lines[3].substr(0, 10), "      3000");
  // The columns are fixed. The two sizes and the ratio fill the first 27 characters, then come the
  // percent sign, method, date and time, and the CRC takes 4 characters from column 59. The CRC is
  // copied from the line itself, so only its place is checked here.
  EXPECT_EQ(lines[3].substr(27), "%  3 rle    1980-01-01 00:00:00 " + lines[3].substr(59, 4) +
                                    "  RUNS.DAT");
  // In a listing the comment follows its entry, while extraction prints it before.
  EXPECT_EQ(lines[4], "About RUNS.DAT");
  // The first 59 characters are everything up to the CRC. A method without a known name shows as
  // "?".
  EXPECT_EQ(lines[5].substr(0, 59),
            "        14         14 100.0%  5 ?      2025-01-01 12:00:00 ");
  EXPECT_EQ(lines[6].substr(0, 38), "         7          7 100.0%  2 stored");
  EXPECT_EQ(lines[6].substr(lines[6].size() - 9), "  BAD.TXT");
  // An empty file has no ratio, as it would mean dividing by zero, so a dash stands there. Its CRC
  // is 0000 because the CRC starts at 0 and no byte changes it.
  EXPECT_EQ(lines[7], "         0          0      -  2 stored 2107-12-31 23:59:58 0000  EMPTY.TXT");
  EXPECT_EQ(lines[8].substr(0, 10), "      3050");
  EXPECT_EQ(lines[8].substr(lines[8].size() - 11), "  5 entries");
  // Nothing written, and the folder named is not made.
  EXPECT_EQ(box.RunFolder(), std::vector<std::string>{"TEST.EXE"});
}

TEST(E2eTesting, ExpandsEverythingToNowhereAndCountsTheFailures) {
  Sandbox box;
  WriteBytes(box.Path("README.TXT"), Text("old"));
  box.Build(ListingArchive());
  const ProcessResult r = box.Run({"-t"});
  // README.TXT already exists, yet no question appears, since testing writes no file. The
  // unsupported entry and the damaged one both count, which gives 2 failures and status 1.
  EXPECT_EQ(r.out, "About the archive\n\n"
                   "Testing README.TXT Finished. \n"
                   "About RUNS.DAT\n"
                   "Testing RUNS.DAT Finished. \n" +
                       NotSupported(5) +
                       "Testing BAD.TXT CRC mismatch, file damaged.\n"
                       "Testing EMPTY.TXT Finished. \n"
                       "2 entries failed.\n");
  EXPECT_EQ(r.exitCode, 1);
  // No question, nothing made, changed or deleted.
  EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"README.TXT", "TEST.EXE"}));
  EXPECT_EQ(FileBytes(box.Path("README.TXT")), Text("old"));

  Sandbox good;
  good.Build(HelloArchive());
  // With both options and nothing wrong, the verdict is the only line left: no "Testing" line is
  // shown for the entry.
  const ProcessResult g = good.Run({"--test", "-q"});
  EXPECT_EQ(g.out, "No errors found.\n");
  EXPECT_EQ(g.exitCode, 0);
}

TEST(E2eQuiet, OnlyQuestionsAndFailuresShowEachNamingItsEntry) {
  Sandbox box;
  WriteBytes(box.Path("README.TXT"), Text("old"));
  box.Build(ListingArchive());
  const ProcessResult r = box.Run({"-q"}, "n");
  // Without the "Extracting" style progress lines a bare message would not say what it is about,
  // so each failure starts with its entry's name. Comments and the question still show. Files
  // extracted without trouble, RUNS.DAT and EMPTY.TXT, print no line of their own.
  EXPECT_EQ(r.out, "About the archive\n\n" + OverwriteQuestion("README.TXT", "n") +
                       "About RUNS.DAT\n"
                       "ODD.BIN: " + NotSupported(5) +
                       "BAD.TXT: CRC mismatch, file damaged.\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(box.RunFolder(),
            (std::vector<std::string>{"EMPTY.TXT", "README.TXT", "RUNS.DAT", "TEST.EXE"}));
}

// ---- 4. The overwrite question from a pipe -----------------------------------

TEST(E2eQuestion, AnswersFromAPipe) {
  struct Case {
    const char* keys;
    const char* echoed;
    bool overwritten;
  };
  // Keys that are no answer are echoed and passed over until an answer or the end of input comes:
  // "xy" echoes both and overwrites, while "q" is echoed and then the input ends, which is No.
  // Declining is a choice and not a failure, so the status is 0 in every case.
  const Case cases[] = {
      {"n", "n", false}, {"N", "N", false}, {"y", "y", true},   {"Y", "Y", true},
      {"xy", "xy", true}, {"x n", "x n", false}, {"", "", false},  // end of input is No
      {"q", "q", false},                                          // then end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("keys \"") + c.keys + "\"");
    Sandbox box;
    const Bytes old = Text("old content");
    WriteBytes(box.Path("HELLO.TXT"), old);
    box.Build(HelloArchive());

    const ProcessResult r = box.Run({}, c.keys);
    EXPECT_EQ(r.out, OverwriteQuestion("HELLO.TXT", c.echoed) +
                         (c.overwritten ? Finished("HELLO.TXT") : ""));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), c.overwritten ? Text("new text") : old);
  }
}

TEST(E2eQuestion, KeysAreEchoedAsTheConsoleShowsThem) {
  struct Case {
    // A std::string and not a plain pointer, because one case starts with a NUL, which would end a
    // C string before its first character.
    std::string keys;
    std::string echoed;
  };
  const Case cases[] = {
      {std::string("\0n", 2), " n"},          // a NUL key shows as a space
      {"\x1b" "n", "\u2190n"},                // ESC as its glyph, never a terminal escape
      {"\x81" "y", "\u00FCy"},                // a code page 437 key as its character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echoed);
    Sandbox box;
    WriteBytes(box.Path("HELLO.TXT"), Text("old"));
    box.Build(HelloArchive());
    const ProcessResult r = box.Run({}, c.keys);
    // The answer is the last key in each case, so new cases must end in "y" or "n" for this to
    // hold.
    const bool yes = c.keys.back() == 'y';
    EXPECT_EQ(r.out, OverwriteQuestion("HELLO.TXT", c.echoed) + (yes ? Finished("HELLO.TXT") : ""));
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(E2eQuestion, ReadOnlyFileAnsweredYesCannotBeOpened) {
  Sandbox box;
  const Bytes old = Text("read-only content");
  WriteBytes(box.Path("HELLO.TXT"), old, 0444);
  ArchiveWriter w;
  AddForced(w, "HELLO.TXT", Text("new text"), 2);
  AddForced(w, "NEXT.TXT", Text("next"), 2);
  Finish(w);
  box.Build(w.Bytes());

  // Refused by its mode even when the test runs as root.
  const ProcessResult r = box.Run({}, "y");
  // The question is still asked, and only after the "y" does opening fail. Unlike a No, this
  // counts as a failure, so the status is 1, but the next entry is extracted as usual.
  EXPECT_EQ(r.out, OverwriteQuestion("HELLO.TXT", "y") + CouldNotOpen("HELLO.TXT") +
                       Finished("NEXT.TXT"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), old);
  struct stat st;
  ASSERT_EQ(stat(box.Path("HELLO.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

// ---- 5. Safety -----------------------------------------------------------------

TEST(E2eSafety, UnsafeNamesAreRefusedAndNothingIsCreated) {
  struct Case {
    std::string stored;  // the name bytes in the header
    std::string shown;   // as the console shows the path
  };
  // AddStoredEntry puts these bytes into the header as they stand. In a path even a tab shows as
  // its glyph, although a tab in a comment passes through. "A\x01" is kept apart from "B" because
  // B is a hex digit and would join the escape.
  const Case cases[] = {
      {"../EVIL", "../EVIL"}, {"A/B", "A/B"}, {"A\\B", "A\\B"},  {"C:X", "C:X"},
      {".", "."},             {"..", ".."},   {"", ""},         {"A\x01" "B", "A\u263AB"},
      {"TAB\tX", "TAB\u25CBX"}, {"DEL\x7F", "DEL\u2302"},
  };
  for (const bool withPrefix : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((withPrefix ? "into out: " : "") + c.shown);
      Sandbox box;
      // A folder "A" beside the output, so that a name such as "A/B" that
      // went through would make a file rather than fail for want of a folder.
      mkdir(box.Path("out").c_str(), 0755);
      mkdir(box.Path("A").c_str(), 0755);
      mkdir(box.Path("out/A").c_str(), 0755);
      ArchiveWriter w;
      AddStoredEntry(w, c.stored, Text("evil"));
      AddForced(w, "OK.TXT", Text("fine"), 2);
      Finish(w);
      box.Build(w.Bytes());

      // /W rules out the question, so a refusal can only come from the name itself. Each name is
      // tried with and without an output folder, as "../EVIL" would land in a different place each
      // time.
      const ProcessResult r = withPrefix ? box.Run({"out", "/W"}) : box.Run({"/W"});
      const std::string prefix = withPrefix ? "out/" : "";
      EXPECT_EQ(r.out, CouldNotOpen(prefix + c.shown) + Finished("OK.TXT"));
      EXPECT_EQ(r.exitCode, 1);
      // Catches "../EVIL" when the output is the run folder. With "out" as the output the same
      // name would land in the run folder, which the exact lists below would show.
      EXPECT_EQ(box.RootFolder(), std::vector<std::string>{"run"});
      if (withPrefix) {
        EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"A", "TEST.EXE", "out"}));
        EXPECT_EQ(ListDir(box.Path("out")), (std::vector<std::string>{"A", "OK.TXT"}));
      } else {
        EXPECT_EQ(box.RunFolder(), (std::vector<std::string>{"A", "OK.TXT", "TEST.EXE", "out"}));
        EXPECT_EQ(ListDir(box.Path("out")), std::vector<std::string>{"A"});
      }
      EXPECT_EQ(ListDir(box.Path("A")), std::vector<std::string>{});
      EXPECT_EQ(ListDir(box.Path("out/A")), std::vector<std::string>{});
    }
  }
}

TEST(E2eSafety, DirectoryOrFifoAtTheOutputPathIsNotWrittenThrough) {
  // A directory is no file: no question, the create fails. A FIFO is found
  // (so the question is asked) but never opened for writing, which would
  // hang the program.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    Sandbox box;
    if (fifo) {
      ASSERT_EQ(mkfifo(box.Path("HELLO.TXT").c_str(), 0644), 0);
    } else {
      ASSERT_EQ(mkdir(box.Path("HELLO.TXT").c_str(), 0755), 0);
    }
    ArchiveWriter w;
    AddForced(w, "HELLO.TXT", Text("new text"), 2);
    AddForced(w, "NEXT.TXT", Text("next"), 2);
    Finish(w);
    box.Build(w.Bytes());

    const ProcessResult r = box.Run({}, "y");
    // The "y" is supplied in both cases, but only the FIFO case should use it. Both end in the
    // same message and status, and the second entry must still come out.
    EXPECT_EQ(r.out, (fifo ? OverwriteQuestion("HELLO.TXT", "y") : "") + CouldNotOpen("HELLO.TXT") +
                         Finished("NEXT.TXT"));
    EXPECT_EQ(r.exitCode, 1);
    struct stat st;
    // lstat looks at the object at the path itself, which must still be the same kind as before:
    // neither removed nor replaced by a file.
    ASSERT_EQ(lstat(box.Path("HELLO.TXT").c_str(), &st), 0);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

TEST(E2eSafety, SymbolicLinkAtTheOutputPathIsReplaced) {
  Sandbox box;
  const std::string outside = box.root / "outside.txt";
  WriteBytes(outside, Text("outside, must not change"));
  ASSERT_EQ(symlink(outside.c_str(), box.Path("HELLO.TXT").c_str()), 0);
  box.Build(HelloArchive());

  const ProcessResult r = box.Run({"/W"});
  EXPECT_EQ(r.out, Finished("HELLO.TXT"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FileBytes(outside), Text("outside, must not change"));
  struct stat st;
  // stat would follow a link and report a regular file even if the link were still there. lstat
  // shows that the link itself has given way to a real file.
  ASSERT_EQ(lstat(box.Path("HELLO.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("new text"));
}

TEST(E2eSafety, DanglingSymbolicLinkCreatesNothingOutside) {
  Sandbox box;
  const std::string outside = box.root / "target.txt";
  ASSERT_EQ(symlink(outside.c_str(), box.Path("HELLO.TXT").c_str()), 0);
  box.Build(HelloArchive());

  const ProcessResult r = box.Run({"/W"});
  EXPECT_EQ(r.exitCode, 0);
  // Opening the path for writing in the ordinary way would follow the link and create target.txt.
  // Its absence shows that the output did not go through the link.
  EXPECT_FALSE(PathExists(outside));
  EXPECT_EQ(box.RootFolder(), std::vector<std::string>{"run"});
}

TEST(E2eSafety, SecondHardLinkKeepsItsOldContent) {
  Sandbox box;
  const std::string other = box.root / "other.txt";
  WriteBytes(box.Path("HELLO.TXT"), Text("shared old content"));
  ASSERT_EQ(link(box.Path("HELLO.TXT").c_str(), other.c_str()), 0);
  box.Build(HelloArchive());

  const ProcessResult r = box.Run({"/W"});
  EXPECT_EQ(r.out, Finished("HELLO.TXT"));
  EXPECT_EQ(r.exitCode, 0);
  // Both names refer to one file on disk, so writing into it in place would change this one as
  // well. The old content here with the new content under HELLO.TXT shows that the entry became a
  // separate file.
  EXPECT_EQ(FileBytes(other), Text("shared old content"));
  EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("new text"));
}

TEST(E2eSafety, EntryNamedAsTheSelfExtractingFileLeavesTheArchiveIntact) {
  Sandbox box;
  ArchiveWriter w;
  AddForced(w, "SELF.EXE", Text("would overwrite the archive"), 2);
  AddForced(w, "OK.TXT", Text("fine"), 2);
  Finish(w);
  box.Build(w.Bytes(), "SELF.EXE");
  const Bytes before = FileBytes(box.sfx);

  const ProcessResult r = box.Run({"/W"});
  // Even /W does not allow this one. The next entry still has to be read from the same file after
  // the refusal, so OK.TXT also shows that the archive remained readable.
  EXPECT_EQ(r.out, CouldNotOpen("SELF.EXE") + Finished("OK.TXT"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(FileBytes(box.sfx), before);
  EXPECT_EQ(FileBytes(box.Path("OK.TXT")), Text("fine"));
}

TEST(E2eSafety, NameBytesAboveAsciiLandAsUtf8) {
  Sandbox box;
  ArchiveWriter w;
  // The name is one code page 437 byte followed by plain letters. On disk and on the console that
  // byte must become the two UTF-8 bytes of U+00FC. The literal is split because B is a hex digit.
  AddStoredEntry(w, "\x81" "BER.TXT", Text("umlaut"));
  AddStoredEntry(w, "\xE1" "\x9B" "\xAB.\xDB", Text("more"));  // ß ¢ ½ . █
  Finish(w);
  box.Build(w.Bytes());

  const ProcessResult r = box.Run();
  EXPECT_EQ(r.out, Finished("\u00FC" "BER.TXT") + Finished("\u00DF\u00A2\u00BD.\u2588"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(FileBytes(box.Path("\u00FC" "BER.TXT")), Text("umlaut"));
  EXPECT_EQ(FileBytes(box.Path("\u00DF\u00A2\u00BD.\u2588")), Text("more"));
}

// ---- 6. The stub ------------------------------------------------------------------

size_t CountOccurrences(const Bytes& hay, const std::string& needle) {
  size_t count = 0;
  for (auto it = hay.begin();; ++it) {
    it = std::search(it, hay.end(), needle.begin(), needle.end());
    if (it == hay.end()) return count;
    ++count;
  }
}

// The program finds its own file by the path the kernel recorded, whatever
// the current folder and whatever name it was started by.
TEST(E2eStub, OwnFileFoundFromAnotherFolderAndThroughALink) {
  for (const bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink ? "through a symbolic link" : "by its path");
    Sandbox box;
    mkdir((box.root / "bin").c_str(), 0755);
    // Does not use Build, which would put the program in the run folder. With the program in "bin"
    // and the process in "run", looking for its own file in the current folder would fail, and the
    // output must still land in "run".
    const std::string sfx = MakeSfxFile(box.root / "bin", "FAR.EXE", HelloArchive());
    std::string program = sfx;
    if (viaLink) {
      program = box.root / "link";
      ASSERT_EQ(symlink(sfx.c_str(), program.c_str()), 0);
    }
    const ProcessResult r = RunProcess(program, {}, box.run);
    EXPECT_EQ(r.out, Finished("HELLO.TXT"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(FileBytes(box.Path("HELLO.TXT")), Text("new text"));
  }
}

TEST(E2eStub, TagOccursExactlyOnceAndIsUnpatched) {
  const Bytes& stub = StubBytes();
  ASSERT_EQ(CountOccurrences(stub, "SFX.ArchiveLoc.1"), 1u);
  // Searches with the builder's own constant, less its closing NUL, while the count above uses a
  // literal. If the two differed, the search would give the stub's size and the bounds check below
  // would fail.
  const size_t at =
      static_cast<size_t>(std::search(stub.begin(), stub.end(), std::begin(builder::ArchiveLocationTag),
                                      std::end(builder::ArchiveLocationTag) - 1) -
                          stub.begin());
  ASSERT_LE(at + 36, stub.size());
  // The AND of the four bytes is 0xFF only if each of them is 0xFF. They lie right behind the
  // 16-byte tag and are the unpatched archiveOffset.
  EXPECT_EQ(stub[at + 16] & stub[at + 17] & stub[at + 18] & stub[at + 19], 0xFF);
}

TEST(E2eStub, UnpatchedStubRefusesToRun) {
  Sandbox box;
  ASSERT_TRUE(WriteBytes(box.Path("STUB"), StubBytes(), 0755));
  const ProcessResult r = RunProcess(box.Path("STUB"), {}, box.run);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.err.empty());
  EXPECT_NE(r.exitCode, 0);
  // The stub must notice the unpatched record and exit by itself with a message. A crash would
  // also count as not succeeding, so death by a signal is ruled out separately.
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(box.RunFolder(), std::vector<std::string>{"STUB"});
}

#if defined(__SANITIZE_ADDRESS__)
#define SFX_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
// The check is nested because a compiler without __has_feature could not parse its use in the same
// condition that tests whether it exists.
#define SFX_E2E_SANITIZED 1
#endif
#endif

// The DT_NEEDED names of a 64-bit little-endian ELF file, read from its
// dynamic section through the program headers.
[[maybe_unused]] bool NeededLibraries(const Bytes& f, std::vector<std::string>& needed, std::string& error) {
  // The size is tested first, so the reads of the magic bytes and the class stay inside the
  // buffer.
  if (f.size() < sizeof(Elf64_Ehdr) || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0 ||
      f[EI_CLASS] != ELFCLASS64) {
    error = "not a 64-bit ELF file";
    return false;
  }
  Elf64_Ehdr eh;
  // Copied out and not read through a cast pointer, since a byte buffer gives no promise of the
  // alignment the structure needs.
  std::memcpy(&eh, f.data(), sizeof eh);
  std::vector<Elf64_Phdr> ph;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    // Steps by the entry size the header states, and checks that each entry lies within the file
    // before copying it.
    const size_t at = eh.e_phoff + size_t{i} * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > f.size()) {
      error = "program header outside the file";
      return false;
    }
    Elf64_Phdr p;
    std::memcpy(&p, f.data() + at, sizeof p);
    ph.push_back(p);
  }
  // Turns a memory address into a file position through the loaded segments. With a segment at
  // address 0x1000 and file offset 0x400, address 0x1010 gives 0x410. Only p_filesz bytes are
  // looked at, because the rest of a segment has no bytes in the file.
  auto fileOffset = [&](uint64_t vaddr, uint64_t& off) {
    for (const Elf64_Phdr& p : ph)
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr < p.p_vaddr + p.p_filesz) {
        off = p.p_offset + (vaddr - p.p_vaddr);
        return true;
      }
    return false;
  };
  // Points into ph, which is complete by now. Adding to the vector later could move its elements
  // and leave this pointer dangling.
  const Elf64_Phdr* dyn = nullptr;
  for (const Elf64_Phdr& p : ph)
    if (p.p_type == PT_DYNAMIC) dyn = &p;
  if (dyn == nullptr) return true;  // static: needs nothing
  std::vector<uint64_t> names;
  uint64_t strtab = 0;
  // Stops at the end of the segment or of the file, whichever comes first, and DT_NULL normally
  // ends the table before that.
  for (uint64_t at = dyn->p_offset; at + sizeof(Elf64_Dyn) <= dyn->p_offset + dyn->p_filesz &&
                                    at + sizeof(Elf64_Dyn) <= f.size();
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn d;
    std::memcpy(&d, f.data() + at, sizeof d);
    if (d.d_tag == DT_NULL) break;
    // These values are offsets into the string table, whose own entry may come later in the
    // section. They are therefore collected first and turned into names after the loop.
    if (d.d_tag == DT_NEEDED) names.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  }
  uint64_t strOff = 0;
  // DT_STRTAB holds a memory address, so it has to be mapped to a file position before use.
  // Without any needed names the table is not looked up at all.
  if (!names.empty() && !fileOffset(strtab, strOff)) {
    error = "string table not in a loaded segment";
    return false;
  }
  for (uint64_t n : names) {
    std::string s;
    for (uint64_t i = strOff + n; i < f.size() && f[i] != 0; ++i) s.push_back(static_cast<char>(f[i]));
    needed.push_back(s);
  }
  return true;
}

TEST(E2eStub, NeedsOnlyTheCLibrary) {
#ifdef SFX_E2E_SANITIZED
  GTEST_SKIP() << "sanitizer builds link their runtime dynamically";
#else
  std::vector<std::string> needed;
  std::string error;
  ASSERT_TRUE(NeededLibraries(StubBytes(), needed, error)) << error;
  // Matches by prefix, so "libc.so.6" and a loader such as "ld-linux-x86-64.so.2" pass, while
  // "libstdc++.so.6" or "libm.so.6" would fail. A static stub has an empty list and passes as
  // well.
  for (const std::string& lib : needed)
    EXPECT_TRUE(lib.rfind("libc.so", 0) == 0 || lib.rfind("ld-linux", 0) == 0) << lib;
#endif
}

}  // namespace
}  // namespace sfx::e2e
