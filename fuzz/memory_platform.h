// A platform over memory for the fuzz targets: the own file is a byte vector,
// output files swallow what is written, the console is discarded, and no key
// ever comes.
#pragma once

#include <cstring>
#include <vector>

#include "sys/platform.h"

namespace sfx::fuzzing {

// Each successful open takes the next slot of positions_, and the handle is that slot plus 10. The
// first open gives 10, the eighth 17. All handles read the same file_, but each keeps its own
// position.
class MemoryPlatform : public sys::Platform {
 public:
  MemoryPlatform(const uint8_t* data, size_t size) : file_(data, data + size) {}

  void WriteConsole(const uint8_t*, size_t) override {}
  int ReadKey() override { return -1; }
  sys::DosResult OpenForReading(const char*) override {
    // CloseFile gives no slot back, so this limit counts the opens over the object's whole life,
    // not those open at once.
    if (handles_ >= 8) return {false, sys::DosTooManyOpenFiles};
    positions_[handles_] = 0;
    return {true, static_cast<uint16_t>(10 + handles_++)};
  }
  // 99 is outside 10 to 17 and has no slot, so it must not reach ReadFile or MoveFilePointer.
  sys::DosResult CreateFile(const char*) override { return {true, 99}; }
  sys::DosResult CommitFile(uint16_t) override { return {true, 0}; }
  void AbandonFile(uint16_t) override {}
  sys::DosResult ReadFile(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    uint64_t& pos = positions_[handle - 10];
    // A move may leave the position past the end. Testing this first keeps the subtraction below
    // from wrapping, and the read succeeds with 0 bytes.
    if (pos >= file_.size()) return {true, 0};
    const uint64_t n = std::min<uint64_t>(count, file_.size() - pos);
    std::memcpy(buffer, file_.data() + pos, n);
    pos += n;
    return {true, static_cast<uint16_t>(n)};
  }
  sys::DosResult WriteFile(uint16_t, const uint8_t*, uint16_t count) override {
    return {true, count};
  }
  uint64_t MoveFilePointer(uint16_t handle, uint8_t origin, uint64_t offset) override {
    uint64_t& pos = positions_[handle - 10];
    pos = origin == 0 ? offset : pos + offset;
    return pos;
  }
  void CloseFile(uint16_t) override {}
  bool FindFirst(const char*) override { return false; }
  void SetFileDateTime(uint16_t, uint16_t, uint16_t) override {}
  bool GetOwnPath(char* dosName, size_t capacity) override {
    std::strncpy(dosName, "OWN.SFX", capacity);
    return true;
  }

 private:
  std::vector<uint8_t> file_;
  uint64_t positions_[8] = {};
  int handles_ = 0;
};

}  // namespace sfx::fuzzing
