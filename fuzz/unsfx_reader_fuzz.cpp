// Runs unsfx's reading over arbitrary files of each layout: finding the
// archive, the entry walk with its recovery, the extended records and
// comments, and every entry's expansion to nowhere. The first byte picks the
// layout the rest is wrapped in: as it stands (a bare archive, or anything),
// behind an MS-DOS executable header whose page fields say where its image
// ends, or behind a location record. What is checked is that nothing reads or
// writes outside a buffer, crashes or hangs, and that the reader's promises
// hold (entries in order, each behind the one before).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/byte_source.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"
#include "extract/expansion.h"
#include "extract/source_input.h"
#include "unsfx/catalog.h"

namespace {

std::vector<uint8_t> Wrap(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t pick = data[0];
  ++data;
  --size;
  std::vector<uint8_t> file;
  switch (pick % 4) {
    case 1: {  // MZ, image of 1 to 4 pages, the last one partly used
      const uint16_t pages = static_cast<uint16_t>(1 + (pick >> 2) % 4);
      const uint16_t last = static_cast<uint16_t>((pick >> 4) * 37 % 512);
      file.assign(static_cast<size_t>(pages) * 512, 0x20);
      file[0] = 'M';
      file[1] = 'Z';
      file[2] = static_cast<uint8_t>(last);
      file[3] = static_cast<uint8_t>(last >> 8);
      file[4] = static_cast<uint8_t>(pages);
      file[5] = static_cast<uint8_t>(pages >> 8);
      if (last != 0) file.resize(file.size() - (512 - last));
      break;
    }
    case 2: {  // a location record pointing just behind itself
      static const char tag[] = "SFX.ArchiveLoc.1";
      file.assign(64, 0);
      std::memcpy(file.data() + 8, tag, 16);
      const uint32_t offset = 64;
      for (int i = 0; i < 4; ++i) file[24 + i] = static_cast<uint8_t>(offset >> (8 * i));
      std::memcpy(file.data() + 28, "SFX.EXE", 8);
      break;
    }
    case 3:  // a bare archive's first marker in front
      file.push_back(0x1A);
      break;
    default:
      break;
  }
  file.insert(file.end(), data, data + size);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sfx;
  const std::vector<uint8_t> file = Wrap(data, size);
  archive::MemorySource source(file.data(), file.size());
  const unsfx::Catalog catalog = unsfx::ReadCatalog(source);
  if (!catalog.isArchive) return 0;
  if (catalog.comments.size() != catalog.entries.size()) std::abort();

  struct alignas(16) Work {
    uint8_t bytes[decoders::WorkAreaSize];
    alignas(16) uint8_t lzwHeld[decoders::LzwHeldTableBytes];  // as unsfx has it
  };
  static std::unique_ptr<Work> work = std::make_unique<Work>();
  // The smallest buffers make entries cross many chunks; the largest give
  // the decoders up to 65,024 bytes of room a call.
  const uint16_t sizes = (size > 0 && (data[0] & 0x40)) ? 65024 : 1024;
  std::vector<uint8_t> input(sizes), output(sizes);
  decoders::RunLengthDecoder runLength;
  const extract::ExpansionBuffers buffers{work->bytes, &runLength,    input.data(),
                                          sizes,       output.data(), sizes,
                                          work->lzwHeld};
  uint64_t previous = 0;
  for (size_t i = 0; i < catalog.entries.size(); ++i) {
    const archive::Entry& e = catalog.entries[i];
    if (e.number != i + 1 || e.dataOffset != e.headerOffset + 29) std::abort();
    if (i > 0 && e.headerOffset < previous) std::abort();
    previous = e.dataOffset + e.header.packedSize;
    extract::SourceInput in(source, e.dataOffset);
    extract::NullSink sink;
    const extract::ExpandOutcome o =
        extract::Expand(e.header.method, e.header.packedSize, e.header.crc, in, sink, buffers);
    if (o.status == extract::ExpandStatus::Complete && o.crc != e.header.crc) std::abort();
  }
  return 0;
}
