#include "sys/posix_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "sys/cp437.h"
#include "sys/dos_time.h"

namespace sfx::sys {

namespace {

constexpr size_t HostPathCapacity = PATH_MAX;
constexpr char ProcSelfExe[] = "/proc/self/exe";

// The terminal mode to put back, kept where a signal handler can reach it.
// Keys are read on one thread, one at a time; rawActive is set only while the
// terminal is in the key-reading mode.
volatile sig_atomic_t rawActive = 0;
int rawFd = -1;
struct termios savedMode;
struct termios keyMode;

constexpr int RestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int RestoreSignalCount = sizeof(RestoreSignals) / sizeof(RestoreSignals[0]);

// Puts the terminal back as it was, then lets the signal take its default
// course (usually ending the process) as if no handler had been installed.
void RestoreAndReraise(int sig) {
  if (rawActive) {
    tcsetattr(rawFd, TCSANOW, &savedMode);
    rawActive = 0;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// A stopped program (Ctrl-Z) is given back the terminal in whatever mode the
// shell left it: the key mode is set again before the read goes on.
void ReapplyKeyMode(int) {
  if (rawActive) tcsetattr(rawFd, TCSANOW, &keyMode);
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

}  // namespace

PosixPlatform::PosixPlatform(int consoleFd, int keyFd) : consoleFd_(consoleFd), keyFd_(keyFd) {}

void PosixPlatform::ReleaseWriteBehind() {
  if (heldFd_ >= 0) WriteHeldBytes();
  if (writer_ == Writer::Running) StopWriter();
  if (held_ != nullptr) munmap(held_ < spare_ ? held_ : spare_, 2 * WriteBehindSize);
  held_ = spare_ = nullptr;
}

// ReadKey puts the terminal back after every key, so nothing is left to
// restore here unless a key read was cut short in an unusual way.
void PosixPlatform::RestoreTerminal() {
  if (rawActive && rawFd == keyFd_) {
    tcsetattr(rawFd, TCSANOW, &savedMode);
    rawActive = 0;
  }
}

void PosixPlatform::WriteConsoleImpl(const uint8_t* bytes, size_t count) {
  // Not checked for errors: what cannot be shown is lost.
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

  savedMode = mode;
  keyMode = raw;
  rawFd = keyFd_;
  // Without SA_RESTART the read is interrupted by the continue signal, and
  // the next read runs in the key mode set again by the handler.
  struct sigaction continued = {};
  struct sigaction previousContinue;
  continued.sa_handler = ReapplyKeyMode;
  sigemptyset(&continued.sa_mask);
  const bool continueInstalled = sigaction(SIGCONT, &continued, &previousContinue) == 0;
  struct sigaction previous[RestoreSignalCount];
  bool installed[RestoreSignalCount];
  for (int i = 0; i < RestoreSignalCount; ++i) {
    installed[i] = false;
    if (sigaction(RestoreSignals[i], nullptr, &previous[i]) != 0) continue;
    // A signal the process ignores (nohup's SIGHUP) stays ignored.
    if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RestoreAndReraise;
    sigemptyset(&action.sa_mask);
    installed[i] = sigaction(RestoreSignals[i], &action, nullptr) == 0;
  }
  rawActive = 1;
  tcsetattr(keyFd_, TCSANOW, &raw);

  int key = ReadOneByte(keyFd_);

  tcsetattr(keyFd_, TCSANOW, &savedMode);
  rawActive = 0;
  if (continueInstalled) sigaction(SIGCONT, &previousContinue, nullptr);
  for (int i = 0; i < RestoreSignalCount; ++i)
    if (installed[i]) sigaction(RestoreSignals[i], &previous[i], nullptr);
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
      return onWrite ? DosWriteError : DosGeneralFailure;
    default:
      return DosGeneralFailure;
  }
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
  reading_[readingCount_++] = {fd, st.st_dev, st.st_ino};
  return {true, static_cast<uint16_t>(fd)};
}

DosResult PosixPlatform::CreateFileImpl(const char* host) {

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
    // Removing the name rather than truncating means no other name of the
    // file (a second hard link) and no link target ever changes.
    if (unlink(host) != 0 && errno != ENOENT) return {false, DosErrorFromErrno(errno, true)};
  } else if (errno != ENOENT) {
    return {false, DosErrorFromErrno(errno, true)};
  }

  int fd = open(host, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return {false, DosErrorFromErrno(errno, true)};
  if (fd >= 0xFFFF) {
    close(fd);
    unlink(host);
    return {false, DosTooManyOpenFiles};
  }
  if (heldFd_ >= 0) WriteHeldBytes();  // one file is made at a time; none is left behind
  heldFd_ = fd;
  return {true, static_cast<uint16_t>(fd)};
}

DosResult PosixPlatform::ReadFileImpl(uint16_t handle, uint8_t* buffer, uint16_t count) {
  // Fills as much as it can: only the end of the file gives fewer bytes. An
  // error after some bytes gives those bytes; the next call meets it again.
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(HandleFd(handle), buffer + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (done > 0) break;
      return {false, DosErrorFromErrno(errno, false)};
    }
  }
  return {true, static_cast<uint16_t>(done)};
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

uint32_t PosixPlatform::MoveFilePointerImpl(uint16_t handle, uint8_t origin, uint32_t offset) {
  const int fd = HandleFd(handle);
  off_t target = static_cast<off_t>(offset);
  if (origin == 1) {
    off_t current = lseek(fd, 0, SEEK_CUR);
    if (current < 0) return 0;
    target = current + static_cast<off_t>(offset);  // 64-bit: no wrap at 4 GiB
  }
  off_t now = lseek(fd, target, SEEK_SET);
  if (now < 0) now = lseek(fd, 0, SEEK_CUR);
  return static_cast<uint32_t>(now < 0 ? 0 : now);
}

void PosixPlatform::CloseFileImpl(uint16_t handle) {
  const int fd = HandleFd(handle);
  if (fd == heldFd_) {
    WriteHeldBytes();  // reported already, if it fails, by FlushFile's caller
    heldFd_ = -1;
  }
  for (int i = 0; i < readingCount_; ++i) {
    if (reading_[i].fd == fd) {
      reading_[i] = reading_[--readingCount_];
      break;
    }
  }
  close(fd);
}

void PosixPlatform::DeleteFileImpl(const char* host) { unlink(host); }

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
