// The platform on Linux: standard output for the console, the terminal (or a
// pipe) for keys, POSIX files. Safety rules of the file layer:
//   - CreateFile never writes through what stands at the final name: the
//     bytes go to a new temporary file in the same folder, created
//     exclusively, without following links and with mode 0600, named
//     ".sfx-" and ten random characters (longer than any entry name, so no
//     entry can ever bear it). CommitFile gives it the permission bits
//     SetFileMode asked for, or else the mode a new file gets (0666), less
//     the umask (never set-user-ID, set-group-ID or sticky), and renames it
//     over the final name, which
//     replaces a file or a link there and never follows the link; a second
//     hard link of the old file keeps the old bytes. AbandonFile removes it.
//     A signal that ends the program removes it too (sys/interrupts.h).
//   - a file without any write permission bit counts as read-only: creating
//     over it fails with access denied, also for root;
//   - a FIFO, device, socket or directory at the final name fails with access
//     denied;
//   - a final name naming a file this platform has open for reading (the own
//     self-extracting file) fails with access denied.
//   All of these are tested before anything is created.
// Files opened for reading read ahead in blocks of BlockSize bytes for reads
// of up to ReadAheadLimit bytes (headers, records, the recovery scans' single
// bytes), so a scan costs no system call per byte; larger reads go straight
// to the caller's buffer. Positions are what they would be without it.
// Writes to the file made by CreateFile go through a write-behind of two
// 1 MiB buffers: the kernel takes large writes at aligned offsets several
// times faster than the 65,024-byte pieces the expansion loop hands over, and
// a writer thread writes one full buffer while the other fills, so the
// kernel's copying overlaps the decoding. Nothing is lost to it: a failure of
// the writer is reported by the WriteFile that hands over the next buffer or
// by FlushFile, which is called before an entry is declared finished and
// writes the rest; CommitFile and SetFileDateTime write what is held first.
// Without a writer thread (one could not be started) the full buffer is
// written at once, as it fills.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <termios.h>

#include "sys/platform.h"

namespace sfx::sys {

class PosixPlatform : public Platform {
 public:
  PosixPlatform(int consoleFd = 1, int keyFd = 0);
  // Abandons a file made by CreateFile and not committed. (ReadKey puts the
  // terminal back after every key.)
  ~PosixPlatform() override {
    if (pendingFd_ >= 0) AbandonFileImpl(static_cast<uint16_t>(pendingFd_));
    ReleaseWriteBehind();
    ReleaseReadAhead();
  }

  // Every virtual function is defined here, in the header, forwarding to the
  // implementation in posix_platform.cpp. A class with an out-of-line virtual
  // function has its type information emitted only in that function's unit,
  // which is built without RTTI; the tests are built with RTTI (and, under
  // UBSan, check dynamic types) and would find none. With no out-of-line
  // virtual, each unit that needs the type information emits its own.
  void WriteConsole(const uint8_t* bytes, size_t count) override { WriteConsoleImpl(bytes, count); }
  int ReadKey() override { return ReadKeyImpl(); }
  DosResult OpenForReading(const char* path) override { return OpenForReadingImpl(path); }
  DosResult CreateFile(const char* path) override { return CreateFileImpl(path); }
  DosResult CommitFile(uint16_t handle) override { return CommitFileImpl(handle); }
  void AbandonFile(uint16_t handle) override { AbandonFileImpl(handle); }
  DosResult ReadFile(uint16_t handle, uint8_t* buffer, uint16_t count) override {
    return ReadFileImpl(handle, buffer, count);
  }
  DosResult WriteFile(uint16_t handle, const uint8_t* buffer, uint16_t count) override {
    return WriteFileImpl(handle, buffer, count);
  }
  DosResult FlushFile(uint16_t handle) override { return FlushFileImpl(handle); }
  uint8_t* WriteWindow(uint16_t handle, uint16_t count) override {
    return WriteWindowImpl(handle, count);
  }
  uint64_t MoveFilePointer(uint16_t handle, uint8_t origin, uint64_t offset) override {
    return MoveFilePointerImpl(handle, origin, offset);
  }
  void CloseFile(uint16_t handle) override { CloseFileImpl(handle); }
  bool FindFirst(const char* path) override { return FindFirstImpl(path); }
  void SetFileDateTime(uint16_t handle, uint16_t date, uint16_t time) override {
    SetFileDateTimeImpl(handle, date, time);
  }
  void SetFileMode(uint16_t handle, uint32_t mode) override { SetFileModeImpl(handle, mode); }
  bool GetOwnPath(char* path, size_t capacity) override { return GetOwnPathImpl(path, capacity); }

  // True when the console is a terminal (the progress bar is drawn only
  // there).
  bool ConsoleIsTerminal() const;

  // DOS error number for a POSIX errno; write selects the write mapping
  // (ENOSPC, EDQUOT, EFBIG 101) and read the read mapping (EIO 100).
  static uint16_t DosErrorFromErrno(int err, bool onWrite);

  // The read-ahead block of a file opened for reading, and the largest read
  // served from it.
  static constexpr uint32_t BlockSize = 32768;
  static constexpr uint16_t ReadAheadLimit = 4096;

 private:
  struct ReadingFile;
  void ReleaseWriteBehind();
  void ReleaseReadAhead();
  ReadingFile* FindReading(int fd);
  void WriteConsoleImpl(const uint8_t* bytes, size_t count);
  int ReadKeyImpl();
  DosResult OpenForReadingImpl(const char* path);
  DosResult CreateFileImpl(const char* path);
  DosResult CommitFileImpl(uint16_t handle);
  void AbandonFileImpl(uint16_t handle);
  void ForgetPendingFile();
  DosResult ReadFileImpl(uint16_t handle, uint8_t* buffer, uint16_t count);
  DosResult WriteFileImpl(uint16_t handle, const uint8_t* buffer, uint16_t count);
  DosResult FlushFileImpl(uint16_t handle);
  uint8_t* WriteWindowImpl(uint16_t handle, uint16_t count);
  DosResult WriteHeldBytes();
  DosResult HandOverHeldBytes();
  DosResult WaitForWriter();
  bool StartWriter();
  void StopWriter();
  static void* WriterMain(void* self);
  uint64_t MoveFilePointerImpl(uint16_t handle, uint8_t origin, uint64_t offset);
  void CloseFileImpl(uint16_t handle);
  bool FindFirstImpl(const char* path);
  void SetFileDateTimeImpl(uint16_t handle, uint16_t date, uint16_t time);
  void SetFileModeImpl(uint16_t handle, uint32_t mode);
  bool GetOwnPathImpl(char* path, size_t capacity);

  // Files open for reading (the own self-extracting file among them), by
  // device and inode, so that CreateFile can refuse to replace one of them;
  // each with its read-ahead block (allocated on its first small read):
  // block[0] is the byte at blockStart, blockLength bytes are held, and the
  // file's position is blockStart + blockPos.
  struct ReadingFile {
    int fd;
    dev_t device;
    ino_t inode;
    uint8_t* block;
    uint64_t blockStart;
    uint32_t blockLength;
    uint32_t blockPos;
  };
  static constexpr int MaxReadingFiles = 16;

  bool IsOpenForReading(dev_t device, ino_t inode) const;

  int consoleFd_;
  int keyFd_;
  ReadingFile reading_[MaxReadingFiles];
  int readingCount_ = 0;

  // The file made by CreateFile and not yet committed or abandoned: its
  // descriptor, its temporary name and its final name (host form).
  int pendingFd_ = -1;
  mode_t pendingMode_ = 0666;  // the permission bits CommitFile gives it
  char pendingTemp_[4096];
  char pendingFinal_[4096];

  // The write-behind of the file being created: the buffer being filled and
  // the other one (being written by the writer thread, or free), each
  // WriteBehindSize bytes of one mapping made on first use.
  static constexpr size_t WriteBehindSize = size_t{1} << 20;
  int heldFd_ = -1;
  uint8_t* held_ = nullptr;
  uint8_t* spare_ = nullptr;
  size_t heldCount_ = 0;

  // The writer thread and the one job it is given at a time. Everything
  // from jobFd_ to writerResult_ is guarded by writerLock_.
  enum class Writer : uint8_t { NotStarted, Running, Unavailable };
  Writer writer_ = Writer::NotStarted;
  pthread_t writerThread_{};
  pthread_mutex_t writerLock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t writerChanged_ = PTHREAD_COND_INITIALIZER;
  int jobFd_ = -1;
  const uint8_t* jobBytes_ = nullptr;
  size_t jobCount_ = 0;
  bool jobPending_ = false;  // handed over and not yet written
  bool writerQuit_ = false;
  DosResult writerResult_{true, 0};  // the first failure not yet reported
};

}  // namespace sfx::sys
