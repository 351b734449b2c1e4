// The format reader against the header walk and record reading the
// extractor had before it read through the format reader (kept below as the
// reference, read through the file pointer one byte at a time), over many
// damaged archives: the same headers at the same places, the same comment
// records, and warnings that say exactly what the extractor printed, where
// it printed it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "archive/reader.h"
#include "builder/archive_writer.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using archive::ReadStatus;

// --- The reference: the extractor's former walk -----------------------------

struct OldRecord {
  // The eight bytes as read; DecodeRecord fills the fields below from them.
  uint8_t raw[8];
  uint8_t marker;
  uint8_t type;
  uint16_t entryNumber;  // 0xFFFF: no comment pending
  uint32_t length;
};

constexpr uint16_t NoCommentPending = 0xFFFF;

// What the reference carries from one call to the next. The header walk and the record reading
// share scanPosition, so the records can be found from where the entries ended.
struct OldWalk {
  RunState& run;
  archive::EntryHeader header{};
  OldRecord pending{};
  // One past the first byte of the header or record being tried: 65 for one that starts at offset
  // 64.
  uint64_t scanPosition = 0;
  // A value of 1 silences the warnings of the header walk. It stays 0 here, so the console shows
  // all of them for comparison.
  uint8_t quietFlag = 0;
};

enum class HeaderResult { Ready, NoMoreEntries };

// Returns false only when the read fails, after reporting the error. The end of the file is a
// success with got short or 0, which the caller has to look at.
bool ReadInto(RunState& run, uint8_t* buffer, uint16_t count, uint16_t& got) {
  const sys::DosResult r = run.platform.ReadFile(run.archiveHandle, buffer, count);
  if (!r.ok) {
    sys::ReportDosError(run, r.value);
    return false;
  }
  got = r.value;
  return true;
}

// A header with method 0 is the end marker: valid, but with no entry behind it.
HeaderResult Deliver(const archive::EntryHeader& header) {
  return header.method == 0 ? HeaderResult::NoMoreEntries : HeaderResult::Ready;
}

HeaderResult ReadEntryHeader(OldWalk& w) {
  RunState& run = w.run;
  archive::EntryHeader& header = w.header;
  w.scanPosition = TellPosition(run, run.archiveHandle) + 1;
  archive::ResetHeader(header);
  uint16_t got = 0;
  if (!ReadInto(run, header.raw, archive::HeaderSize, got)) return HeaderResult::NoMoreEntries;
  archive::DecodeHeader(header);
  // The first try does not look at got, so a header cut short by the end of the file is judged by
  // its contents alone.
  if (archive::ValidateHeader(header)) return Deliver(header);

  if (w.quietFlag != 1) sys::PrintLine(run, "Warning!  Encountered bad archive header!");

  const uint64_t recoveryStart = w.scanPosition;
  // The search starts one byte after the start of the bad header, not after its end, so a real
  // header that begins inside those bytes is still found.
  run.platform.MoveFilePointer(run.archiveHandle, 0, w.scanPosition);
  for (;;) {
    uint8_t byte = 0;
    if (!ReadInto(run, &byte, 1, got)) return HeaderResult::NoMoreEntries;
    // At the end of the file nothing was found, so the warning stands without a "Skipped" line
    // after it.
    if (got == 0) return HeaderResult::NoMoreEntries;
    if (byte != archive::HeaderMarker) continue;
    // The marker has just been read, so the position is again one past its start, as in the first
    // try.
    w.scanPosition = TellPosition(run, run.archiveHandle);
    archive::ResetHeader(header);
    header.raw[0] = archive::HeaderMarker;
    if (!ReadInto(run, header.raw + 1, archive::HeaderSize - 1, got)) {
      return HeaderResult::NoMoreEntries;
    }
    archive::DecodeHeader(header);
    if (archive::ValidateHeader(header)) break;
    // A false marker costs one byte only: the search goes on right behind it, even though a whole
    // header was read.
    run.platform.MoveFilePointer(run.archiveHandle, 0, w.scanPosition);
  }

  if (w.quietFlag != 1) {
    sys::PrintString(run, "Skipped ");
    // Both positions are one past a start, so the difference is the number of bytes passed over. A
    // bad header at 64 and a good one at 70 give 71 - 65 = 6, for bytes 64 to 69.
    sys::PrintNumber(run, static_cast<uint32_t>(w.scanPosition - recoveryStart));
    sys::PrintLine(run, " bytes.");
  }
  return Deliver(header);
}

enum class Fetch { Ok, Short, Failed };

// Keeps a short read apart from a failed one, as only the failure is reported on the console.
Fetch ReadRecordBytes(RunState& run, uint8_t* into, uint16_t count) {
  const sys::DosResult r = run.platform.ReadFile(run.commentHandle, into, count);
  if (!r.ok) {
    sys::ReportDosError(run, r.value);
    return Fetch::Failed;
  }
  return r.value < count ? Fetch::Short : Fetch::Ok;
}

void DecodeRecord(OldRecord& rec) {
  const uint8_t* r = rec.raw;
  rec.marker = r[0];
  rec.type = r[1];
  rec.entryNumber = static_cast<uint16_t>(r[2] | (r[3] << 8));
  // Low byte first: 2C 01 00 00 is 300. The casts come before the shifts so that a high top byte
  // does not shift into the sign of an int.
  rec.length = static_cast<uint32_t>(r[4]) | (static_cast<uint32_t>(r[5]) << 8) |
               (static_cast<uint32_t>(r[6]) << 16) | (static_cast<uint32_t>(r[7]) << 24);
}

// Searches on from scanPosition for the next usable record and leaves it in w.pending, with the
// file pointer just after its eight bytes. False means that a read failed or the file ended first,
// and then no "Skipped" line is printed.
bool RecoverRecord(OldWalk& w) {
  RunState& run = w.run;
  const uint64_t scanStart = w.scanPosition;
  run.platform.MoveFilePointer(run.commentHandle, 0, w.scanPosition);
  OldRecord& rec = w.pending;
  for (;;) {
    uint8_t byte = 0;
    const sys::DosResult r = run.platform.ReadFile(run.commentHandle, &byte, 1);
    if (!r.ok) {
      sys::ReportDosError(run, r.value);
      return false;
    }
    if (r.value == 0) return false;
    if (byte != 0xFE) continue;
    w.scanPosition = TellPosition(run, run.commentHandle);
    rec.raw[0] = 0xFE;
    // Fewer than seven bytes after a marker end the search, as no whole record could follow any
    // later marker either.
    if (ReadRecordBytes(run, rec.raw + 1, 7) != Fetch::Ok) return false;
    DecodeRecord(rec);
    // Stricter than ordinary reading: while searching, only an end record (0) or a comment (1)
    // counts. Other types, which ReadExtRecord would pass over by their length, are taken for
    // chance bytes.
    if (rec.type <= 1) break;
    run.platform.MoveFilePointer(run.commentHandle, 0, w.scanPosition);
  }
  sys::PrintString(run, "Skipped ");
  sys::PrintNumber(run, static_cast<uint32_t>(w.scanPosition - scanStart));
  sys::PrintLine(run, " bytes.");
  return true;
}

// Returns true with a comment record in w.pending and the file pointer at its text, which the
// caller must step over before the next call. An end record, a short record or a failed read gives
// false, with entryNumber set to NoCommentPending.
bool ReadExtRecord(OldWalk& w) {
  RunState& run = w.run;
  OldRecord& rec = w.pending;
  for (;;) {
    w.scanPosition = TellPosition(run, run.commentHandle) + 1;
    rec.entryNumber = NoCommentPending;
    // Records that simply stop without an end record are a quiet end, not a warning.
    if (ReadRecordBytes(run, rec.raw, 8) != Fetch::Ok) {
      rec.entryNumber = NoCommentPending;
      return false;
    }
    DecodeRecord(rec);
    if (rec.marker != 0xFE) {
      sys::PrintLine(run, "Warning!  Encountered bad archive header!");
      if (!RecoverRecord(w)) {
        rec.entryNumber = NoCommentPending;
        return false;
      }
    }
    if (rec.type == 0) {
      rec.entryNumber = NoCommentPending;
      return false;
    }
    if (rec.type == 1) return true;
    // Relative to the current position, which is just past the eight bytes, so length counts the
    // data alone.
    run.platform.MoveFilePointer(run.commentHandle, 1, rec.length);
  }
}

// --- The comparison ----------------------------------------------------------

std::vector<uint8_t> RandomArchive(std::mt19937& rng) {
  builder::ArchiveWriter w;
  const int methods[] = {2, 3, 8, 9, 10, 11};
  const int entries = static_cast<int>(rng() % 5);
  for (int i = 0; i < entries; ++i) {
    std::vector<uint8_t> data(rng() % 300);
    // The data holds 0xFE, the record marker, among its few values, so a search through it meets
    // false starts.
    for (auto& b : data) b = static_cast<uint8_t>("aab\x1a\xfe\x90 "[rng() % 7]);
    w.AddFile("F" + std::to_string(i) + ".TXT", data, methods[rng() % 6]);
  }
  w.AddEndMarker();
  // The bound is drawn again at each check: a first record follows with a chance of 3 in 4, a
  // second with 2 in 4 and a third with 1 in 4. There are never more than three.
  for (int i = 0; i < static_cast<int>(rng() % 4); ++i) {
    if (rng() % 3 == 0) {
      // Types 2 to 81, neither end nor comment, which the reference passes over.
      w.AddExtRecord(static_cast<uint8_t>(2 + rng() % 80), static_cast<uint16_t>(rng() % 4),
                     {1, 2, 3});
    } else {
      w.AddComment(static_cast<uint16_t>(rng() % 5), std::string(rng() % 20, 'c'));
    }
  }
  // One archive in four has no end record, so its records end with the file.
  if (rng() % 4 != 0) w.AddExtEnd();
  std::vector<uint8_t> bytes = w.Bytes();
  // Damage: bytes changed, bytes put in, the end cut off.
  const int damage = static_cast<int>(rng() % 6);
  // Between 0 and 5 changes, so some archives stay whole. A cut may leave nothing, and the
  // remainder by size below needs at least one byte.
  for (int d = 0; d < damage && !bytes.empty(); ++d) {
    const size_t at = rng() % bytes.size();
    switch (rng() % 4) {
      case 0:
        bytes[at] = static_cast<uint8_t>(rng());
        break;
      case 1:
        bytes[at] = static_cast<uint8_t>(rng() % 2 ? 0x1A : 0xFE);
        break;
      case 2: {
        std::vector<uint8_t> junk(rng() % 40);
        for (auto& b : junk) b = static_cast<uint8_t>(rng() % 3 ? rng() : 0x1A);
        bytes.insert(bytes.begin() + static_cast<long>(at), junk.begin(), junk.end());
        break;
      }
      default:
        // Only one draw in three cuts, as a cut removes everything behind it and would leave
        // little for the other damage to act on.
        if (rng() % 3 == 0) bytes.resize(at);
        break;
    }
  }
  return bytes;
}

// Writes the reader's warnings as the text the reference prints, so the two can be compared as
// strings. Bad headers and bad records share one sentence.
std::string Says(const archive::ReadStep& step) {
  std::string text;
  for (uint8_t i = 0; i < step.warningCount; ++i) {
    const archive::Warning& w = step.warnings[i];
    if (w.kind == archive::WarningKind::BadHeader || w.kind == archive::WarningKind::BadRecord) {
      text += "Warning!  Encountered bad archive header!\n";
    } else {
      text += "Skipped " + std::to_string(w.count) + " bytes.\n";
    }
  }
  return text;
}

TEST(ReaderAgainstStub, SameHeadersRecordsAndWarningsOverDamagedArchives) {
  std::mt19937 rng(20261221);
  int headerWarnings = 0, recordWarnings = 0, skips = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<uint8_t> bytes = RandomArchive(rng);
    constexpr uint32_t Filler = 64;
    testing::InProcessRun p;
    p.SetArchive(bytes, Filler);
    RunState& run = *p.run;
    OldWalk walk{run};
    // Has to match the layout of the archive file behind p, because offsets from both sides are
    // compared without any adjustment.
    std::vector<uint8_t> file(Filler, 0x4D);
    file.insert(file.end(), bytes.begin(), bytes.end());
    archive::MemorySource source(file.data(), file.size());

    // The entries, as the extractor's second pass walks them.
    run.archiveHandle = sys::OpenForReading(run, p.sfxPath.c_str());
    ASSERT_NE(run.archiveHandle, NoHandle);
    archive::ArchiveReader reader(source, Filler);
    uint32_t nextHeader = Filler;
    // The bound keeps a walk that never ends from hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
      // Emptied before each step, so that a warning must come at the same header on both sides and
      // not just somewhere in the walk.
      p.platform.clearConsole();
      run.platform.MoveFilePointer(run.archiveHandle, 0, nextHeader);
      const HeaderResult theirs = ReadEntryHeader(walk);
      // Printed text is buffered, and the platform's console must have it before the comparison.
      run.console.Flush();
      archive::Entry e{};
      const archive::ReadStep ours = reader.NextEntry(e);
      ASSERT_EQ(p.platform.console(), Says(ours));
      headerWarnings += ours.warningCount != 0;
      // Two warnings mean a bad header and then the count of skipped bytes; one alone means that
      // the search found nothing.
      skips += ours.warningCount == 2;
      ASSERT_EQ(theirs == HeaderResult::Ready, ours.status == ReadStatus::Item);
      if (theirs != HeaderResult::Ready) break;
      ASSERT_EQ(std::memcmp(walk.header.raw, e.header.raw, archive::HeaderSize), 0);
      ASSERT_EQ(TellPosition(run, run.archiveHandle), e.dataOffset);
      // The file pointer is at the entry's data, so adding the packed size gives the next header.
      nextHeader = TellPosition(run, run.archiveHandle) + walk.header.packedSize;
    }
    // An end marker at offset 200 leaves scanPosition at 201, so the records start at 202. The
    // file pointer is further on by then, since a whole header was read, and is set back below.
    ASSERT_EQ(walk.scanPosition + 1, reader.RecordsOffset());

    // The comment records, as the extractor reads them one after another
    // (records of other types it passes over in silence).
    run.commentHandle = run.archiveHandle;
    run.platform.MoveFilePointer(run.commentHandle, 0, walk.scanPosition + 1);
    archive::RecordReader records(source, reader.RecordsOffset());
    for (int guard = 0; guard < 1000; ++guard) {
      p.platform.clearConsole();
      const bool theirs = ReadExtRecord(walk);
      run.console.Flush();
      std::string said;
      archive::Record r{};
      archive::ReadStep ours;
      // The reader hands out every type of record, while the reference returns only at a comment
      // or the end. So the reader is called until it gets there too, and the warnings of all those
      // calls are joined.
      do {
        ours = records.Next(r);
        said += Says(ours);
        recordWarnings += ours.warningCount != 0;
      } while (ours.status == ReadStatus::Item && r.type != archive::RecordComment);
      ASSERT_EQ(p.platform.console(), said);
      ASSERT_EQ(theirs, ours.status == ReadStatus::Item);
      if (!theirs) break;
      ASSERT_EQ(walk.pending.entryNumber, r.entryNumber);
      ASSERT_EQ(walk.pending.length, r.length);
      ASSERT_EQ(TellPosition(run, run.commentHandle), r.dataOffset);
      // The reference leaves the pointer at the comment's text, so this steps over it to the next
      // record.
      run.platform.MoveFilePointer(run.commentHandle, 1, walk.pending.length);
    }
  }
  // The damage reached every path.
  EXPECT_GT(headerWarnings, 30);
  EXPECT_GT(skips, 20);
  EXPECT_GT(recordWarnings, 10);
}

}  // namespace
}  // namespace sfx
