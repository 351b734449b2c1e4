// Everything unsfx shows of an archive before it expands anything: where the
// archive lies, its entries in order, the warnings met on the way, and the
// comments of the archive and of each entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/byte_source.h"
#include "archive/reader.h"
#include "unsfx/locate.h"

namespace sfx::unsfx {

struct Comment {
  bool present = false;
  std::string text;  // code page 437 bytes as stored
};

struct Catalog {
  Located where;
  bool isArchive = false;   // a sound entry header or end marker was found
  bool readFailed = false;  // the source failed (error holds its number)
  uint16_t error = 0;
  std::vector<archive::Entry> entries;
  std::vector<archive::Warning> warnings;  // in the order met
  Comment archiveComment;
  std::vector<Comment> comments;  // comments[k - 1] belongs to entry k
  // modes[k - 1]: entry k's permission bits from its 0x55 record, or
  // archive::NoMode; read by the extractor's own walk over the records.
  std::vector<uint32_t> modes;
};

// The first comment record of each entry number is that entry's comment (0:
// the archive's); later ones for the same number, and those for numbers
// beyond the last entry, are not shown. A file whose archive could not be
// found, or where no sound header lies at the offset found and the recovery
// scan finds no entry either, is no archive (isArchive false).
Catalog ReadCatalog(archive::ByteSource& source);

// True when the archive's structure is damaged: bytes had to be skipped, or a
// header or record was not sound.
inline bool Damaged(const Catalog& c) { return !c.warnings.empty(); }

}  // namespace sfx::unsfx
