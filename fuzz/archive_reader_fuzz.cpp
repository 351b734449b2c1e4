// Runs the whole extractor over arbitrary bytes as its archive: the quiet
// first pass, header recovery, comment records, and every entry's expansion.
// Output files and the console go nowhere; what is checked is that nothing
// reads or writes outside a buffer, crashes or hangs.
#include <cstddef>
#include <cstdint>

#include "app/process_archive.h"
#include "app/run_state.h"
#include "memory_platform.h"
#include "sys/arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sfx;
  // The first byte picks a small or a full arena: small buffers make comments
  // and entries cross chunk boundaries.
  const bool small = size > 0 && (data[0] & 1);
  fuzzing::MemoryPlatform platform(data, size);
  sys::Arena arena(small ? 2514 + 1400 : sys::Arena::DefaultParagraphs);
  ArchiveLocation where;
  where.archiveOffset = size > 0 ? 1 : 0;
  RunState run(platform, arena, where);
  run.overwriteFlag = 0;
  app::ProcessArchive(run);
  return 0;
}
