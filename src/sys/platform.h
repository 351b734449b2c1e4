// The operating system as the extractor sees it: a DOS-like set of services
// (console bytes, one key, files by handle with 32-bit positions, find first,
// file date and time, the own file's path). The extractor's code reaches the
// operating system only through this interface, so a test can put a scripted
// platform in its place (faults on the Nth read, short writes, keys, a missing
// own path) and run a whole extraction in-process.
//
// Names are host paths: UTF-8 with '/' between folder names, NUL-terminated,
// passed to the OS as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sfx::sys {

// DOS error numbers the extractor gives meaning to.
enum DosError : uint16_t {
  DosFileNotFound = 2,
  DosPathNotFound = 3,
  DosTooManyOpenFiles = 4,
  DosAccessDenied = 5,
  DosGeneralFailure = 31,   // any other failure: reaches "Disk Error"
  DosInvalidDrive = 15,
  DosReadError = 100,
  DosWriteError = 101,      // a write that put fewer bytes on the disk than asked
};

// Outcome of a DOS call: on success value is the handle or the byte count, on
// failure the DOS error number.
struct DosResult {
  bool ok;
  uint16_t value;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Console: bytes (already UTF-8) to standard output. Not checked for errors.
  virtual void WriteConsole(const uint8_t* bytes, size_t count) = 0;
  // One key, not echoed (the caller echoes it); -1 at end of input or on error.
  virtual int ReadKey() = 0;

  // Opens a file for reading; each open has its own file position.
  virtual DosResult OpenForReading(const char* path) = 0;
  // Creates a file anew (never writing through what stands at the path).
  virtual DosResult CreateFile(const char* path) = 0;
  // Reads up to count bytes; value = bytes read, 0 at the end of the file.
  virtual DosResult ReadFile(uint16_t handle, uint8_t* buffer, uint16_t count) = 0;
  // Writes count bytes; value = bytes written (fewer means the disk is full).
  // A platform may hold written bytes back and write them in larger pieces;
  // a failure to write them is then reported by a later WriteFile or by
  // FlushFile.
  virtual DosResult WriteFile(uint16_t handle, const uint8_t* buffer, uint16_t count) = 0;
  // Writes whatever WriteFile still holds back for the file; value 0, or the
  // DOS error number (101 for a write that put fewer bytes on the disk).
  virtual DosResult FlushFile(uint16_t) { return {true, 0}; }
  // A place inside the platform's own buffer for the file's next count
  // bytes, or null. Bytes put there and then passed to WriteFile from that
  // very place are taken as they lie, without a copy; anything else written
  // to the file in between makes the place stale.
  virtual uint8_t* WriteWindow(uint16_t, uint16_t) { return nullptr; }
  // Moves the file pointer: origin 0 from the start, 1 from the current
  // position, by an unsigned 32-bit offset. Returns the new position.
  virtual uint32_t MoveFilePointer(uint16_t handle, uint8_t origin, uint32_t offset) = 0;
  virtual void CloseFile(uint16_t handle) = 0;
  virtual void DeleteFile(const char* path) = 0;
  // Find first with attribute mask 7: true if a non-directory entry exists.
  virtual bool FindFirst(const char* path) = 0;
  // Stamps the DOS date and time (local time) as the modification time.
  virtual void SetFileDateTime(uint16_t handle, uint16_t date, uint16_t time) = 0;

  // The own program file's path, or false when it cannot be learnt
  // (then the fallback name serves).
  virtual bool GetOwnPath(char* path, size_t capacity) = 0;
};

}  // namespace sfx::sys
