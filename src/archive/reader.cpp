#include "archive/reader.h"

#include "archive/methods.h"

namespace sfx::archive {

namespace {

// The recovery scans read this many bytes at a time and look for the marker
// in them, rather than one read per byte.
constexpr size_t ScanChunk = 4096;

void AddWarning(ReadStep& step, WarningKind kind, uint64_t offset, uint64_t count, uint32_t entry) {
  if (step.warningCount < 2) step.warnings[step.warningCount++] = {kind, offset, count, entry};
}

// Looks for a marker byte from an offset on, a chunk of the source at a
// time, rather than one read per byte.
struct MarkerScan {
  // chunk is filled before it is read (count starts at 0).
  explicit MarkerScan(ByteSource& from) : source(from) {}

  ByteSource& source;
  uint64_t base = 0;  // the offset of chunk[0]
  size_t count = 0;   // bytes held
  uint8_t chunk[ScanChunk];

  // Item: pos moved on to the first marker at or behind it. End: none
  // before the end of the source.
  ReadStatus Find(uint64_t& pos, uint8_t marker, uint16_t& error) {
    for (;;) {
      if (pos - base >= count) {
        const ReadResult r = source.ReadAt(pos, chunk, sizeof chunk);
        if (!r.ok) {
          error = r.error;
          return ReadStatus::Failed;
        }
        if (r.count == 0) return ReadStatus::End;
        base = pos;
        count = r.count;
      }
      size_t i = static_cast<size_t>(pos - base);
      while (i < count && chunk[i] != marker) ++i;
      pos = base + i;
      if (i < count) return ReadStatus::Item;
    }
  }
};

// The entry header at pos. Item: it is sound; End: it is not.
ReadStatus ReadCandidate(ByteSource& source, uint64_t pos, EntryHeader& header, uint16_t& error) {
  ResetHeader(header);
  const ReadResult r = source.ReadAt(pos, header.raw, HeaderSize);
  if (!r.ok) {
    error = r.error;
    return ReadStatus::Failed;
  }
  DecodeHeader(header);
  return ValidateHeader(header) ? ReadStatus::Item : ReadStatus::End;
}

// The 8 bytes of the record header at pos. End: cut short by the end of the
// source.
ReadStatus ReadRecordHeader(ByteSource& source, uint64_t pos, uint8_t* raw, uint16_t& error) {
  const ReadResult r = source.ReadAt(pos, raw, 8);
  if (!r.ok) {
    error = r.error;
    return ReadStatus::Failed;
  }
  return r.count < 8 ? ReadStatus::End : ReadStatus::Item;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

ReadStep ArchiveReader::NextEntry(Entry& entry) {
  ReadStep step;
  EntryHeader& header = entry.header;
  const uint64_t first = next_;
  uint64_t at = first;
  scanPosition_ = at + 1;
  ReadStatus s = ReadCandidate(source_, at, header, step.error);

  if (s == ReadStatus::End) {
    AddWarning(step, WarningKind::BadHeader, first, 0, entriesRead_ + 1);
    // The scan begins with the second byte of the bad header and goes on
    // behind each rejected 0x1A.
    MarkerScan scan{source_};
    for (;;) {
      ++at;
      s = scan.Find(at, HeaderMarker, step.error);
      if (s != ReadStatus::Item) break;  // the end (no sound header behind the bad one), or a failure
      scanPosition_ = at + 1;
      s = ReadCandidate(source_, at, header, step.error);
      if (s != ReadStatus::End) break;
    }
    if (s == ReadStatus::Item) {
      AddWarning(step, WarningKind::SkippedBytes, first, scanPosition_ - first - 1,
                 entriesRead_ + 1);
    }
  }
  step.status = s;
  if (s != ReadStatus::Item) return step;

  if (header.method == MethodEnd) {
    step.status = ReadStatus::End;
    step.endMarker = true;
    return step;
  }
  entry.number = ++entriesRead_;
  entry.headerOffset = at;
  entry.dataOffset = at + HeaderSize;
  next_ = entry.dataOffset + header.packedSize;
  return step;
}

ReadStep RecordReader::Next(Record& record) {
  ReadStep step;
  for (;;) {
    if (ended_) {
      step.status = ReadStatus::End;
      return step;
    }
    const uint64_t at = next_;
    uint64_t recordAt = at;
    uint8_t raw[8];
    ReadStatus s = ReadRecordHeader(source_, at, raw, step.error);
    if (s == ReadStatus::Item && raw[0] != RecordMarker) {
      AddWarning(step, WarningKind::BadRecord, at, 0, recordsRead_ + 1);
      MarkerScan scan{source_};
      for (;;) {
        ++recordAt;
        s = scan.Find(recordAt, RecordMarker, step.error);
        if (s != ReadStatus::Item) break;
        s = ReadRecordHeader(source_, recordAt, raw, step.error);
        if (s != ReadStatus::Item || raw[1] <= RecordComment) break;
      }
      if (s == ReadStatus::Item) {
        AddWarning(step, WarningKind::SkippedRecordBytes, at, recordAt - at, recordsRead_ + 1);
      }
    }
    if (s != ReadStatus::Item || raw[1] == 0) {
      ended_ = true;
      if (s == ReadStatus::Failed) {
        step.status = s;
        return step;
      }
      continue;
    }
    record.type = raw[1];
    record.entryNumber = Le16(raw + 2);
    record.length = Le32(raw + 4);
    record.offset = recordAt;
    record.dataOffset = recordAt + 8;
    next_ = record.dataOffset + record.length;
    ++recordsRead_;
    step.status = ReadStatus::Item;
    return step;
  }
}

}  // namespace sfx::archive
