// The operating system as the extractor sees it: a DOS-like set of services
// (console bytes, one key, files by handle with their positions, find first,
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
  // Makes a new file for the final name path and returns its handle. What
  // stands at the name is not touched: the bytes go to a file of the
  // platform's own, which CommitFile puts in place of the name once it is
  // whole and AbandonFile removes. One such file is made at a time.
  virtual DosResult CreateFile(const char* path) = 0;
  // Writes what is held back for the file made by CreateFile, closes it and
  // puts it in place of its final name (a link there is replaced, never
  // followed). value 0, or the DOS error number: 101 when the held bytes or
  // the close fail; the file is then removed and the final name untouched.
  virtual DosResult CommitFile(uint16_t handle) = 0;
  // Closes and removes the file made by CreateFile; the final name stays as
  // it was. Nothing for a handle that is not such a file (any more).
  virtual void AbandonFile(uint16_t handle) = 0;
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
  // position, by an unsigned offset. Returns the new position. Positions are
  // 64-bit, so no sum of sizes read from an archive wraps round to an
  // earlier place; a move that fails leaves the position where it was.
  virtual uint64_t MoveFilePointer(uint16_t handle, uint8_t origin, uint64_t offset) = 0;
  // Closes a file opened for reading. (The file made by CreateFile closed
  // this way is abandoned.)
  virtual void CloseFile(uint16_t handle) = 0;
  // Find first with attribute mask 7: true if a non-directory entry exists.
  virtual bool FindFirst(const char* path) = 0;
  // Stamps the DOS date and time (local time) as the modification time.
  virtual void SetFileDateTime(uint16_t handle, uint16_t date, uint16_t time) = 0;
  // Gives the file made by CreateFile the permission bits mode & 0777, less
  // the process's umask (never set-user-ID, set-group-ID or sticky), in
  // place of those of a new file; it has them once CommitFile has put it in
  // place. Its outcome is ignored.
  virtual void SetFileMode(uint16_t, uint32_t) {}

  // The own program file's path, or false when it cannot be learnt
  // (then the fallback name serves).
  virtual bool GetOwnPath(char* path, size_t capacity) = 0;
};

}  // namespace sfx::sys
