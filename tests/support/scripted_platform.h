// A Platform for in-process tests: files go to a real PosixPlatform (in
// whatever directory the test chose), while the console is captured, keys
// come from a script, and faults can be planted at each point of a file's
// making: a create that fails, a write that fails or comes up short once a
// total has been written (0: before the first byte), a date stamp that does
// not take, a commit (the rename over the final name) that fails; and a DOS
// error on the Nth read, a missing or given own path. Counters show what the
// program did.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/cp437.h"
#include "sys/platform.h"
#include "sys/posix_platform.h"

namespace sfx::testing {

class ScriptedPlatform : public sys::Platform {
 public:
  static constexpr uint64_t Never = ~uint64_t{0};

  // --- The script (set before the run) ---

  // Keys handed out one by one; -1 once they are used up.
  std::string keys;
  // GetOwnPath: false when ownPathMissing; else ownPath when it is not
  // empty; else the real platform's answer.
  bool ownPathMissing = false;
  std::string ownPath;
  // ReadFile call number failReadAt (1-based, counting every read) fails
  // with failReadError; 0: never.
  uint32_t failReadAt = 0;
  uint16_t failReadError = sys::DosReadError;
  // Once writeLimit bytes have been written in total, a write that would go
  // past it either fails with writeError (writing nothing), or, when
  // shortWrite is set, writes only up to the limit and returns that count.
  uint64_t writeLimit = Never;
  uint16_t writeError = sys::DosWriteError;
  bool shortWrite = false;
  // CreateFile call number failCreateAt (1-based) fails with createError.
  uint32_t failCreateAt = 0;
  uint16_t createError = sys::DosAccessDenied;
  // SetFileDateTime call number failStampAt (1-based) stamps nothing.
  uint32_t failStampAt = 0;
  // CommitFile call number failCommitAt (1-based) fails with commitError,
  // as a failed rename does: the new file is removed, the final name
  // untouched.
  uint32_t failCommitAt = 0;
  uint16_t commitError = sys::DosGeneralFailure;

  // --- What happened ---

  uint32_t reads = 0;
  uint32_t writes = 0;
  uint32_t creates = 0;
  uint32_t stamps = 0;
  uint32_t commits = 0;    // CommitFile calls, failed ones included
  uint32_t abandons = 0;   // AbandonFile calls
  uint32_t keyReads = 0;
  uint32_t consoleWrites = 0;  // WriteConsole calls (buffer flushes)
  uint64_t bytesWritten = 0;
  std::vector<uint32_t> modesSet;    // the modes passed to SetFileMode, in order

  // Every console byte so far (UTF-8, as a terminal would get it).
  const std::string& console() const { return console_; }
  void clearConsole() { console_.clear(); }
  sys::PosixPlatform& real() { return real_; }

  // --- Platform ---

  void WriteConsole(const uint8_t* bytes, size_t count) override {
    ++consoleWrites;
    console_.append(reinterpret_cast<const char*>(bytes), count);
  }

  int ReadKey() override {
    ++keyReads;
    if (keyPos_ >= keys.size()) return -1;
    return static_cast<uint8_t>(keys[keyPos_++]);
  }

  sys::DosResult OpenForReading(const char* path) override {
    return real_.OpenForReading(path);
  }

  sys::DosResult CreateFile(const char* path) override {
    ++creates;
    if (creates == failCreateAt) return {false, createError};
    return real_.CreateFile(path);
  }

  sys::DosResult ReadFile(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    ++reads;
    if (reads == failReadAt) return {false, failReadError};
    return real_.ReadFile(handle, buffer, count);
  }

  sys::DosResult WriteFile(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    ++writes;
    if (writeLimit != Never && bytesWritten + count > writeLimit) {
      if (!shortWrite) return {false, writeError};
      uint16_t part = static_cast<uint16_t>(writeLimit - bytesWritten);
      sys::DosResult r = part == 0 ? sys::DosResult{true, 0} : real_.WriteFile(handle, buffer, part);
      if (r.ok) bytesWritten += r.value;
      return r;
    }
    sys::DosResult r = real_.WriteFile(handle, buffer, count);
    if (r.ok) bytesWritten += r.value;
    return r;
  }

  sys::DosResult CommitFile(uint16_t handle) override {
    ++commits;
    if (commits == failCommitAt) {
      real_.AbandonFile(handle);
      return {false, commitError};
    }
    return real_.CommitFile(handle);
  }

  void AbandonFile(uint16_t handle) override {
    ++abandons;
    real_.AbandonFile(handle);
  }

  sys::DosResult FlushFile(uint16_t handle) override { return real_.FlushFile(handle); }
  uint64_t MoveFilePointer(uint16_t handle, uint8_t origin, uint64_t offset) override {
    return real_.MoveFilePointer(handle, origin, offset);
  }
  void CloseFile(uint16_t handle) override { real_.CloseFile(handle); }

  bool FindFirst(const char* path) override { return real_.FindFirst(path); }

  void SetFileDateTime(uint16_t handle, uint16_t date, uint16_t time) override {
    ++stamps;
    if (stamps == failStampAt) return;
    real_.SetFileDateTime(handle, date, time);
  }

  void SetFileMode(uint16_t handle, uint32_t mode) override {
    modesSet.push_back(mode);
    real_.SetFileMode(handle, mode);
  }

  bool GetOwnPath(char* path, size_t capacity) override {
    if (ownPathMissing) return false;
    if (!ownPath.empty()) {
      if (ownPath.size() >= capacity) return false;
      std::memcpy(path, ownPath.c_str(), ownPath.size() + 1);
      return true;
    }
    return real_.GetOwnPath(path, capacity);
  }

 private:
  // No console or key descriptors: both are scripted above.
  sys::PosixPlatform real_{-1, -1};
  std::string console_;
  size_t keyPos_ = 0;
};

}  // namespace sfx::testing
