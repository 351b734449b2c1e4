// Whole runs of the extractor in-process, over a scripted platform: memory,
// the two passes, the exit status, extraction, the expansion loop and its
// failures, the overwrite question and the fallback name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/process_archive.h"
#include "builder/archive_writer.h"
#include "builder/pack.h"
#include "app/expand_entry.h"
#include "extract/method_table.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using builder::ArchiveWriter;
using builder::EntryFields;
using testing::Backs;
using testing::BarStart;
using testing::Bytes;
using testing::Cells;
using testing::ExpandedLine;
using testing::InProcessRun;

// The console text of an entry up to the point where the first bar cell would appear. Tests that
// expect a failure or a partly filled bar build on it, where ExpandedLine covers an entry that
// finishes.
std::string Expanding(const std::string& name) {
  return testing::Screen("Expanding " + name + " ") + BarStart();
}

// Test data that is the same on every run and poor in runs: within a block of 32 the neighbours
// differ by 7 before the XOR, so two equal bytes never stand side by side there. The i >> 5 term
// keeps the sequence from repeating after 256 bytes: index 0 gives 0, index 32 gives 224 ^ 1 =
// 225, and index 256 gives 0 ^ 8 = 8.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
  return v;
}

// Entries F1.TXT, F2.TXT, ... holding "hello N".
ArchiveWriter Entries(int count, int method = 2) {
  // No end marker is added here, so the caller can append further entries first and must then call
  // AddEndMarker itself if the archive is to end properly.
  ArchiveWriter w;
  for (int i = 1; i <= count; ++i)
    w.AddFile("F" + std::to_string(i) + ".TXT", Bytes("hello " + std::to_string(i)), method);
  return w;
}

// Joins with '/' because outDir carries no trailing slash. The overload for RunResult below
// forwards to this one, so a test can use the same call in its set-up and in its checks.
std::string Out(const InProcessRun& r, const std::string& name) { return r.outDir + "/" + name; }

// One run over an archive with the default arena: its exit status and what
// it printed; `run` keeps the folder and the platform for checks of the files
// and of the calls made.
struct RunResult {
  // The value returned by Run. As the tests below have it: 0 when nothing failed, 1 when an entry
  // failed but the run went on or the own file could not be opened, 2 for too little memory, 7 for
  // a disk error that ends the run.
  uint8_t status;
  std::string console;
  // Owned here so that the output folder can still be inspected after RunArchive has returned; the
  // checks on files must be made while this RunResult is alive.
  std::unique_ptr<InProcessRun> run;
};

// setUp, when given, runs once the archive is in place, before the run: it
// may script faults and keys or put files in the output folder.
RunResult RunArchive(const std::vector<uint8_t>& archive,
                     const std::function<void(InProcessRun&)>& setUp = {}) {
  auto r = std::make_unique<InProcessRun>();
  r->SetArchive(archive);
  if (setUp) setUp(*r);
  const uint8_t status = r->Run();
  // The text is taken out before r is moved into the result, because r is null from then on.
  std::string console = r->console();
  return {status, std::move(console), std::move(r)};
}

std::string Out(const RunResult& r, const std::string& name) { return Out(*r.run, name); }

// --- Memory ---------------------------------------------------------------

TEST(Memory, BufferSizesFollowTheParagraphArithmetic) {
  // The expected size is freeParagraphs / divisor - 375 paragraphs of 16 bytes, capped at 65024
  // and rounded down to a multiple of 512; fewer than 64 paragraphs count as failure and give 0.
  struct Case {
    uint16_t freeParagraphs;
    uint16_t divisor;
    uint16_t bytes;
  };
  // Worked through: 2000 - 375 = 1625 paragraphs are 26000 bytes, rounded down to 25600. 10000 / 2
  // - 375 = 4625 are 74000 bytes, so the cap applies. 877 / 2 = 438 leaves 63 and fails, while 878
  // / 2 = 439 leaves 64, which is 1024 bytes. 8878 / 2 - 375 = 4064 gives exactly 65024; 8877
  // gives 4063, or 65008 bytes, rounded down to 64512. 374 is less than the 375 held back, so the
  // subtraction must not wrap round.
  for (const Case& c : {Case{2000, 1, 25600}, Case{10000, 2, 65024}, Case{877, 2, 0},
                        Case{878, 2, 1024}, Case{374, 1, 0}, Case{438, 1, 0}, Case{439, 1, 1024},
                        Case{8878, 2, 65024}, Case{8877, 2, 64512}}) {
    InProcessRun r(c.freeParagraphs);
    r.SetArchive({});
    uint8_t* block = nullptr;
    EXPECT_EQ(app::AllocateBuffer(*r.run, c.divisor, block), c.bytes)
        << c.freeParagraphs << "/" << c.divisor;
    // AllocateBuffer is called directly, outside Run, so the test has to flush the buffered
    // console itself before it compares the text.
    r.run->console.Flush();
    if (c.bytes == 0) {
      EXPECT_EQ(r.console(), "Insufficient Memory\n");
      EXPECT_EQ(r.run->exitStatus, 2);
    }
  }
}

TEST(Memory, TooLittleEndsTheRunBeforeTheFileIsOpened) {
  // 2514 paragraphs for the WorkArea, then 877 free: half less 375 is below
  // 64. (Once the InputBuffer is met, the OutputBuffer always is.)
  for (uint16_t arena : {uint16_t{100}, uint16_t{2514}, uint16_t{2514 + 877}}) {
    InProcessRun r(arena);
    ArchiveWriter w = Entries(1);
    w.AddEndMarker();
    r.SetArchive(w.Bytes());
    EXPECT_EQ(r.Run(), 2) << arena;
    EXPECT_EQ(r.console(), "Insufficient Memory\n");
    // The archive is a good one, so zero reads shows that the memory was asked for before any
    // header was looked at.
    EXPECT_EQ(r.platform.reads, 0u);
  }
}

TEST(Memory, TheDefaultArenaGivesBothBuffersTheirLargestSize) {
  InProcessRun r;
  ArchiveWriter w;
  w.AddEndMarker();
  r.SetArchive(w.Bytes());
  r.Run();
  // 65024 is 127 * 512, the largest multiple of 512 that the buffer arithmetic gives out. The
  // chunk and write counts expected in the expansion tests rest on this size.
  EXPECT_EQ(r.run->buffers.inputSize, 65024);
  EXPECT_EQ(r.run->buffers.outputSize, 65024);
}

// --- The run and its exit status -------------------------------------------

TEST(Run, ExtractsStoredAndRunLengthEntriesWithTheirDates) {
  ArchiveWriter w;
  const std::vector<uint8_t> runs(5000, 'x');
  // The returned method is asserted along with the call, so the test is known to cover both a
  // stored entry and a run-length one. The last two arguments are the DOS date and time.
  ASSERT_EQ(w.AddFile("HELLO.TXT", Bytes("Hello, world\r\n"), 2, 0x5A21, 0x6000), 2);
  ASSERT_EQ(w.AddFile("RUNS.BIN", runs, 3, 0x3C6A, 0x8C23), 3);
  w.AddEndMarker();
  // A DOS date carries no time zone, so the zone is fixed before the run, which is when the file
  // times are set; otherwise the expected seconds would depend on the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  const RunResult r = RunArchive(w.Bytes());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console, ExpandedLine("HELLO.TXT") + ExpandedLine("RUNS.BIN"));
  EXPECT_EQ(testing::ReadFile(Out(r, "HELLO.TXT")), Bytes("Hello, world\r\n"));
  EXPECT_EQ(testing::ReadFile(Out(r, "RUNS.BIN")), runs);
  struct stat st;
  ASSERT_EQ(stat(Out(r, "HELLO.TXT").c_str(), &st), 0);
  // 0x5A21 splits into year 45 (1980 + 45 = 2025), month 1, day 1, and 0x6000 into hour 12.
  EXPECT_EQ(st.st_mtime, 1735732800);  // 2025-01-01 12:00:00 UTC
  ASSERT_EQ(stat(Out(r, "RUNS.BIN").c_str(), &st), 0);
  // 0x3C6A is year 30, month 3, day 10; 0x8C23 is hour 17, minute 33 and 3 units of two seconds,
  // hence the 6.
  EXPECT_EQ(st.st_mtime, 1268242386);  // 2010-03-10 17:33:06 UTC
}

TEST(Run, ASecondEntryFailingItsCheckGivesStatusOneAndTheRunGoesOn) {
  ArchiveWriter w;
  w.AddFile("F1.TXT", Bytes("one"), 2);
  EntryFields bad = builder::MakeEntryFields(2, "F2.TXT", Bytes("two"), 3, 0, 0);
  // One flipped bit in the stored check value leaves data and sizes right, so the entry expands in
  // full and the bar reaches ten cells before the mismatch is found. The file is then removed
  // although all its bytes were produced.
  bad.crc ^= 1;
  w.AddEntry(bad, Bytes("two"));
  w.AddFile("F3.TXT", Bytes("three"), 2);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.console, ExpandedLine("F1.TXT") + Expanding("F2.TXT") + Cells(10) + Backs(10) +
                             "CRC mismatch, file damaged.\n" + ExpandedLine("F3.TXT"));
  EXPECT_TRUE(testing::Exists(Out(r, "F1.TXT")));
  EXPECT_FALSE(testing::Exists(Out(r, "F2.TXT")));
  EXPECT_TRUE(testing::Exists(Out(r, "F3.TXT")));
}

TEST(Run, UnsupportedMethodsAreReportedAndPassedOver) {
  // The entry is otherwise well formed: its check value matches, and its packed size of 3 lets the
  // run step over the data and find F3.TXT.
  for (uint8_t method : {1, 4, 5, 6, 7}) {
    ArchiveWriter w;
    w.AddFile("F1.TXT", Bytes("one"), 2);
    EntryFields odd = builder::MakeEntryFields(method, "ODD.BIN", Bytes("abc"), 3, 0, 0);
    w.AddEntry(odd, Bytes("abc"));
    w.AddFile("F3.TXT", Bytes("three"), 2);
    w.AddEndMarker();
    InProcessRun r;
    r.SetArchive(w.Bytes());
    EXPECT_EQ(r.Run(), 1);  // an entry that is never written
    EXPECT_EQ(r.console(), ExpandedLine("F1.TXT") + "compression type " +
                               std::to_string(method) + " not supported.\n" +
                               ExpandedLine("F3.TXT"));
    EXPECT_FALSE(testing::Exists(Out(r, "ODD.BIN")));
  }
}

TEST(Run, AMissingOutputFolderReportsEveryEntryWithStatusOne) {
  ArchiveWriter w = Entries(2);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  // The folder is not created by the run. Each entry fails on its own at the create, which is why
  // the message comes twice and the status is 1, not that of a fatal error.
  EXPECT_EQ(r.RunWithFolder("NOSUCH"), 1);
  EXPECT_EQ(r.console(), "Could not open NOSUCH/F1.TXT\nCould not open NOSUCH/F2.TXT\n");
}

// --- Faults ---------------------------------------------------------------

TEST(Faults, AReadErrorInTheFirstEntrysDataEndsTheRun) {
  ArchiveWriter w = Entries(2);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  // Reads: the first pass takes 3 headers, 1 record for the walk over the
  // permission bits and 1 for the comments; the second pass the first
  // header, then the first entry's data.
  r.platform.failReadAt = 7;
  r.platform.failReadError = 100;
  // Status 7 ends the run at once: no bar cell is printed, F1.TXT leaves no file behind, and
  // F2.TXT is not tried.
  EXPECT_EQ(r.Run(), 7);
  EXPECT_EQ(r.console(), Expanding("F1.TXT") + "Disk read error\n");
  EXPECT_FALSE(testing::Exists(Out(r, "F1.TXT")));
  EXPECT_FALSE(testing::Exists(Out(r, "F2.TXT")));
}

TEST(Faults, AReadErrorInTheFirstPassStillLetsTheFirstEntryOut) {
  ArchiveWriter w = Entries(2);
  w.AddEndMarker();
  // Inside the lambda, r is the InProcessRun being prepared and hides the RunResult outside, which
  // does not exist yet at that moment.
  const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
    r.platform.failReadAt = 1;
    r.platform.failReadError = 83;
  });
  // The error of the first pass is kept in the exit status even though an entry comes out
  // afterwards, and it stops the run before F2.TXT.
  EXPECT_EQ(r.status, 7);
  // The pass ended at its first header, so the extended records are looked
  // for inside it: the warning comes from there.
  EXPECT_EQ(r.console, "Disk Error\nWarning!  Encountered bad archive header!\n" +
                             ExpandedLine("F1.TXT"));
  EXPECT_FALSE(testing::Exists(Out(r, "F2.TXT")));
}

TEST(Faults, WriteFailuresDeleteThePartialFileAndEndTheRun) {
  struct Case {
    bool shortWrite;
    uint16_t error;
    std::string message;
  };
  // The same failing write is reported by its error number: 101 gives the disk full text, 15 and
  // 29 their own. All four end the run with status 7.
  for (const Case& c : {Case{true, 101, "Disk full or write error"},
                        Case{false, 101, "Disk full or write error"},
                        Case{false, 15, "Invalid drive"}, Case{false, 29, "Disk Error"}}) {
    ArchiveWriter w;
    w.AddFile("BIG.BIN", Pattern(200000), 3);
    w.AddFile("NEXT.TXT", Bytes("next"), 2);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
      // The output goes out 65024 bytes at a time, so the first write fits within 70000 and the
      // second, which would reach 130048, fails. A partial file therefore exists when the error
      // comes.
      r.platform.writeLimit = 70000;
      r.platform.shortWrite = c.shortWrite;
      r.platform.writeError = c.error;
    });
    EXPECT_EQ(r.status, 7);
    const std::string& out = r.console;
    const std::string tail = c.message + "\n";
    // Stops the test if the output is too short; the unsigned subtraction in the next line would
    // wrap round and substr would throw.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(out.find("NEXT.TXT"), std::string::npos);
    EXPECT_FALSE(testing::Exists(Out(r, "BIG.BIN")));
    EXPECT_EQ(r.run->platform.abandons, 1u);
  }
}

// Every point where the making of a file can fail, with and without a file
// of that name already there: the old file stays as it was (it is never
// opened), nothing of the new one is left, and the message and the status
// are those of the failure.
TEST(Faults, EachFailurePointLeavesTheOldFileAndNoDebris) {
  enum class Point { FirstWrite, MidWrite, ShortWrite, RenameDenied, RenameFails, Stamp };
  struct Case {
    const char* what;
    Point point;
    std::string message;  // the end of the console; empty: the entry finishes
    uint8_t status;
  };
  // '@' stands for the output folder, which differs from run to run and is put in after the run. A
  // refused rename counts as a failure of this one entry, a write error at the same step ends the
  // run, and a failed date is ignored.
  const Case cases[] = {
      {"before the first write", Point::FirstWrite, "Disk full or write error\n", 7},
      {"in the middle", Point::MidWrite, "Disk full or write error\n", 7},
      {"a short write", Point::ShortWrite, "Disk full or write error\n", 7},
      {"at the rename, access denied", Point::RenameDenied, "Could not open @/BIG.BIN\n", 1},
      {"at the rename, a write error of the close", Point::RenameFails,
       "Disk full or write error\n", 7},
      {"at setting the date", Point::Stamp, "", 0},
  };
  const std::vector<uint8_t> data = Pattern(200000);
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing file" : ""));
      ArchiveWriter w;
      ASSERT_EQ(w.AddFile("BIG.BIN", data, 3, 0x5A21, 0x6000), 3);
      w.AddFile("NEXT.TXT", Bytes("next"), 2);
      w.AddEndMarker();
      InProcessRun r;
      r.SetArchive(w.Bytes());
      // Set for both rounds, so that the existing file raises no question and the run reaches the
      // failure point under test.
      r.run->overwriteFlag = 1;
      if (existing) testing::WriteFile(Out(r, "BIG.BIN"), Bytes("old content"));
      switch (c.point) {
        case Point::FirstWrite:
          r.platform.writeLimit = 0;
          break;
        case Point::MidWrite:
          r.platform.writeLimit = 70000;
          break;
        case Point::ShortWrite:
          r.platform.writeLimit = 70000;
          r.platform.shortWrite = true;
          break;
        case Point::RenameDenied:
          // The first commit is that of BIG.BIN, with its data already written in full. NEXT.TXT
          // commits second and is not affected.
          r.platform.failCommitAt = 1;
          r.platform.commitError = sys::DosAccessDenied;
          break;
        case Point::RenameFails:
          r.platform.failCommitAt = 1;
          r.platform.commitError = sys::DosWriteError;
          break;
        case Point::Stamp:
          r.platform.failStampAt = 1;
          break;
      }
      EXPECT_EQ(r.Run(), c.status);

      std::string message = c.message;
      const size_t at = message.find('@');
      if (at != std::string::npos) message.replace(at, 1, r.outDir);
      const std::string& out = r.console();
      // A status of 0 or 1 means the run reached NEXT.TXT; 7 means it ended at BIG.BIN.
      const bool goesOn = c.status < 2;
      if (message.empty()) {
        EXPECT_EQ(out, ExpandedLine("BIG.BIN") + ExpandedLine("NEXT.TXT"));
      } else {
        const std::string tail = message + (goesOn ? ExpandedLine("NEXT.TXT") : "");
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
        const std::string finished = "Finished. \n";
        // find returns the first match, so finding it at the very end shows that NEXT.TXT alone
        // was reported as finished and BIG.BIN was not. On a fatal error the word must be absent
        // altogether.
        EXPECT_EQ(out.find("Finished"), goesOn ? out.size() - finished.size() : std::string::npos)
            << out;
      }

      std::vector<std::string> left;
      // BIG.BIN is expected either as the new file or as the old one left in place. The names are
      // pushed in alphabetical order to match the sorted listing, since directory_iterator
      // promises no order.
      if (message.empty() || existing) left.push_back("BIG.BIN");
      if (goesOn) left.push_back("NEXT.TXT");
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(r.outDir))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, left) << "no temporary file is left";
      if (message.empty()) {
        EXPECT_EQ(testing::ReadFile(Out(r, "BIG.BIN")), data);
      } else if (existing) {
        EXPECT_EQ(testing::ReadFile(Out(r, "BIG.BIN")), Bytes("old content"));
      }
      // The new file is given up exactly once per failure, also when the failure comes as late as
      // the rename. With only the date failing, the file has been kept and there is nothing to
      // give up.
      EXPECT_EQ(r.platform.abandons, message.empty() ? 0u : 1u);
    }
  }
}

TEST(Faults, ACreateFailureBelowSixIsAnOpenFailureAboveItADosError) {
  struct Case {
    uint16_t error;
    std::string line;
    uint8_t status;
  };
  // Errors 5 and 2 cost one entry: the message names the path, the status is 1 and F2.TXT follows.
  // Error 15 is reported by its own text and ends the run with status 7.
  for (const Case& c : {Case{5, "", 1}, Case{2, "", 1}, Case{15, "Invalid drive\n", 7}}) {
    ArchiveWriter w = Entries(2);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
      r.platform.failCreateAt = 1;
      r.platform.createError = c.error;
    });
    EXPECT_EQ(r.status, c.status);
    const std::string first =
        c.error < 6 ? "Could not open " + r.run->outDir + "/F1.TXT\n" : c.line;
    EXPECT_EQ(r.console, first + (c.status == 7 ? "" : ExpandedLine("F2.TXT")));
  }
}

// --- The expansion loop ---------------------------------------------------

TEST(Expansion, AnEmptyStoredEntryFillsTheBarAtOnce) {
  ArchiveWriter w;
  // With a size of 0 there is no fraction to compute, so the bar has to be filled without dividing
  // by the size.
  w.AddFile("EMPTY", {}, 2);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console, ExpandedLine("EMPTY"));
  EXPECT_TRUE(testing::ReadFile(Out(r, "EMPTY")).empty());
}

TEST(Expansion, StoredEntriesGoOutInChunksOfTheInputBuffer) {
  const std::vector<uint8_t> data = Pattern(150000);
  ArchiveWriter w;
  w.AddFile("DATA.BIN", data, 2);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::ReadFile(Out(r, "DATA.BIN")), data);
  EXPECT_EQ(r.run->platform.writes, 3u);  // 65024 + 65024 + 19952
  // 65024 / 150000 of the way gives 4 cells, then 8, then all 10.
  EXPECT_EQ(r.console, Expanding("DATA.BIN") + Cells(4) + Cells(4) + Cells(2) + Backs(10) +
                             "Finished. \n");
}

TEST(Expansion, ABarNeverPassesTenCellsAndStopsShortWhenLessComesOut) {
  struct Case {
    uint32_t claimedSize;
    int cells;
  };
  // 5000 bytes come out in each case. Against a claim of 2000 that would be 25 cells, cut to 10;
  // against 1000000 it is 0.05 of a cell, so none; against 10000 it is 5; a claim of 0 fills the
  // bar.
  for (const Case& c : {Case{2000, 10}, Case{1000000, 0}, Case{10000, 5}, Case{0, 10}}) {
    const std::vector<uint8_t> data(5000, 'q');
    EntryFields f = builder::MakeEntryFields(2, "Q.TXT", data, data.size(), 0, 0);
    // Changed after the check value was computed from the real data. Status 0 in every case shows
    // that the claimed size drives the bar and does not decide whether the entry is good.
    f.expandedSize = c.claimedSize;
    ArchiveWriter w;
    w.AddEntry(f, data);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console,
              Expanding("Q.TXT") + Cells(c.cells) + Backs(c.cells) + "Finished. \n");
  }
}

TEST(Expansion, RunLengthOutputIsWrittenWhenFiveHundredBytesOrLessAreLeft) {
  const std::vector<uint8_t> data(300000, 0);
  ArchiveWriter w;
  w.AddFile("ZERO.BIN", data, 3);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testing::ReadFile(Out(r, "ZERO.BIN")), data);
  // Each call gets all the room left; every write holds 65024 bytes but the
  // last.
  EXPECT_EQ(r.run->platform.writes, 5u);
}

TEST(Expansion, AnArchiveCutShortEndsTheEntryWithACrcMismatch) {
  ArchiveWriter w;
  w.AddFile("CUT.BIN", Pattern(3000), 3);
  std::vector<uint8_t> bytes = w.Bytes();
  // No end marker was added, so the bytes cut off are the tail of the entry's own packed data. The
  // decoder runs out of input and the check value decides.
  bytes.resize(bytes.size() - 1000);
  const RunResult r = RunArchive(bytes);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.console.find("CRC mismatch, file damaged.\n"), std::string::npos);
  EXPECT_FALSE(testing::Exists(Out(r, "CUT.BIN")));
}

TEST(Expansion, MethodEightWidthByteChecks) {
  if (!extract::MethodSupported(8)) GTEST_SKIP() << "method 8 not built in";
  // Width 14: refused before anything is decoded.
  {
    ArchiveWriter w;
    EntryFields f = builder::MakeEntryFields(8, "W14.BIN", Bytes("x"), 3, 0, 0);
    // The first byte of the packed data is the width, here 14, and the message repeats it. No bar
    // cell is printed in this case.
    w.AddEntry(f, {14, 0x78, 0x00});
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console, Expanding("W14.BIN") + "Packed with too many bits (14)\n");
    EXPECT_FALSE(testing::Exists(Out(r, "W14.BIN")));
  }
  // packedSize 0: the width byte comes from the next header's marker, 26.
  {
    ArchiveWriter w;
    EntryFields f = builder::MakeEntryFields(8, "ZERO.BIN", Bytes("x"), 0, 0, 0);
    w.AddEntry(f, {});
    w.AddFile("F2.TXT", Bytes("two"), 2);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console, Expanding("ZERO.BIN") + "Packed with too many bits (26)\n" +
                               ExpandedLine("F2.TXT"));
  }
  // No byte at all: the archive ends where the width byte should be.
  {
    ArchiveWriter w;
    // The header promises one packed byte but none is added, and no end marker follows either.
    EntryFields f = builder::MakeEntryFields(8, "NONE.BIN", Bytes("x"), 1, 0, 0);
    w.AddEntry(f, {});
    const RunResult r = RunArchive(w.Bytes());
    EXPECT_EQ(r.status, 1);
    // The next header would lie behind the end of the file: its short read
    // is a bad header too.
    EXPECT_EQ(r.console, Expanding("NONE.BIN") + "CRC mismatch, file damaged.\n" +
                               "Warning!  Encountered bad archive header!\n");
  }
}

TEST(Expansion, AMethodEightEntryOfSizeZeroDoesNotReadOnIntoTheArchive) {
  if (!extract::MethodSupported(8)) GTEST_SKIP() << "method 8 not built in";
  // The byte behind the entry is a valid width (9); the entry's size stays 0
  // instead of wrapping round, so the following bytes are not its data.
  ArchiveWriter w;
  EntryFields f = builder::MakeEntryFields(8, "Z.BIN", {}, 0, 0, 0);
  w.AddEntry(f, {});
  w.AddRaw({9});
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes());
  // The warning about the stray byte does not touch the exit status.
  EXPECT_EQ(r.status, 0);
  // The width byte is then met again as a bad header in front of the marker.
  EXPECT_EQ(r.console, ExpandedLine("Z.BIN") +
                             "Warning!  Encountered bad archive header!\nSkipped 1 bytes.\n");
  EXPECT_TRUE(testing::ReadFile(Out(r, "Z.BIN")).empty());
}

// --- Extraction -----------------------------------------------------------

TEST(Extraction, TheOverwriteQuestion) {
  struct Case {
    std::string keys;
    std::string echoed;
    bool overwritten;
  };
  // Keys are read until one is y or n in either case, and those passed over are echoed too: "x y"
  // shows x, a space and y. A zero byte is echoed as a space. With no keys at all the answer
  // counts as no. The string with the zero is built by its length, since a literal would end at
  // that byte.
  for (const Case& c : {Case{"n", "n", false}, Case{"N", "N", false}, Case{"y", "y", true},
                        Case{"x y", "x y", true}, Case{"", "", false},
                        Case{std::string(1, '\0') + "Y", " Y", true}}) {
    ArchiveWriter w = Entries(1);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
      testing::WriteFile(Out(r, "F1.TXT"), Bytes("old"));
      r.platform.keys = c.keys;
    });
    // Keeping the old file at the user's wish is not a failure, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    const std::string question = r.run->outDir + "/F1.TXT exists.  Overwrite it? [Y/N]:" + c.echoed + "\n";
    EXPECT_EQ(r.console, question + (c.overwritten ? ExpandedLine("F1.TXT") : ""));
    EXPECT_EQ(testing::ReadFile(Out(r, "F1.TXT")), Bytes(c.overwritten ? "hello 1" : "old"));
  }
}

TEST(Extraction, WithTheOverwriteFlagNoQuestionIsAsked) {
  ArchiveWriter w = Entries(1);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
    testing::WriteFile(Out(r, "F1.TXT"), Bytes("old"));
    r.run->overwriteFlag = 1;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console, ExpandedLine("F1.TXT"));
  EXPECT_EQ(r.run->platform.keyReads, 0u);
  EXPECT_EQ(testing::ReadFile(Out(r, "F1.TXT")), Bytes("hello 1"));
}

TEST(Extraction, AReadOnlyFileIsAskedAboutThenRefused) {
  ArchiveWriter w = Entries(1);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
    testing::WriteFile(Out(r, "F1.TXT"), Bytes("old"));
    // On POSIX a rename needs write permission for the folder, not for the file it replaces, so
    // mode 0444 alone would not keep the old file from being replaced. The answer y does not
    // override it.
    chmod(Out(r, "F1.TXT").c_str(), 0444);
    r.platform.keys = "y";
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.console, r.run->outDir + "/F1.TXT exists.  Overwrite it? [Y/N]:y\nCould not open " +
                             r.run->outDir + "/F1.TXT\n");
  EXPECT_EQ(testing::ReadFile(Out(r, "F1.TXT")), Bytes("old"));
}

TEST(Extraction, AFolderOfTheEntrysNameIsNotAskedAboutAndCannotBeCreated) {
  ArchiveWriter w = Entries(1);
  w.AddEndMarker();
  const RunResult r = RunArchive(w.Bytes(), [&](InProcessRun& r) {
    // The existence test behind the question must tell a folder from a file: here no question
    // appears, and the failure comes when the file is to be made.
    mkdir(Out(r, "F1.TXT").c_str(), 0755);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.console, "Could not open " + r.run->outDir + "/F1.TXT\n");
}

TEST(Extraction, NamesThatWouldLeaveTheFolderAreRefusedWithoutAQuestion) {
  // Covers the two dot names, an empty name, both kinds of slash, a drive colon and the control
  // characters 0x07 and 0x7F.
  for (const std::string name : {"..", ".", "", "../EVIL", "A/B", "A\\B", "C:X", "BEL\x07",
                                 "DEL\x7F"}) {
    EntryFields f = builder::MakeEntryFields(2, "X", Bytes("evil"), 4, 0, 0);
    // The name is written into the header field directly, in place of the "X" given to the
    // builder. Clearing the field first leaves zeros behind the shorter names.
    f.name.fill(0);
    std::memcpy(f.name.data(), name.data(), name.size());
    ArchiveWriter w;
    w.AddEntry(f, Bytes("evil"));
    w.AddFile("GOOD.TXT", Bytes("good"), 2);
    w.AddEndMarker();
    const RunResult r = RunArchive(w.Bytes());
    EXPECT_EQ(r.status, 1);
    // The one create belongs to GOOD.TXT, so the bad name is turned down before the platform is
    // asked to make anything.
    EXPECT_EQ(r.run->platform.creates, 1u) << name;
    EXPECT_EQ(r.run->platform.keyReads, 0u);
    // rfind with position 0 can match at the start only, so this checks how the console text
    // begins.
    EXPECT_EQ(r.console.rfind("Could not open ", 0), 0u) << name;
    EXPECT_FALSE(testing::Exists(r.run->dir / "EVIL"));
    EXPECT_TRUE(testing::Exists(Out(r, "GOOD.TXT")));
  }
}

TEST(Extraction, AFolderOfHundredsOfCharactersHoldsItsFiles) {
  ArchiveWriter w;
  w.AddFile("ABCDEFGH.TXT", Bytes("x"), 2);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  const std::string folder = r.outDir + "/" + std::string(200, 'P') + "/" + std::string(200, 'Q');
  // Cutting 201 characters removes the '/' and the 200 letters Q, which leaves the parent. mkdir
  // makes one level at a time, so the parent has to come first.
  ASSERT_EQ(mkdir(folder.substr(0, folder.size() - 201).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(r.RunWithFolder(folder + "/"), 0);  // a folder ending in '/' gets no second one
  EXPECT_EQ(r.console(), ExpandedLine("ABCDEFGH.TXT"));
  EXPECT_EQ(testing::ReadFile(folder + "/ABCDEFGH.TXT"), Bytes("x"));
}

TEST(Extraction, APathTheSystemRefusesIsReportedLikeAnyCreateFailure) {
  ArchiveWriter w;
  w.AddFile("A.TXT", Bytes("x"), 2);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  // The folder is not created, as the system would refuse the name; the run meets that refusal
  // when it tries to make the file.
  const std::string folder = r.outDir + "/" + std::string(300, 'P');  // a name over 255 bytes
  EXPECT_EQ(r.RunWithFolder(folder), 1);
  EXPECT_EQ(r.console(), "Could not open " + folder + "/A.TXT\n");
}

// --- The own file -----------------------------------------------------------

struct WorkingDirectory {
  explicit WorkingDirectory(const std::string& to) {
    getcwd(old, sizeof old);
    chdir(to.c_str());
  }
  ~WorkingDirectory() { chdir(old); }
  char old[4096];
};

TEST(OwnFile, TheFallbackNameServesWhenTheOwnPathIsUnknown) {
  ArchiveWriter w = Entries(1);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  r.platform.ownPathMissing = true;
  // The fallback name is relative, so the run must start in the folder that holds the archive.
  // Being declared after r, this object is destroyed first, and the process has left the folder
  // before r goes.
  WorkingDirectory here(r.dir.path());
  EXPECT_EQ(r.RunWithFolder("out"), 0);
  EXPECT_EQ(r.console(), ExpandedLine("F1.TXT"));
}

TEST(OwnFile, AFallbackNameThatCannotBeOpenedEndsTheRun) {
  ArchiveWriter w = Entries(1);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  r.platform.ownPathMissing = true;
  // The archive lies one level up, so TEST.SFX is not found from here.
  WorkingDirectory here(r.outDir);
  EXPECT_EQ(r.RunWithFolder(""), 1);
  EXPECT_EQ(r.console(), "Could not open TEST.SFX\n");
}

TEST(OwnFile, AnEntryNamedLikeTheArchiveCannotDestroyIt) {
  ArchiveWriter w;
  w.AddFile("TEST.SFX", Bytes("overwritten"), 2);
  w.AddEndMarker();
  InProcessRun r;
  r.SetArchive(w.Bytes());
  const std::vector<uint8_t> before = testing::ReadFile(r.sfxPath);
  // With the flag set no question stands between the entry and the archive, so the refusal has to
  // come from the extraction itself.
  r.run->overwriteFlag = 1;
  EXPECT_EQ(r.RunWithFolder(r.dir.path()), 1);
  EXPECT_EQ(r.console(), "Could not open " + r.dir.path() + "/TEST.SFX\n");
  // Compares the bytes, not just the presence of the file, so a truncated or rewritten archive
  // would be noticed.
  EXPECT_EQ(testing::ReadFile(r.sfxPath), before);
}

}  // namespace
}  // namespace sfx
