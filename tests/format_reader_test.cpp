// The format reader and the expansion apart from the stub's run: entries,
// their places and packed bytes, the recovery warnings as values, the
// extended records, and every outcome of an expansion, over archives in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "builder/archive_writer.h"
#include "decoders/decode_call.h"
#include "extract/expansion.h"
#include "extract/source_input.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using archive::ArchiveReader;
using archive::MemorySource;
using archive::ReadStatus;
using archive::RecordReader;
using archive::WarningKind;
using builder::ArchiveWriter;

// Gives the same bytes for the same size and seed, so a failing case can be repeated. Each block
// of 97 bytes opens with a run of 20 'a', and the other 77 are picked by a linear congruential
// generator. A size of 0 gives an empty vector.
std::vector<uint8_t> Sample(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    // The unsigned product wraps modulo 2^32, which is well defined. The letters are picked from
    // bits 16 and up, since the low bits of such a generator repeat after short periods. The text
    // has exactly 20 characters, so `% 20` never reaches its closing zero.
    x = x * 1103515245u + 12345u;
    // Text-like bytes with runs, so that every method packs something.
    d[i] = (i % 97 < 20) ? 'a' : static_cast<uint8_t>("the quick brown fox "[(x >> 16) % 20]);
  }
  return d;
}

// The whole memory of one expansion, at the stub's largest sizes.
struct Memory {
  // The work area is handed on as a bare byte pointer, so the alignment has to be fixed here by
  // the type.
  struct alignas(16) Work {
    uint8_t bytes[decoders::WorkAreaSize];
  };
  std::unique_ptr<Work> work = std::make_unique<Work>();
  decoders::RunLengthDecoder runLength;
  std::vector<uint8_t> input, output;
  // Holds bare pointers into the other members, so a Memory has to stay where it was built and its
  // vectors must not be resized while an expansion uses them.
  extract::ExpansionBuffers buffers{};
  explicit Memory(uint16_t inputSize = 65024, uint16_t outputSize = 65024)
      : input(inputSize), output(outputSize) {
    // Filled by position, so the order must follow the fields of ExpansionBuffers. The sizes go in
    // beside the pointers because the expansion sees no vectors.
    buffers = {work->bytes, &runLength, input.data(), inputSize, output.data(), outputSize};
  }
};

// Collects the output for comparison and can be told to fail at a given total. It does not
// override Window, unlike WindowSink below.
class VectorSink : public extract::OutputSink {
 public:
  // Returns 0 for success and otherwise an error number. The limit is checked before anything is
  // stored, so a refused write leaves no partial bytes: with failAfter 100000, a write that brings
  // the total to 100000 is taken, and one that would bring it to 100001 is refused whole.
  uint16_t Write(const uint8_t* bytes, size_t count) override {
    if (failAfter >= 0 && static_cast<long>(bytes_.size() + count) > failAfter) return 101;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return 0;
  }
  std::vector<uint8_t> bytes_;
  // A negative value means no limit. 0 would refuse the first write that has any bytes.
  long failAfter = -1;
};

// A sink that lends room in its own buffer, as the platform's file writer
// does: bytes written from there are taken as they lie. Every second window
// is refused, so both ways are taken.
class WindowSink : public extract::OutputSink {
 public:
  // 4 MiB, allocated once and never resized, so a pointer lent by Window stays valid. A test's
  // whole output has to fit, or Write answers 101.
  WindowSink() : buffer_(1 << 22) {}
  uint16_t Write(const uint8_t* bytes, size_t count) override {
    if (used_ + count > buffer_.size()) return 101;
    // The address alone tells whether the caller filled the lent room. In that case the bytes
    // already lie where they belong and only used_ moves on; copying them would be a memcpy onto
    // itself, which is not allowed.
    if (bytes == buffer_.data() + used_) {
      ++takenInPlace;
    } else {
      std::memcpy(buffer_.data() + used_, bytes, count);
    }
    used_ += count;
    return 0;
  }
  // Lends room without claiming it: used_ moves only in Write, so the caller may write fewer bytes
  // than it asked for, or write from elsewhere. The count goes up before the test, so request 1 is
  // lent, 2 is refused, 3 is lent again. The caller must be ready for a null pointer.
  uint8_t* Window(size_t count) override {
    if (++asked % 2 == 0 || used_ + count > buffer_.size()) return nullptr;
    return buffer_.data() + used_;
  }
  // Only the first used_ bytes are output; the rest of the buffer is still its initial zeros or
  // lent room that was never written.
  std::vector<uint8_t> Bytes() const { return {buffer_.begin(), buffer_.begin() + used_}; }
  int takenInPlace = 0;
  int asked = 0;

 private:
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

// A source whose bytes from failFrom on cannot be read. A read that touches them fails as a whole
// with error 100 and a count of 0, never with a short count; one that ends exactly at failFrom
// still succeeds.
class FailingSource : public archive::ByteSource {
 public:
  FailingSource(const std::vector<uint8_t>& bytes, uint64_t failFrom)
      : inner_(bytes.data(), bytes.size()), failFrom_(failFrom) {}
  archive::ReadResult ReadAt(uint64_t offset, uint8_t* buffer, size_t count) override {
    if (offset + count > failFrom_) return {false, 0, 100};
    return inner_.ReadAt(offset, buffer, count);
  }

 private:
  MemorySource inner_;
  uint64_t failFrom_;
};

// Walks an archive that starts at offset 300 of a larger file. Each entry's place is worked out
// from the one before it, and each is expanded and compared with its original. The samples run
// from 72000 bytes for method 2 to 81000 for method 11, more than the 65024-byte output buffer
// holds, so no result fits in one buffer.
TEST(FormatReader, YieldsEveryMethodsEntryWithItsPlaceAndExpandsIt) {
  ArchiveWriter w;
  std::vector<std::vector<uint8_t>> data;
  const int methods[] = {2, 3, 8, 9, 10, 11};
  for (int m : methods) {
    data.push_back(Sample(70000 + static_cast<size_t>(m) * 1000, static_cast<uint32_t>(m)));
    // AddFile returns the method it really used. Without this check an entry packed in another way
    // would leave the wanted decoder untested.
    ASSERT_EQ(w.AddFile("F" + std::to_string(m) + ".DAT", data.back(), m), m);
  }
  w.AddEndMarker();
  w.AddExtEnd();
  std::vector<uint8_t> file(300, 'x');  // something before the archive
  // The two iterators must belong to one vector, so this relies on Bytes() returning a reference
  // and not a fresh copy.
  file.insert(file.end(), w.Bytes().begin(), w.Bytes().end());

  MemorySource source(file.data(), file.size());
  ArchiveReader reader(source, 300);
  Memory memory;
  // Offsets count from the start of the file, not of the archive. The first header is at 300, its
  // data at 329 after the 29 header bytes, and the next header at 329 plus the packed size.
  uint64_t expectAt = 300;
  for (size_t i = 0; i < data.size(); ++i) {
    archive::Entry e{};
    const archive::ReadStep step = reader.NextEntry(e);
    ASSERT_EQ(step.status, ReadStatus::Item);
    EXPECT_EQ(step.warningCount, 0);
    EXPECT_EQ(e.number, i + 1);
    EXPECT_EQ(e.header.method, methods[i]);
    EXPECT_EQ(std::string(e.header.name), "F" + std::to_string(methods[i]) + ".DAT");
    EXPECT_EQ(e.headerOffset, expectAt);
    EXPECT_EQ(e.dataOffset, expectAt + 29);
    expectAt = e.dataOffset + e.header.packedSize;

    // The input is new for each entry, but the same Memory serves them all, so each decoder also
    // has to cope with what the previous method left in the work area.
    extract::SourceInput input(source, e.dataOffset);
    VectorSink sink;
    const extract::ExpandOutcome o = extract::Expand(e.header.method, e.header.packedSize,
                                                     e.header.crc, input, sink, memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::Complete) << "method " << methods[i];
    EXPECT_EQ(o.produced, data[i].size());
    EXPECT_TRUE(sink.bytes_ == data[i]) << "method " << methods[i];
  }
  archive::Entry e{};
  const archive::ReadStep end = reader.NextEntry(e);
  EXPECT_EQ(end.status, ReadStatus::End);
  EXPECT_TRUE(end.endMarker);
  // After the last entry expectAt is the place of the end marker. The marker takes two bytes, and
  // the extended records begin behind it.
  EXPECT_EQ(reader.RecordsOffset(), expectAt + 2);
}

// Small buffers make stored entries and decoders cross many chunks.
TEST(FormatReader, ExpandsTheSameWithTheSmallestBuffers) {
  // 20000 bytes through a 1024-byte output buffer need at least 20 fillings, so a decoder has to
  // stop and go on in the middle of its work many times.
  for (int m : {2, 3, 8, 9, 10, 11}) {
    const std::vector<uint8_t> data = Sample(20000, 7);
    ArchiveWriter w;
    ASSERT_EQ(w.AddFile("A", data, m), m);
    MemorySource source(w.Bytes().data(), w.Bytes().size());
    Memory memory(1024, 1024);
    // The archive begins at 0, so its only entry's data is at 29. The header has a fixed length,
    // whatever the length of the name.
    extract::SourceInput input(source, 29);
    VectorSink sink;
    archive::Entry e{};
    ArchiveReader reader(source, 0);
    ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
    const auto o = extract::Expand(e.header.method, e.header.packedSize, e.header.crc, input, sink,
                                   memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::Complete) << m;
    EXPECT_TRUE(sink.bytes_ == data) << m;
  }
}

// WindowSink refuses every second window, so equal bytes at the end also show that output written
// in place and output copied from the buffer join without a gap or an overlap.
TEST(Expansion, WritesIntoTheSinksOwnRoomWhereItIsLent) {
  for (int m : {2, 3, 8, 9, 10, 11}) {
    const std::vector<uint8_t> data = Sample(300000, 11);
    ArchiveWriter w;
    ASSERT_EQ(w.AddFile("A", data, m), m);
    MemorySource source(w.Bytes().data(), w.Bytes().size());
    archive::Entry e{};
    ArchiveReader reader(source, 0);
    ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
    Memory memory;
    extract::SourceInput input(source, e.dataOffset);
    WindowSink sink;
    const auto o = extract::Expand(e.header.method, e.header.packedSize, e.header.crc, input, sink,
                                   memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::Complete) << m;
    EXPECT_TRUE(sink.Bytes() == data) << m;
    // Without this the test would pass even if the expansion never used the lent room, since the
    // copying way gives the same bytes.
    EXPECT_GT(sink.takenInPlace, 0) << m;
  }
}

struct RecoveryCase {
  const char* what;
  std::vector<uint8_t> garbage;  // between the first entry and the second
  bool secondEntry;              // a sound entry follows the garbage
  // Equals the size of the garbage in each row, as the scan has to stop at the first byte behind
  // it, be that an entry or the end marker.
  uint64_t skipped;              // expected count (when a header is found)
};

class Recovery : public ::testing::TestWithParam<RecoveryCase> {};

// The second call to NextEntry starts on the garbage. It must report the bad header, scan on, and
// return what it finds in the same step, with both warnings attached.
TEST_P(Recovery, WarnsWithTheOffsetAndTheCountOfBytesSkipped) {
  const RecoveryCase& c = GetParam();
  ArchiveWriter w;
  w.AddFile("ONE", testing::Bytes("first"), 2);
  const uint64_t badAt = w.Bytes().size();
  w.AddRaw(c.garbage);
  if (c.secondEntry) w.AddFile("TWO", testing::Bytes("second"), 2);
  w.AddEndMarker();
  MemorySource source(w.Bytes().data(), w.Bytes().size());
  ArchiveReader reader(source, 0);
  archive::Entry e{};
  ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
  const archive::ReadStep step = reader.NextEntry(e);
  // At least one warning must exist before the first is looked at; the exact count is asserted
  // only before the second is read.
  ASSERT_GE(step.warningCount, 1);
  EXPECT_EQ(step.warnings[0].kind, WarningKind::BadHeader);
  EXPECT_EQ(step.warnings[0].offset, badAt);
  // The number is that of the entry being looked for, so it is 2 even in the row where no second
  // entry follows.
  EXPECT_EQ(step.warnings[0].entry, 2u);
  ASSERT_EQ(step.warningCount, 2);
  EXPECT_EQ(step.warnings[1].kind, WarningKind::SkippedBytes);
  EXPECT_EQ(step.warnings[1].offset, badAt);
  EXPECT_EQ(step.warnings[1].count, c.skipped);
  if (c.secondEntry) {
    ASSERT_EQ(step.status, ReadStatus::Item);
    EXPECT_EQ(std::string(e.header.name), "TWO");
    EXPECT_EQ(e.headerOffset, badAt + c.skipped);
    EXPECT_EQ(e.number, 2u);
    EXPECT_EQ(reader.NextEntry(e).status, ReadStatus::End);
  } else {
    EXPECT_EQ(step.status, ReadStatus::End);
    EXPECT_TRUE(step.endMarker);
  }
}

std::vector<uint8_t> Garbage(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

std::vector<uint8_t> GarbageWithStray1A() {
  std::vector<uint8_t> g(100, 'g');
  g[10] = 0x1A;  // a 0x1A that begins no sound header (method 'g' is above 11)
  g[60] = 0x1A;
  // The method byte just above 11, so this candidate tests the edge of the accepted range, while
  // the one at 10 is far outside it.
  g[61] = 12;
  return g;
}

// Over 4096 bytes, so the scan crosses its read chunks.
std::vector<uint8_t> LongGarbage() { return std::vector<uint8_t>(10000, 0x55); }

// The `what` strings become part of the test names, so they must be unique and made of letters,
// digits or underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Recovery,
                         ::testing::Values(RecoveryCase{"hundred", Garbage(100, 'g'), true, 100},
                                           RecoveryCase{"stray1A", GarbageWithStray1A(), true, 100},
                                           RecoveryCase{"long", LongGarbage(), true, 10000},
                                           RecoveryCase{"onlyEndBehind", Garbage(5, 'g'), false,
                                                        5}),
                         [](const auto& info) { return std::string(info.param.what); });

// Three bytes stand where a header needs 29, and nothing sound follows. There is then no place to
// count skipped bytes up to, so a single warning comes back, and endMarker stays false to tell
// this end from one closed by a marker.
TEST(FormatReader, ABadHeaderAtTheEndGivesTheWarningAndTheEnd) {
  ArchiveWriter w;
  w.AddFile("ONE", testing::Bytes("first"), 2);
  const uint64_t badAt = w.Bytes().size();
  w.AddRaw({0x1A, 0x02, 'X'});  // a header cut short
  MemorySource source(w.Bytes().data(), w.Bytes().size());
  ArchiveReader reader(source, 0);
  archive::Entry e{};
  ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
  const archive::ReadStep step = reader.NextEntry(e);
  EXPECT_EQ(step.status, ReadStatus::End);
  EXPECT_FALSE(step.endMarker);
  ASSERT_EQ(step.warningCount, 1);
  EXPECT_EQ(step.warnings[0].offset, badAt);
}

TEST(FormatReader, AFailingSourceIsReportedWithItsError) {
  ArchiveWriter w;
  w.AddFile("ONE", testing::Bytes("first"), 2);
  w.AddEndMarker();
  // Byte 10 lies inside the first 29-byte header, so the very first entry cannot be read. That has
  // to come back as Failed with the source's own number, not as a damaged header or an end.
  FailingSource source(w.Bytes(), 10);
  ArchiveReader reader(source, 0);
  archive::Entry e{};
  const archive::ReadStep step = reader.NextEntry(e);
  EXPECT_EQ(step.status, ReadStatus::Failed);
  EXPECT_EQ(step.error, 100);
}

// Reads the list behind the end marker: two sound records, then 12 bytes to be skipped, a sound
// record, the end of the list, and one more record that must stay unseen.
TEST(FormatReader, RecordsComeInOrderWithTheirTypesAndRecovery) {
  ArchiveWriter w;
  w.AddFile("ONE", testing::Bytes("first"), 2);
  w.AddEndMarker();
  const uint64_t recordsAt = w.Bytes().size();
  w.AddComment(0, "archive");
  w.AddExtRecord(0x55, 1, {1, 2, 3});
  const uint64_t badAt = w.Bytes().size();
  w.AddRaw(testing::Bytes("junk"));
  w.AddRaw({0xFE, 0x07, 0, 0, 0, 0, 0, 0});  // a candidate of an unknown type: passed over
  w.AddComment(1, "one");
  w.AddExtEnd();
  w.AddComment(1, "never");  // behind the end of the list

  MemorySource source(w.Bytes().data(), w.Bytes().size());
  ArchiveReader reader(source, 0);
  archive::Entry e{};
  ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
  ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::End);
  ASSERT_EQ(reader.RecordsOffset(), recordsAt);

  // The records have a reader of their own, which starts from RecordsOffset(). The entries have to
  // be read up to the end first, since that is how the place becomes known.
  RecordReader records(source, reader.RecordsOffset());
  archive::Record r{};
  archive::ReadStep step = records.Next(r);
  ASSERT_EQ(step.status, ReadStatus::Item);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.entryNumber, 0);
  EXPECT_EQ(r.length, 7u);
  // A record's header takes eight bytes, and the data follows: here the 7 characters of "archive".
  EXPECT_EQ(r.dataOffset, recordsAt + 8);
  step = records.Next(r);
  ASSERT_EQ(step.status, ReadStatus::Item);
  // A type such as 0x55 is handed to the caller when it stands in its proper place. Only in the
  // scan after damage is an odd type passed over, as the 0x07 candidate below is.
  EXPECT_EQ(r.type, 0x55);
  EXPECT_EQ(r.entryNumber, 1);
  step = records.Next(r);
  ASSERT_EQ(step.status, ReadStatus::Item);
  ASSERT_EQ(step.warningCount, 2);
  EXPECT_EQ(step.warnings[0].kind, WarningKind::BadRecord);
  EXPECT_EQ(step.warnings[0].offset, badAt);
  EXPECT_EQ(step.warnings[1].kind, WarningKind::SkippedRecordBytes);
  // The 4 bytes of "junk" and the 8 of the rejected candidate are counted together, in one
  // warning, so the next record starts at badAt + 12.
  EXPECT_EQ(step.warnings[1].count, 4u + 8u);
  EXPECT_EQ(r.type, 1);
  EXPECT_EQ(r.entryNumber, 1);
  EXPECT_EQ(r.offset, badAt + 12);
  EXPECT_EQ(records.Next(r).status, ReadStatus::End);
  // The end is lasting: asking again must not run on into the record behind it.
  EXPECT_EQ(records.Next(r).status, ReadStatus::End);
}

// Every outcome of an expansion, as a value.
struct OutcomeCase {
  const char* what;
  uint8_t method;
  std::vector<uint8_t> packed;
  // Kept apart from packed.size(), so that a row can claim fewer bytes than the source holds, as
  // widthFromBehind does.
  uint32_t packedSize;
  uint16_t crc;
  extract::ExpandStatus status;
  // The code width read from the data; 0 in the rows that do not end in TooManyBits.
  uint8_t width;
};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

// The output goes to a NullSink, so only the status and the width are judged here, not the
// expanded bytes.
TEST_P(Outcomes, ComeBackAsValues) {
  const OutcomeCase& c = GetParam();
  MemorySource source(c.packed.data(), c.packed.size());
  extract::SourceInput input(source, 0);
  extract::NullSink sink;
  Memory memory;
  const auto o = extract::Expand(c.method, c.packedSize, c.crc, input, sink, memory.buffers);
  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.width, c.width);
}

// The two stored rows differ only in the expected CRC. noWidthByte and widthFromBehind both claim
// 0 packed bytes, but only the second has a byte in the source, and that 0x1A comes back as width
// 26. In runLength the CRC given is 0, so CrcMismatch shows that decoding itself went through to
// the end.
INSTANTIATE_TEST_SUITE_P(
    Table, Outcomes,
    ::testing::Values(
        OutcomeCase{
            "storedGood", 2, {'a', 'b', 'c'}, 3, 0x9738, extract::ExpandStatus::Complete, 0},
        OutcomeCase{
            "storedBadCrc", 2, {'a', 'b', 'c'}, 3, 0x1234, extract::ExpandStatus::CrcMismatch, 0},
        OutcomeCase{"emptyStored", 2, {}, 0, 0, extract::ExpandStatus::Complete, 0},
        OutcomeCase{"unsupported", 5, {1, 2}, 2, 0, extract::ExpandStatus::Unsupported, 0},
        OutcomeCase{"noWidthByte", 8, {}, 0, 0, extract::ExpandStatus::NoWidthByte, 0},
        OutcomeCase{"tooManyBits", 8, {14, 0}, 2, 0, extract::ExpandStatus::TooManyBits, 14},
        // packedSize 0: the width byte is taken from behind the entry.
        OutcomeCase{"widthFromBehind", 8, {0x1A}, 0, 0, extract::ExpandStatus::TooManyBits, 26},
        OutcomeCase{
            "runLength", 3, {0x41, 0x90, 0x05}, 3, 0, extract::ExpandStatus::CrcMismatch, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Expansion, ReadAndWriteFailuresComeBackWithTheirNumbers) {
  const std::vector<uint8_t> data = Sample(200000, 3);
  ArchiveWriter w;
  ASSERT_EQ(w.AddFile("A", data, 11), 11);
  archive::Entry e{};
  {
    // Reads the header once from a sound source, because both failing runs below need its packed
    // size and CRC.
    MemorySource whole(w.Bytes().data(), w.Bytes().size());
    ArchiveReader reader(whole, 0);
    ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
  }
  Memory memory;
  {
    // The failure lies 70000 bytes into the packed data, beyond the first 65024-byte input buffer,
    // so it strikes in mid-expansion. The sample must stay large enough to pack to more than that,
    // or the bad place might never be read.
    FailingSource source(w.Bytes(), 29 + 70000);
    extract::SourceInput input(source, 29);
    extract::NullSink sink;
    const auto o =
        extract::Expand(11, e.header.packedSize, e.header.crc, input, sink, memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::ReadFailed);
    EXPECT_EQ(o.error, 100);
  }
  {
    MemorySource source(w.Bytes().data(), w.Bytes().size());
    extract::SourceInput input(source, 29);
    VectorSink sink;
    // Half of the 200000 bytes. If the writes are full buffers, the first brings 65024 and is
    // taken, and the second would make 130048 and is refused.
    sink.failAfter = 100000;
    const auto o =
        extract::Expand(11, e.header.packedSize, e.header.crc, input, sink, memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::WriteFailed);
    EXPECT_EQ(o.error, 101);
    EXPECT_FALSE(o.atEnd);
  }
}

// The stub tests entries through a file sink on no handle: every method
// expands, the CRC is checked, and the platform is never asked to write,
// lend room or flush.
TEST(Expansion, AFileSinkOnNoHandleSwallowsEverything) {
  const std::vector<uint8_t> data = Sample(150000, 5);
  for (const int method : {2, 3, 8, 9, 10, 11}) {
    SCOPED_TRACE("method " + std::to_string(method));
    ArchiveWriter w;
    // Skips where the first test asserts: an entry packed by another method would only repeat a
    // case of this loop.
    if (w.AddFile("A", data, method) != method) continue;  // not packed that way
    MemorySource source(w.Bytes().data(), w.Bytes().size());
    ArchiveReader reader(source, 0);
    archive::Entry e{};
    ASSERT_EQ(reader.NextEntry(e).status, ReadStatus::Item);
    testing::ScriptedPlatform platform;
    platform.writeLimit = 0;  // any write would fail
    extract::PlatformFileSink sink(platform, extract::NoFileHandle);
    extract::SourceInput input(source, e.dataOffset);
    Memory memory;
    const auto o = extract::Expand(e.header.method, e.header.packedSize, e.header.crc, input,
                                   sink, memory.buffers);
    EXPECT_EQ(o.status, extract::ExpandStatus::Complete);
    // The expansion counts what it produced by itself, so the size is right although nothing
    // reached the platform.
    EXPECT_EQ(o.produced, data.size());
    EXPECT_EQ(platform.writes, 0u);
    EXPECT_EQ(platform.bytesWritten, 0u);
  }
}

}  // namespace
}  // namespace sfx
