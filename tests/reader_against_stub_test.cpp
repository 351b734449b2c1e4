// The format reader against the extractor's own header walk and record
// reading, over many damaged archives: the same headers at the same places,
// the same comment records, and warnings that say exactly what the
// extractor prints, where it prints it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/comments.h"
#include "archive/header_reader.h"
#include "archive/reader.h"
#include "builder/archive_writer.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using archive::ReadStatus;

std::vector<uint8_t> RandomArchive(std::mt19937& rng) {
  builder::ArchiveWriter w;
  const int methods[] = {2, 3, 8, 9, 10, 11};
  const int entries = static_cast<int>(rng() % 5);
  for (int i = 0; i < entries; ++i) {
    std::vector<uint8_t> data(rng() % 300);
    for (auto& b : data) b = static_cast<uint8_t>("aab\x1a\xfe\x90 "[rng() % 7]);
    w.AddFile("F" + std::to_string(i) + ".TXT", data, methods[rng() % 6]);
  }
  w.AddEndMarker();
  for (int i = 0; i < static_cast<int>(rng() % 4); ++i) {
    if (rng() % 3 == 0) {
      w.AddExtRecord(static_cast<uint8_t>(2 + rng() % 80), static_cast<uint16_t>(rng() % 4),
                     {1, 2, 3});
    } else {
      w.AddComment(static_cast<uint16_t>(rng() % 5), std::string(rng() % 20, 'c'));
    }
  }
  if (rng() % 4 != 0) w.AddExtEnd();
  std::vector<uint8_t> bytes = w.Bytes();
  // Damage: bytes changed, bytes put in, the end cut off.
  const int damage = static_cast<int>(rng() % 6);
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
        if (rng() % 3 == 0) bytes.resize(at);
        break;
    }
  }
  return bytes;
}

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
    std::vector<uint8_t> file(Filler, 0x4D);
    file.insert(file.end(), bytes.begin(), bytes.end());
    archive::MemorySource source(file.data(), file.size());

    // The entries, as the extractor's second pass walks them.
    run.archiveHandle = sys::OpenForReading(run, p.sfxPath.c_str());
    ASSERT_NE(run.archiveHandle, NoHandle);
    archive::ArchiveReader reader(source, Filler);
    uint32_t nextHeader = Filler;
    for (int guard = 0; guard < 1000; ++guard) {
      p.platform.clearConsole();
      run.platform.MoveFilePointer(run.archiveHandle, 0, nextHeader);
      const archive::HeaderResult theirs = archive::ReadEntryHeader(run);
      run.console.Flush();
      archive::Entry e{};
      const archive::ReadStep ours = reader.NextEntry(e);
      ASSERT_EQ(p.platform.console(), Says(ours));
      headerWarnings += ours.warningCount != 0;
      skips += ours.warningCount == 2;
      ASSERT_EQ(theirs == archive::HeaderResult::Ready, ours.status == ReadStatus::Item);
      if (theirs != archive::HeaderResult::Ready) break;
      ASSERT_EQ(std::memcmp(run.header.raw, e.header.raw, archive::HeaderSize), 0);
      ASSERT_EQ(TellPosition(run, run.archiveHandle), e.dataOffset);
      nextHeader = TellPosition(run, run.archiveHandle) + run.header.packedSize;
    }
    ASSERT_EQ(run.scanPosition + 1, reader.RecordsOffset());

    // The comment records, as the extractor reads them one after another
    // (records of other types it passes over in silence).
    run.commentHandle = run.archiveHandle;
    run.platform.MoveFilePointer(run.commentHandle, 0, run.scanPosition + 1);
    archive::RecordReader records(source, reader.RecordsOffset());
    for (int guard = 0; guard < 1000; ++guard) {
      p.platform.clearConsole();
      const bool theirs = archive::ReadExtRecord(run);
      run.console.Flush();
      std::string said;
      archive::Record r{};
      archive::ReadStep ours;
      do {
        ours = records.Next(r);
        said += Says(ours);
        recordWarnings += ours.warningCount != 0;
      } while (ours.status == ReadStatus::Item && r.type != archive::RecordComment);
      ASSERT_EQ(p.platform.console(), said);
      ASSERT_EQ(theirs, ours.status == ReadStatus::Item);
      if (!theirs) break;
      ASSERT_EQ(run.pending.entryNumber, r.entryNumber);
      ASSERT_EQ(run.pending.length, r.length);
      ASSERT_EQ(TellPosition(run, run.commentHandle), r.dataOffset);
      run.platform.MoveFilePointer(run.commentHandle, 1, run.pending.length);
    }
  }
  // The damage reached every path.
  EXPECT_GT(headerWarnings, 30);
  EXPECT_GT(skips, 20);
  EXPECT_GT(recordWarnings, 10);
}

}  // namespace
}  // namespace sfx
