// The format reader: walks an archive over a byte source and yields its entry
// headers (recovering from damaged ones), each entry's place and packed bytes,
// and the extended records behind the end-of-archive marker. It holds no run
// state and prints nothing: what it meets on the way (a bad header, the bytes
// skipped to the next sound one) comes back as warning values, and the caller
// turns them into its own texts. Positions are 64-bit.
#pragma once

#include <cstdint>

#include "archive/byte_source.h"
#include "archive/entry_header.h"

namespace sfx::archive {

enum class WarningKind : uint8_t {
  BadHeader,           // offset: where a sound entry header should have begun
  SkippedBytes,        // count bytes from offset were passed over to the next sound header
  BadRecord,           // offset: an extended record that does not begin with 0xFE
  SkippedRecordBytes,  // count bytes from offset were passed over to the next record
};

struct Warning {
  WarningKind kind;
  uint64_t offset;
  uint64_t count;  // SkippedBytes, SkippedRecordBytes: bytes passed over
  uint32_t entry;  // number of the entry (or record) that was due, from 1
};

enum class ReadStatus : uint8_t {
  Item,    // an entry (or a record) was read
  End,     // the end marker, or the end of the source
  Failed,  // the source reported an error (error holds its number)
};

struct ReadStep {
  ReadStatus status = ReadStatus::End;
  bool endMarker = false;  // End: the marker was read, not the end of the source
  uint16_t error = 0;
  uint8_t warningCount = 0;  // warnings met on the way, in order
  Warning warnings[2] = {};
};

struct Entry {
  EntryHeader header;
  uint32_t number;        // 1 for the first entry read, counting only entries read
  uint64_t headerOffset;  // the header's marker byte
  uint64_t dataOffset;    // the first packed byte, headerOffset + 29
};

class ArchiveReader {
 public:
  // The first header is expected at archiveOffset.
  ArchiveReader(ByteSource& source, uint64_t archiveOffset)
      : source_(source), next_(archiveOffset), scanPosition_(archiveOffset + 1) {}

  // Reads the header that should begin behind the previous entry's packed
  // data. A header that is not sound gives a BadHeader warning and a scan,
  // byte by byte, for the next 0x1A that begins a sound header (one that
  // overlaps a rejected candidate is still found); when one is found a
  // SkippedBytes warning counts the bytes from the bad header up to it.
  // Item: entry holds a header of method 1 to 11.
  ReadStep NextEntry(Entry& entry);

  // Where the extended records begin once NextEntry has given End: behind the
  // two bytes of the end marker (or, when the source ended, where the last
  // candidate was).
  uint64_t RecordsOffset() const { return scanPosition_ + 1; }

  uint32_t EntriesRead() const { return entriesRead_; }

 private:
  ByteSource& source_;
  uint64_t next_;
  uint64_t scanPosition_;  // one past the first byte of the header read last
  uint32_t entriesRead_ = 0;
};

// An extended record behind the end-of-archive marker.
//
//   0  marker       always 0xFE
//   1  type         0 ends the list, 1 is a comment, others as they come
//   2  entryNumber  u16: 0 the archive, k the k-th entry (from 1)
//   4  length       u32, bytes that follow the record header
struct Record {
  uint8_t type;
  uint16_t entryNumber;
  uint32_t length;
  uint64_t offset;      // the record's marker byte
  uint64_t dataOffset;  // its first data byte, offset + 8
};

inline constexpr uint8_t RecordMarker = 0xFE;
inline constexpr uint8_t RecordComment = 1;

class RecordReader {
 public:
  RecordReader(ByteSource& source, uint64_t recordsOffset)
      : source_(source), next_(recordsOffset) {}

  // The next record of any type but 0. End: a record of type 0, a record
  // header cut short, or the end of the source. A record that does not begin
  // with 0xFE gives a BadRecord warning and a scan for the next 0xFE whose
  // record has type 0 or 1 (records of other types met in a damaged region
  // are more likely stray bytes); one found gives a SkippedRecordBytes
  // warning. Once the list has ended it stays ended.
  ReadStep Next(Record& record);

 private:
  ByteSource& source_;
  uint64_t next_;
  uint32_t recordsRead_ = 0;
  bool ended_ = false;
};

}  // namespace sfx::archive
