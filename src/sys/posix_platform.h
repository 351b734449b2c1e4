// The platform on Linux: standard output for the console, the terminal (or a
// pipe) for keys, POSIX files. Safety rules of the file layer:
//   - CreateFile never writes through what stands at the path: an existing
//     file or symbolic link at the final name is removed and the file created
//     anew, exclusively and without following links (default: on);
//   - a file without any write permission bit counts as read-only: creating
//     over it fails with access denied, also for root (default: on);
//   - a FIFO, device, socket or directory at the path fails with access denied;
//   - a path naming a file this platform has open for reading (the own
//     self-extracting file) fails with access denied.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include "sys/platform.h"

namespace sfx::sys {

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int consoleFd = 1, int keyFd = 0);
  ~PosixPlatform() override;  // restores the terminal if keys were read from it

  void WriteConsole(const uint8_t* bytes, size_t count) override;
  int ReadKey() override;
  DosResult OpenForReading(const char* dosName) override;
  DosResult CreateFile(const char* dosName) override;
  DosResult ReadFile(uint16_t handle, uint8_t* buffer, uint16_t count) override;
  DosResult WriteFile(uint16_t handle, const uint8_t* buffer, uint16_t count) override;
  uint32_t MoveFilePointer(uint16_t handle, uint8_t origin, uint32_t offset) override;
  void CloseFile(uint16_t handle) override;
  void DeleteFile(const char* dosName) override;
  bool FindFirst(const char* dosName) override;
  void SetFileDateTime(uint16_t handle, uint16_t date, uint16_t time) override;
  bool GetOwnPath(char* dosName, size_t capacity) override;

  // DOS error number for a POSIX errno; write selects the write mapping
  // (ENOSPC, EDQUOT 101) and read the read mapping (EIO 100).
  static uint16_t DosErrorFromErrno(int err, bool onWrite);

 private:
  // Files open for reading (the own self-extracting file among them), by
  // device and inode, so that CreateFile can refuse to replace one of them.
  struct ReadingFile {
    int fd;
    dev_t device;
    ino_t inode;
  };
  static constexpr int MaxReadingFiles = 16;

  bool IsOpenForReading(dev_t device, ino_t inode) const;

  int consoleFd_;
  int keyFd_;
  ReadingFile reading_[MaxReadingFiles];
  int readingCount_ = 0;
};

}  // namespace sfx::sys
