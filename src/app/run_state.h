// The run's state: one program-wide block of plain records and scalars that
// start-up, the run driver, archive reading and extraction share. Tests build
// one over a scripted platform and a small arena and run it in-process.
#pragma once

#include <cstdint>

#include "archive/entry_header.h"
#include "archive/mode_records.h"
#include "decoders/run_length.h"
#include "sys/arena.h"
#include "sys/messages.h"
#include "sys/platform.h"

namespace sfx {

// The two fields the building tool fills into each copy of the program.
struct ArchiveLocation {
  uint32_t archiveOffset = 0xFFFFFFFF;
  char fallbackName[13] = {};  // NUL-terminated 8.3 name
};

// The 8-byte header of an extended record behind the end-of-archive marker.
struct ExtRecordHeader {
  uint8_t raw[8];
  uint8_t marker;
  uint8_t type;
  uint16_t entryNumber;  // 0xFFFF: no comment pending
  uint32_t length;
};

inline constexpr uint16_t NoHandle = 0xFFFF;
inline constexpr uint16_t OutputPrefixSize = 80;
inline constexpr uint16_t OwnPathSize = 4096;

struct RunState : sys::Services {
  RunState(sys::Platform& platform, sys::Arena& memory, const ArchiveLocation& where)
      : sys::Services(platform), arena(memory), location(where) {}

  sys::Arena& arena;
  ArchiveLocation location;

  // Start-up.
  uint8_t overwriteFlag = 0;
  char outputPrefix[OutputPrefixSize] = {};

  // Memory, taken once by the driver.
  uint8_t* workArea = nullptr;
  uint8_t* inputBuffer = nullptr;
  uint16_t inputBufferSize = 0;
  uint8_t* outputBuffer = nullptr;
  uint16_t outputBufferSize = 0;

  // The own file and the handles on it.
  char ownPath[OwnPathSize] = {};
  uint16_t archiveHandle = NoHandle;
  uint16_t commentHandle = NoHandle;
  uint16_t outputHandle = NoHandle;

  // Archive reading.
  archive::EntryHeader header{};
  ExtRecordHeader pending{};
  uint32_t scanPosition = 0;
  uint8_t quietFlag = 0;
  uint16_t entryCounter = 0;
  // The permission bits kept for the entry being extracted, or NoMode.
  uint32_t entryMode = archive::NoMode;

  // The method-3 decoder keeps its fields for the whole run.
  decoders::RunLengthDecoder runLength;
};

// TellPosition: the handle's current position.
inline uint32_t TellPosition(RunState& run, uint16_t handle) {
  return run.platform.MoveFilePointer(handle, 1, 0);
}

}  // namespace sfx
