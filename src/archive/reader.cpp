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

ReadStep Failed(ReadStep step, uint16_t error) {
  step.status = ReadStatus::Failed;
  step.error = error;
  return step;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool RecordReader::ScanForRecord(uint64_t pos, uint8_t* raw, uint64_t& recordAt, bool& found,
                                 uint16_t& error) {
  uint8_t chunk[ScanChunk];
  found = false;
  for (;;) {
    const ReadResult r = source_.ReadAt(pos, chunk, sizeof chunk);
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (r.count == 0) return true;
    size_t i = 0;
    while (i < r.count && chunk[i] != RecordMarker) ++i;
    if (i == r.count) {
      pos += r.count;
      continue;
    }
    const uint64_t candidate = pos + i;
    raw[0] = RecordMarker;
    const ReadResult rest = source_.ReadAt(candidate + 1, raw + 1, 7);
    if (!rest.ok) {
      error = rest.error;
      return false;
    }
    if (rest.count < 7) return true;  // cut short: the list ends with the source
    if (raw[1] <= RecordComment) {
      recordAt = candidate;
      found = true;
      return true;
    }
    pos = candidate + 1;  // rejected: the scan goes on behind its 0xFE
  }
}

ReadStep ArchiveReader::NextEntry(Entry& entry) {
  ReadStep step;
  EntryHeader& header = entry.header;
  uint64_t at = next_;
  scanPosition_ = at + 1;
  ResetHeader(header);
  ReadResult r = source_.ReadAt(at, header.raw, HeaderSize);
  if (!r.ok) return Failed(step, r.error);
  DecodeHeader(header);

  if (!ValidateHeader(header)) {
    AddWarning(step, WarningKind::BadHeader, at, 0, entriesRead_ + 1);
    // The scan begins with the second byte of the bad header and goes on
    // behind each rejected 0x1A.
    const uint64_t recoveryStart = scanPosition_;
    uint64_t pos = recoveryStart;
    uint8_t chunk[ScanChunk];
    bool found = false;
    while (!found) {
      r = source_.ReadAt(pos, chunk, sizeof chunk);
      if (!r.ok) return Failed(step, r.error);
      if (r.count == 0) {
        step.status = ReadStatus::End;  // no sound header behind the bad one
        return step;
      }
      for (size_t i = 0; i < r.count; ++i) {
        if (chunk[i] != HeaderMarker) continue;
        const uint64_t candidate = pos + i;
        scanPosition_ = candidate + 1;
        ResetHeader(header);
        header.raw[0] = HeaderMarker;
        const ReadResult rest = source_.ReadAt(candidate + 1, header.raw + 1, HeaderSize - 1);
        if (!rest.ok) return Failed(step, rest.error);
        DecodeHeader(header);
        if (ValidateHeader(header)) {
          at = candidate;
          found = true;
          break;
        }
      }
      pos += r.count;
    }
    AddWarning(step, WarningKind::SkippedBytes, recoveryStart - 1, scanPosition_ - recoveryStart,
               entriesRead_ + 1);
  }

  if (header.method == MethodEnd) {
    step.status = ReadStatus::End;
    step.endMarker = true;
    return step;
  }
  entry.number = ++entriesRead_;
  entry.headerOffset = at;
  entry.dataOffset = at + HeaderSize;
  next_ = entry.dataOffset + header.packedSize;
  step.status = ReadStatus::Item;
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
    uint8_t raw[8];
    ReadResult r = source_.ReadAt(at, raw, sizeof raw);
    if (!r.ok) {
      ended_ = true;
      return Failed(step, r.error);
    }
    if (r.count < sizeof raw) {
      ended_ = true;
      continue;
    }
    uint64_t recordAt = at;
    if (raw[0] != RecordMarker) {
      AddWarning(step, WarningKind::BadRecord, at, 0, recordsRead_ + 1);
      bool found = false;
      uint16_t error = 0;
      if (!ScanForRecord(at + 1, raw, recordAt, found, error)) {
        ended_ = true;
        return Failed(step, error);
      }
      if (!found) {
        ended_ = true;
        continue;
      }
      AddWarning(step, WarningKind::SkippedRecordBytes, at, recordAt - at, recordsRead_ + 1);
    }
    const uint8_t type = raw[1];
    if (type == 0) {
      ended_ = true;
      continue;
    }
    record.type = type;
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
