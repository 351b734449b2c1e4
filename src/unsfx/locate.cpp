/*
 * Finds the archive's offset by trying three signs in order: "MZ" at the start, a sound entry
 * header at offset 0, then a location record within the first 16 MiB. The first sign that fits
 * decides, so a file starting with "MZ" is not searched for a record. A failed read is reported
 * apart from finding nothing, which leaves the layout at None.
 */
#include "unsfx/locate.h"

#include <cstring>
#include <memory>

#include "archive/entry_header.h"

namespace sfx::unsfx {

namespace {

constexpr char LocationTag[] = "SFX.ArchiveLoc.1";
constexpr size_t TagLength = 16;
// The tag's 16 bytes, a 4-byte offset at 16, a 13-byte name at 20 and three zero bytes at 33.
constexpr size_t RecordLength = 36;
// The stub is at most 64 KiB; the record is looked for well beyond that, in
// case a larger program carries it, but not through a whole large file.
constexpr uint64_t TagSearchLimit = uint64_t{16} << 20;

bool SoundHeaderAtStart(const uint8_t* bytes, size_t count) {
  archive::EntryHeader header;
  archive::ResetHeader(header);
  // A file may be shorter than a header; the reset before this gives the bytes not copied a
  // defined value.
  std::memcpy(header.raw, bytes, count < archive::HeaderSize ? count : archive::HeaderSize);
  archive::DecodeHeader(header);
  return archive::ValidateHeader(header);
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool SoundRecord(const uint8_t* r) {
  // The tag alone could turn up in other data, so the name field must also hold its NUL within its
  // 13 bytes.
  if (std::memchr(r + 20, 0, 13) == nullptr) return false;
  return r[33] == 0 && r[34] == 0 && r[35] == 0;
}

}  // namespace

const char* LayoutName(Layout layout) {
  switch (layout) {
    case Layout::DosSfx:
      return "dos-sfx";
    case Layout::Sfx:
      return "sfx";
    case Layout::Archive:
      return "archive";
    case Layout::None:
      break;
  }
  return "none";
}

uint64_t DosImageLength(const uint8_t* header) {
  const uint32_t lastPageBytes = static_cast<uint32_t>(header[2] | (header[3] << 8));
  const uint32_t pages = static_cast<uint32_t>(header[4] | (header[5] << 8));
  uint64_t length = uint64_t{pages} * 512;
  if (lastPageBytes != 0) {
    const uint64_t unused = 512 - (lastPageBytes & 511);
    // With 0 pages and a last-page count of 100, unused is 412; the test gives 0 where the
    // subtraction would wrap.
    length = length > unused ? length - unused : 0;
  }
  return length;
}

Located LocateArchive(archive::ByteSource& source) {
  Located found;
  uint8_t start[archive::HeaderSize] = {};
  const archive::ReadResult r = source.ReadAt(0, start, sizeof start);
  if (!r.ok) {
    found.readFailed = true;
    found.error = r.error;
    return found;
  }
  // DosImageLength reads up to header[5], hence the six bytes.
  if (r.count >= 6 && start[0] == 'M' && start[1] == 'Z') {
    found.layout = Layout::DosSfx;
    found.archiveOffset = DosImageLength(start);
    return found;
  }
  if (r.count >= 2 && SoundHeaderAtStart(start, r.count)) {
    found.layout = Layout::Archive;
    return found;
  }

  // The location record: chunks overlapping by a record's length, so a
  // record that crosses a chunk's end is seen whole in the next one.
  constexpr size_t Chunk = 65536;
  std::unique_ptr<uint8_t[]> storage(new uint8_t[Chunk + RecordLength]);  // not cleared: read into
  uint8_t* buffer = storage.get();
  uint64_t at = 0;
  while (at < TagSearchLimit) {
    const archive::ReadResult c = source.ReadAt(at, buffer, Chunk + RecordLength);
    if (!c.ok) {
      found.readFailed = true;
      found.error = c.error;
      return found;
    }
    // With fewer bytes than one record, last would point before the buffer.
    if (c.count < RecordLength) break;
    const uint8_t* const last = buffer + (c.count - RecordLength);
    for (const uint8_t* record = buffer; record <= last; ++record) {
      // Jumps to the next byte equal to the tag's first. The count includes last itself, the final
      // place where a whole record still fits.
      record = static_cast<const uint8_t*>(
          std::memchr(record, LocationTag[0], static_cast<size_t>(last - record) + 1));
      if (record == nullptr) break;
      if (std::memcmp(record, LocationTag, TagLength) != 0) continue;
      if (!SoundRecord(record)) continue;
      const uint32_t offset = Le32(record + TagLength);
      if (offset == 0xFFFFFFFF) return found;  // a stub with no archive attached
      found.layout = Layout::Sfx;
      found.archiveOffset = offset;
      return found;
    }
    if (c.count < Chunk + RecordLength) break;
    at += Chunk;
  }
  return found;
}

}  // namespace sfx::unsfx
