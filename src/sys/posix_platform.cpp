#include "sys/posix_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "sys/cp437.h"
#include "sys/dos_time.h"
#include "sys/interrupts.h"

namespace sfx::sys {

namespace {

constexpr size_t HostPathCapacity = PATH_MAX;
constexpr char ProcSelfExe[] = "/proc/self/exe";

// The key mode, kept where the continue signal's handler can reach it; set
// only while a key is awaited in that mode.
volatile sig_atomic_t keyModeActive = 0;
int keyModeFd = -1;
struct termios keyMode;

// A stopped program (Ctrl-Z) is given back the terminal in whatever mode the
// shell left it: the key mode is set again before the read goes on.
void ReapplyKeyMode(int) {
  if (keyModeActive) tcsetattr(keyModeFd, TCSANOW, &keyMode);
}

// A byte from fd, retrying when interrupted; -1 at end of input or on error.
int ReadOneByte(int fd) {
  for (;;) {
    uint8_t b;
    ssize_t n = read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

int HandleFd(uint16_t handle) { return static_cast<int>(handle); }

// The umask can only be read by setting it; no other thread makes files.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

PosixPlatform::PosixPlatform(int consoleFd, int keyFd) : consoleFd_(consoleFd), keyFd_(keyFd) {}

void PosixPlatform::ReleaseWriteBehind() {
  if (heldFd_ >= 0) WriteHeldBytes();
  if (writer_ == Writer::Running) StopWriter();
  if (held_ != nullptr) munmap(held_ < spare_ ? held_ : spare_, 2 * WriteBehindSize);
  held_ = spare_ = nullptr;
}

void PosixPlatform::ReleaseReadAhead() {
  for (int i = 0; i < readingCount_; ++i) {
    if (reading_[i].block != nullptr) munmap(reading_[i].block, BlockSize);
    reading_[i].block = nullptr;
  }
}

void PosixPlatform::WriteConsoleImpl(const uint8_t* bytes, size_t count) {
  // Not checked for errors: what cannot be shown is lost.
  if (count > 0 && consoleFd_ >= 0) NoteConsoleOutput(consoleFd_, bytes[count - 1]);
  while (count > 0) {
    ssize_t n = write(consoleFd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

int PosixPlatform::ReadKeyImpl() {
  struct termios mode;
  if (!isatty(keyFd_) || tcgetattr(keyFd_, &mode) != 0) return ReadOneByte(keyFd_);

  // One key without waiting for a line, and without the terminal's echo: the
  // caller echoes the key itself through the console.
  struct termios raw = mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  // A signal that ends the program puts the terminal back first.
  InstallInterruptHandlers();
  RestoreOnInterrupt(keyFd_, &mode);
  keyMode = raw;
  keyModeFd = keyFd_;
  // Without SA_RESTART the read is interrupted by the continue signal, and
  // the next read runs in the key mode set again by the handler.
  struct sigaction continued = {};
  struct sigaction previousContinue;
  continued.sa_handler = ReapplyKeyMode;
  sigemptyset(&continued.sa_mask);
  const bool continueInstalled = sigaction(SIGCONT, &continued, &previousContinue) == 0;
  keyModeActive = 1;
  tcsetattr(keyFd_, TCSANOW, &raw);

  int key = ReadOneByte(keyFd_);

  keyModeActive = 0;
  tcsetattr(keyFd_, TCSANOW, &mode);
  RestoreOnInterrupt(keyFd_, nullptr);
  if (continueInstalled) sigaction(SIGCONT, &previousContinue, nullptr);
  return key;
}

bool PosixPlatform::ConsoleIsTerminal() const { return isatty(consoleFd_) == 1; }

uint16_t PosixPlatform::DosErrorFromErrno(int err, bool onWrite) {
  switch (err) {
    case ENOENT:
      return DosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return DosPathNotFound;
    case EMFILE:
    case ENFILE:
      return DosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return DosAccessDenied;
    case EIO:
      return onWrite ? DosGeneralFailure : DosReadError;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // the file-size limit
      return onWrite ? DosWriteError : DosGeneralFailure;
    default:
      return DosGeneralFailure;
  }
}

PosixPlatform::ReadingFile* PosixPlatform::FindReading(int fd) {
  for (int i = 0; i < readingCount_; ++i)
    if (reading_[i].fd == fd) return &reading_[i];
  return nullptr;
}

bool PosixPlatform::IsOpenForReading(dev_t device, ino_t inode) const {
  for (int i = 0; i < readingCount_; ++i)
    if (reading_[i].device == device && reading_[i].inode == inode) return true;
  return false;
}

DosResult PosixPlatform::OpenForReadingImpl(const char* host) {
  // Without a free record the file could not be protected from CreateFile;
  // the program itself holds two handles on its own file and no more.
  if (readingCount_ == MaxReadingFiles) return {false, DosTooManyOpenFiles};
  int fd = open(host, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, DosErrorFromErrno(errno, false)};
  struct stat st;
  if (fstat(fd, &st) != 0 || fd >= 0xFFFF) {
    int err = fd >= 0xFFFF ? EMFILE : errno;
    close(fd);
    return {false, DosErrorFromErrno(err, false)};
  }
  reading_[readingCount_++] = {fd, st.st_dev, st.st_ino, nullptr, 0, 0, 0};
  return {true, static_cast<uint16_t>(fd)};
}

namespace {

// Writes ten random characters of [a-z0-9] and a NUL to end. Being
// guessed costs nothing but another try: the file is created exclusively.
void AppendRandomName(char* end) {
  static uint64_t counter = 0;
  uint64_t random[2] = {++counter * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(end),
                        counter};
  // Without the kernel's randomness (very early at boot) the counter and an
  // address serve: the exclusive create proves the name unused all the same.
  if (getrandom(random, 10, GRND_NONBLOCK) != 10) random[1] ^= random[0] >> 17;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(random);
  for (size_t i = 0; i < 10; ++i) {
    const unsigned v = bytes[i] % 36u;
    end[i] = static_cast<char>(v < 10 ? '0' + v : 'a' + (v - 10));
  }
  end[10] = '\0';
}

constexpr char TempPrefix[] = ".sfx-";
constexpr size_t TempNameLength = sizeof TempPrefix - 1 + 10;
constexpr int TempAttempts = 16;

}  // namespace

DosResult PosixPlatform::CreateFileImpl(const char* path) {
  if (pendingFd_ >= 0) AbandonFileImpl(static_cast<uint16_t>(pendingFd_));  // one at a time
  // Kept for the commit; a name too long for the system is one it refuses.
  char* const host = pendingFinal_;
  const size_t length = std::strlen(path);
  if (length >= sizeof pendingFinal_) return {false, DosPathNotFound};
  std::memcpy(host, path, length + 1);

  // What stands at the final name is judged before anything is made.
  struct stat st;
  if (lstat(host, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // The link itself is replaced; what it points at is never touched.
    } else if (!S_ISREG(st.st_mode)) {
      return {false, DosAccessDenied};  // directory, FIFO, device, socket
    } else if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      return {false, DosAccessDenied};  // the read-only attribute, also for root
    } else if (IsOpenForReading(st.st_dev, st.st_ino)) {
      return {false, DosAccessDenied};  // would destroy the archive being read
    }
  } else if (errno != ENOENT) {
    return {false, DosErrorFromErrno(errno, true)};
  }

  // The temporary file goes in the final name's folder, so the rename stays
  // on one file system.
  size_t folderLength = 0;
  for (size_t i = 0; host[i] != '\0'; ++i)
    if (host[i] == '/') folderLength = i + 1;
  if (folderLength + TempNameLength >= sizeof pendingTemp_) return {false, DosPathNotFound};
  std::memcpy(pendingTemp_, host, folderLength);
  std::memcpy(pendingTemp_ + folderLength, TempPrefix, sizeof TempPrefix - 1);
  char* const randomPart = pendingTemp_ + folderLength + sizeof TempPrefix - 1;

  InstallInterruptHandlers();
  int fd = -1;
  for (int attempt = 0; attempt < TempAttempts && fd < 0; ++attempt) {
    AppendRandomName(randomPart);
    // The name is armed for removal before the file exists, so no signal
    // can come between the two and leave it behind.
    RemoveOnInterrupt(pendingTemp_);
    fd = open(pendingTemp_, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int err = errno;
    RemoveOnInterrupt(nullptr);
    return {false, DosErrorFromErrno(err, true)};
  }
  if (fd >= 0xFFFF) {
    close(fd);
    unlink(pendingTemp_);
    RemoveOnInterrupt(nullptr);
    return {false, DosTooManyOpenFiles};
  }
  pendingFd_ = fd;
  pendingMode_ = 0666;
  heldFd_ = fd;
  heldCount_ = 0;
  return {true, static_cast<uint16_t>(fd)};
}

void PosixPlatform::ForgetPendingFile() {
  RemoveOnInterrupt(nullptr);
  pendingFd_ = -1;
  heldFd_ = -1;
}

namespace {

// Puts the finished file in place of its final name: 0, or -1 with errno
// set. Where something stands at the name, the two are exchanged in one step
// and the old one, now under the temporary name, is removed, so that at every
// moment the final name holds the old file or the new one whole (and an
// interrupt between the two steps removes the old one, as it should). A plain
// rename over an existing file does the same, but ext4 then writes the new
// file's data out before the rename returns: replacing a 22 MB file took ten
// times as long as making it anew. It serves where the system cannot
// exchange (nothing at the name, an older kernel or another file system).
int PutInPlace(const char* temp, const char* final) {
#ifdef SYS_renameat2
  constexpr unsigned RenameExchange = 1u << 1;
  if (syscall(SYS_renameat2, AT_FDCWD, temp, AT_FDCWD, final, RenameExchange) == 0) {
    if (unlink(temp) == 0) return 0;
    // What stood there cannot be removed (a folder put there meanwhile):
    // everything goes back as it was.
    const int err = errno;
    syscall(SYS_renameat2, AT_FDCWD, temp, AT_FDCWD, final, RenameExchange);
    errno = err;
    return -1;
  }
#endif
  return rename(temp, final);
}

}  // namespace

DosResult PosixPlatform::CommitFileImpl(uint16_t handle) {
  const int fd = HandleFd(handle);
  if (pendingFd_ < 0 || fd != pendingFd_) return {false, DosGeneralFailure};
  DosResult r = WriteHeldBytes();
  if (r.ok) {
    // The mode asked for, or the one a file made anew gets; until now nobody
    // else could read it.
    fchmod(fd, pendingMode_ & ~CurrentUmask());
  }
  // Errors that a close reports (a network file system's late write) are
  // write errors: the file is not whole.
  if (close(fd) != 0 && r.ok) r = {false, DosWriteError};
  if (r.ok && PutInPlace(pendingTemp_, pendingFinal_) != 0) r = {false, DosErrorFromErrno(errno, true)};
  if (!r.ok) unlink(pendingTemp_);
  ForgetPendingFile();
  return r.ok ? DosResult{true, 0} : r;
}

void PosixPlatform::AbandonFileImpl(uint16_t handle) {
  const int fd = HandleFd(handle);
  if (pendingFd_ < 0 || fd != pendingFd_) return;
  WaitForWriter();  // the writer may still hold the descriptor
  heldCount_ = 0;
  close(fd);
  unlink(pendingTemp_);
  ForgetPendingFile();
}

namespace {

// Reads count bytes into buffer, as many as there are: only the end of the
// file gives fewer. An error after some bytes gives those bytes (the next
// call meets it again); an error before any gives -1 with errno set.
ssize_t ReadAll(int fd, uint8_t* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, buffer + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (done > 0) break;
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

DosResult PosixPlatform::ReadFileImpl(uint16_t handle, uint8_t* buffer, uint16_t count) {
  const int fd = HandleFd(handle);
  ReadingFile* f = FindReading(fd);
  if (f != nullptr && count <= ReadAheadLimit && f->block == nullptr) {
    void* m = mmap(nullptr, BlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) f->block = static_cast<uint8_t*>(m);
  }
  if (f == nullptr || f->block == nullptr) {
    const ssize_t n = ReadAll(fd, buffer, count);
    if (n < 0) return {false, DosErrorFromErrno(errno, false)};
    return {true, static_cast<uint16_t>(n)};
  }

  uint32_t held = f->blockLength - f->blockPos;
  if (count <= ReadAheadLimit && held < count) {
    // Keep what is left, then fill the block up behind it.
    std::memmove(f->block, f->block + f->blockPos, held);
    f->blockStart += f->blockPos;
    f->blockPos = 0;
    f->blockLength = held;
    const ssize_t n = ReadAll(fd, f->block + held, BlockSize - held);
    if (n < 0 && held == 0) return {false, DosErrorFromErrno(errno, false)};
    if (n > 0) f->blockLength += static_cast<uint32_t>(n);
    held = f->blockLength;
  }
  const uint32_t given = held < count ? held : count;
  std::memcpy(buffer, f->block + f->blockPos, given);
  f->blockPos += given;
  if (given == count || count <= ReadAheadLimit) return {true, static_cast<uint16_t>(given)};

  // A large read: what the block holds, then the rest straight from the
  // file; the block starts afresh where the read ended.
  const ssize_t n = ReadAll(fd, buffer + given, count - given);
  if (n < 0 && given == 0) return {false, DosErrorFromErrno(errno, false)};
  const uint32_t rest = n > 0 ? static_cast<uint32_t>(n) : 0;
  f->blockStart += f->blockLength + rest;
  f->blockLength = f->blockPos = 0;
  return {true, static_cast<uint16_t>(given + rest)};
}

namespace {

// Writes count bytes; false with the errno left set, or with done short.
bool WriteAll(int fd, const uint8_t* bytes, size_t count, size_t& done) {
  done = 0;
  while (done < count) {
    ssize_t n = write(fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

// Writes held-back bytes: value 0, or the DOS error. Bytes written before
// the failure make it a short write: the disk is full.
DosResult WriteHeld(int fd, const uint8_t* bytes, size_t count) {
  size_t done = 0;
  if (count == 0 || WriteAll(fd, bytes, count, done)) return {true, 0};
  return {false, done > 0 ? uint16_t{DosWriteError} : PosixPlatform::DosErrorFromErrno(errno, true)};
}

constexpr size_t WriterStackSize = 64 * 1024;

}  // namespace

void* PosixPlatform::WriterMain(void* self) {
  auto* p = static_cast<PosixPlatform*>(self);
  pthread_mutex_lock(&p->writerLock_);
  for (;;) {
    while (!p->jobPending_ && !p->writerQuit_) pthread_cond_wait(&p->writerChanged_, &p->writerLock_);
    if (!p->jobPending_) break;  // asked to stop, nothing left to write
    const int fd = p->jobFd_;
    const uint8_t* const bytes = p->jobBytes_;
    const size_t count = p->jobCount_;
    pthread_mutex_unlock(&p->writerLock_);
    const DosResult r = WriteHeld(fd, bytes, count);
    pthread_mutex_lock(&p->writerLock_);
    if (!r.ok && p->writerResult_.ok) p->writerResult_ = r;
    p->jobPending_ = false;
    pthread_cond_broadcast(&p->writerChanged_);
  }
  pthread_mutex_unlock(&p->writerLock_);
  return nullptr;
}

bool PosixPlatform::StartWriter() {
  // The thread starts with every signal blocked, so that signals (Ctrl-C
  // while a key is awaited above all) are handled by the main thread.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, WriterStackSize);
    started = pthread_create(&writerThread_, &attr, WriterMain, this) == 0;
    pthread_attr_destroy(&attr);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  writer_ = started ? Writer::Running : Writer::Unavailable;
  return started;
}

void PosixPlatform::StopWriter() {
  pthread_mutex_lock(&writerLock_);
  writerQuit_ = true;
  pthread_cond_broadcast(&writerChanged_);
  pthread_mutex_unlock(&writerLock_);
  pthread_join(writerThread_, nullptr);
  writer_ = Writer::NotStarted;
  writerQuit_ = false;
}

// Waits until the writer has written the buffer it was given; the first
// failure since the last report is the result (and is reported only once).
DosResult PosixPlatform::WaitForWriter() {
  if (writer_ != Writer::Running) return {true, 0};
  pthread_mutex_lock(&writerLock_);
  while (jobPending_) pthread_cond_wait(&writerChanged_, &writerLock_);
  const DosResult r = writerResult_;
  writerResult_ = {true, 0};
  pthread_mutex_unlock(&writerLock_);
  return r;
}

// Writes what is held, once the writer is done; the first failure of the two
// is the result.
DosResult PosixPlatform::WriteHeldBytes() {
  const DosResult before = WaitForWriter();
  const size_t count = heldCount_;
  heldCount_ = 0;
  if (!before.ok) return before;
  return WriteHeld(heldFd_, held_, count);
}

// The held buffer is full: the writer takes it and the other one is filled
// next. A failure of the writer's previous job is reported here, and then
// nothing more is handed over.
DosResult PosixPlatform::HandOverHeldBytes() {
  if (writer_ == Writer::NotStarted) StartWriter();
  if (writer_ != Writer::Running) return WriteHeldBytes();
  const DosResult before = WaitForWriter();
  if (!before.ok) {
    heldCount_ = 0;
    return before;
  }
  pthread_mutex_lock(&writerLock_);
  jobFd_ = heldFd_;
  jobBytes_ = held_;
  jobCount_ = heldCount_;
  jobPending_ = true;
  pthread_cond_broadcast(&writerChanged_);
  pthread_mutex_unlock(&writerLock_);
  uint8_t* const filled = held_;
  held_ = spare_;
  spare_ = filled;
  heldCount_ = 0;
  return {true, 0};
}

// The rest of the buffer being filled, if count bytes fit there: the
// expansion loop then decodes straight into it, and its WriteFile of that
// place only counts the bytes in. (The buffers are mapped by the first
// WriteFile of the file.)
uint8_t* PosixPlatform::WriteWindowImpl(uint16_t handle, uint16_t count) {
  if (HandleFd(handle) != heldFd_ || held_ == nullptr || heldCount_ + count > WriteBehindSize)
    return nullptr;
  return held_ + heldCount_;
}

DosResult PosixPlatform::WriteFileImpl(uint16_t handle, const uint8_t* buffer, uint16_t count) {
  const int fd = HandleFd(handle);
  if (fd == heldFd_ && held_ == nullptr) {
    void* m = mmap(nullptr, 2 * WriteBehindSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      held_ = static_cast<uint8_t*>(m);
      spare_ = held_ + WriteBehindSize;
    }
  }
  if (fd == heldFd_ && held_ != nullptr) {
    if (heldCount_ + count > WriteBehindSize) {
      const DosResult r = HandOverHeldBytes();
      if (!r.ok) return r;
    } else if (buffer == held_ + heldCount_) {
      heldCount_ += count;  // put in place through WriteWindow
      return {true, count};
    }
    std::memcpy(held_ + heldCount_, buffer, count);
    heldCount_ += count;
    return {true, count};
  }
  // An error after some bytes gives the short count, which the caller
  // reports as a full disk.
  size_t done = 0;
  if (!WriteAll(fd, buffer, count, done) && done == 0) return {false, DosErrorFromErrno(errno, true)};
  return {true, static_cast<uint16_t>(done)};
}

DosResult PosixPlatform::FlushFileImpl(uint16_t handle) {
  if (HandleFd(handle) != heldFd_) return {true, 0};
  return WriteHeldBytes();
}

uint64_t PosixPlatform::MoveFilePointerImpl(uint16_t handle, uint8_t origin, uint64_t offset) {
  const int fd = HandleFd(handle);
  ReadingFile* f = FindReading(fd);
  uint64_t current;
  if (f != nullptr) {
    current = f->blockStart + f->blockPos;
  } else {
    const off_t now = lseek(fd, 0, SEEK_CUR);
    if (now < 0) return 0;
    current = static_cast<uint64_t>(now);
  }
  const uint64_t target = origin == 1 ? current + offset : offset;
  if (f != nullptr && target >= f->blockStart && target - f->blockStart <= f->blockLength) {
    f->blockPos = static_cast<uint32_t>(target - f->blockStart);  // inside the block
    return target;
  }
  // A target beyond what off_t holds fails like any other failed move.
  const off_t now = target > static_cast<uint64_t>(INT64_MAX)
                        ? -1
                        : lseek(fd, static_cast<off_t>(target), SEEK_SET);
  if (now < 0) return current;
  if (f != nullptr) {
    f->blockStart = static_cast<uint64_t>(now);
    f->blockLength = f->blockPos = 0;
  }
  return static_cast<uint64_t>(now);
}

void PosixPlatform::CloseFileImpl(uint16_t handle) {
  const int fd = HandleFd(handle);
  if (pendingFd_ >= 0 && fd == pendingFd_) {
    AbandonFileImpl(handle);
    return;
  }
  for (int i = 0; i < readingCount_; ++i) {
    if (reading_[i].fd == fd) {
      if (reading_[i].block != nullptr) munmap(reading_[i].block, BlockSize);
      reading_[i] = reading_[--readingCount_];
      break;
    }
  }
  close(fd);
}

bool PosixPlatform::FindFirstImpl(const char* host) {
  struct stat st;
  return lstat(host, &st) == 0 && !S_ISDIR(st.st_mode);
}

void PosixPlatform::SetFileDateTimeImpl(uint16_t handle, uint16_t date, uint16_t time) {
  if (HandleFd(handle) == heldFd_) WriteHeldBytes();  // no write may follow the stamp
  time_t t;
  if (!UnixFromDosDateTime(date, time, t)) return;
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  futimens(HandleFd(handle), times);
}

void PosixPlatform::SetFileModeImpl(uint16_t handle, uint32_t mode) {
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  if (pendingFd_ >= 0 && HandleFd(handle) == pendingFd_) {
    pendingMode_ = bits;  // given by CommitFile, with the file's last change
    return;
  }
  fchmod(HandleFd(handle), bits & ~CurrentUmask());
}

namespace {

bool CopyPath(const char* path, char* out, size_t capacity) {
  const size_t length = std::strlen(path);
  if (length >= capacity) return false;
  std::memcpy(out, path, length + 1);
  return true;
}

}  // namespace

bool PosixPlatform::GetOwnPathImpl(char* path, size_t capacity) {
  struct stat self;
  if (stat(ProcSelfExe, &self) != 0) return false;
  // The recorded path serves only while it still names the running file: a
  // program file deleted or replaced since it was started must not lead to
  // another file being read as the archive.
  char host[HostPathCapacity];
  ssize_t n = readlink(ProcSelfExe, host, sizeof host - 1);
  if (n > 0) {
    host[n] = '\0';
    struct stat named;
    if (stat(host, &named) == 0 && named.st_dev == self.st_dev && named.st_ino == self.st_ino &&
        CopyPath(host, path, capacity))
      return true;
  }
  int fd = open(ProcSelfExe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return CopyPath(ProcSelfExe, path, capacity);
}

}  // namespace sfx::sys
