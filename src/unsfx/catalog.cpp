/*
 * Builds the catalog in passes over one source. LocateArchive gives the offset, an ArchiveReader
 * walks the entry headers from there, and the records behind them are walked twice, first for
 * permission bits and then for comments. The entry list has to be complete first: its size sets
 * how many modes and comments there are, and the reader then says where the records begin. When a
 * read failure is reported, the catalog comes back with what was gathered so far and readFailed
 * set.
 */
#include "unsfx/catalog.h"

#include <memory>

#include "archive/mode_records.h"

namespace sfx::unsfx {

namespace {

void Keep(Catalog& c, const archive::ReadStep& step) {
  for (uint8_t i = 0; i < step.warningCount; ++i) c.warnings.push_back(step.warnings[i]);
}

// Appends the text piece by piece, so a length field larger than the source costs no memory up
// front. False means a failed read; a text cut short by the end of the source still counts as
// read.
bool ReadText(archive::ByteSource& source, const archive::Record& record, std::string& text,
              uint16_t& error) {
  constexpr size_t Chunk = 65536;
  uint8_t buffer[Chunk];
  uint64_t at = record.dataOffset;
  uint64_t left = record.length;
  while (left != 0) {
    const size_t want = left < Chunk ? static_cast<size_t>(left) : Chunk;
    const archive::ReadResult r = source.ReadAt(at, buffer, want);
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (r.count == 0) break;  // the text ends with the source
    text.append(reinterpret_cast<const char*>(buffer), r.count);
    at += r.count;
    left -= r.count;
  }
  return true;
}

// The records as the permission-bit walk reads them: in order from where
// they begin.
class RecordStream {
 public:
  RecordStream(archive::ByteSource& source, uint64_t at) : source_(source), at_(at) {}
  // A short read is a failure here, and the position then stays where it was.
  bool Read(uint8_t* into, uint16_t count) {
    const archive::ReadResult r = source_.ReadAt(at_, into, count);
    if (!r.ok || r.count < count) return false;
    at_ += count;
    return true;
  }
  void Skip(uint32_t count) { at_ += count; }

 private:
  archive::ByteSource& source_;
  uint64_t at_;
};

}  // namespace

Catalog ReadCatalog(archive::ByteSource& source) {
  Catalog c;
  c.where = LocateArchive(source);
  if (c.where.readFailed) {
    c.readFailed = true;
    c.error = c.where.error;
    return c;
  }
  if (c.where.layout == Layout::None) return c;

  archive::ArchiveReader reader(source, c.where.archiveOffset);
  for (;;) {
    archive::Entry e{};
    const archive::ReadStep step = reader.NextEntry(e);
    Keep(c, step);
    if (step.status == archive::ReadStatus::Failed) {
      c.readFailed = true;
      c.error = step.error;
      return c;
    }
    if (step.status == archive::ReadStatus::End) {
      // Nothing sound where the archive should begin, and nothing sound
      // behind it but perhaps a pair of bytes that looks like the end marker
      // (common enough in any binary): no archive of this format.
      if (c.entries.empty() && (!step.endMarker || step.warningCount != 0)) {
        c.warnings.clear();
        return c;
      }
      break;
    }
    c.entries.push_back(e);
  }
  // Set only after the header walk, so a read failure during that walk leaves it false.
  c.isArchive = true;
  c.comments.resize(c.entries.size());
  c.modes.assign(c.entries.size(), archive::NoMode);
  {
    // The same walk and the same rules as the extractor's.
    const auto table = std::make_unique<archive::ModeTable>();
    RecordStream stream(source, reader.RecordsOffset());
    archive::WalkModeRecords(stream, *table);
    // Entry numbers in records count from 1, the vector from 0.
    for (size_t k = 0; k < c.modes.size(); ++k) c.modes[k] = table->Find(static_cast<uint32_t>(k + 1));
  }

  archive::RecordReader records(source, reader.RecordsOffset());
  for (;;) {
    archive::Record r{};
    const archive::ReadStep step = records.Next(r);
    Keep(c, step);
    if (step.status == archive::ReadStatus::Failed) {
      c.readFailed = true;
      c.error = step.error;
      return c;
    }
    if (step.status == archive::ReadStatus::End) break;
    if (r.type != archive::RecordComment) continue;
    Comment* target = nullptr;
    if (r.entryNumber == 0) {
      target = &c.archiveComment;
    } else if (r.entryNumber <= c.comments.size()) {
      target = &c.comments[r.entryNumber - 1];
    }
    // The first record for a number wins even when its text is empty, because present is what is
    // tested, not the text.
    if (target == nullptr || target->present) continue;
    target->present = true;
    uint16_t error = 0;
    if (!ReadText(source, r, target->text, error)) {
      c.readFailed = true;
      c.error = error;
      return c;
    }
  }
  return c;
}

}  // namespace sfx::unsfx
