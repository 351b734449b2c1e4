// The run's state: one program-wide block of plain records and scalars that
// start-up, the run driver, archive reading and extraction share. Tests build
// one over a scripted platform and a small arena and run it in-process.
#pragma once

#include <limits.h>

#include <cstdint>

#include "archive/entry_header.h"
#include "archive/mode_records.h"
#include "decoders/run_length.h"
#include "extract/expansion.h"
#include "sys/arena.h"
#include "sys/messages.h"
#include "sys/platform.h"

namespace sfx {

// The two fields the building tool fills into each copy of the program.
struct ArchiveLocation {
  uint32_t archiveOffset = 0xFFFFFFFF;
  char fallbackName[13] = {};  // NUL-terminated 8.3 name
};

inline constexpr uint16_t NoHandle = 0xFFFF;
inline constexpr uint16_t OwnPathSize = PATH_MAX;
// An output path: the folder (shorter than PATH_MAX, or the system refuses
// it before the run), '/', and a name of at most 13 characters of up to
// three bytes each.
inline constexpr size_t OutputPathSize = PATH_MAX + 48;

// The OverwriteFlag: what to do with a file that already exists.
inline constexpr uint8_t OverwriteAsk = 0;
inline constexpr uint8_t OverwriteAlways = 1;
inline constexpr uint8_t OverwriteNever = 2;

// What the run does with each entry.
enum class RunMode : uint8_t {
  Extract,
  List,  // a line per entry, nothing written
  Test,  // expanded and checked, nothing written
};

struct RunState : sys::Services {
  RunState(sys::Platform& platform, sys::Arena& memory, const ArchiveLocation& where)
      : sys::Services(platform), arena(memory), location(where) {}

  sys::Arena& arena;
  ArchiveLocation location;

  // Start-up.
  uint8_t overwriteFlag = OverwriteAsk;
  RunMode mode = RunMode::Extract;
  uint8_t quietOutput = 0;  // no "Expanding" lines and no bar
  // The output folder as typed (a host path), or "" for the current folder.
  const char* outputFolder = "";

  // The method-3 decoder keeps its fields for the whole run.
  decoders::RunLengthDecoder runLength;
  // Memory, taken once by the driver: the WorkArea, the InputBuffer (also
  // the comments' way to the console) and the OutputBuffer, as the
  // expansion takes them.
  extract::ExpansionBuffers buffers{nullptr, &runLength, nullptr, 0, nullptr, 0};

  // The own file and the handles on it.
  char ownPath[OwnPathSize] = {};
  uint16_t archiveHandle = NoHandle;
  uint16_t commentHandle = NoHandle;
  uint16_t outputHandle = NoHandle;

  // Archive reading.
  archive::EntryHeader header{};
  uint16_t entryCounter = 0;
  // The permission bits kept for the entry being extracted, or NoMode.
  uint32_t entryMode = archive::NoMode;

  // Listing and testing: what the closing line counts.
  uint32_t entriesSeen = 0;
  uint32_t entriesFailed = 0;
  uint64_t totalExpanded = 0;
  uint64_t totalPacked = 0;

  // The path of the entry being extracted.
  char outputPath[OutputPathSize] = {};
};

// TellPosition: the handle's current position.
inline uint64_t TellPosition(RunState& run, uint16_t handle) {
  return run.platform.MoveFilePointer(handle, 1, 0);
}

}  // namespace sfx
