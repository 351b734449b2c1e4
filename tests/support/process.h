// Helpers for tests that run the extractor as a real process: fresh scratch
// folders, self-extracting files built from the built stub's bytes, running a
// program with arguments, a working directory, TZ=UTC and given stdin bytes
// (stdout, stderr and the exit status captured, a hung child killed), and the
// console bytes the extractor is expected to write.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"

namespace sfx::e2e {

// A fresh folder made by mkdtemp under /tmp, removed with everything in it
// (read-only files and folders included) when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/sfxe2e.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DP) chmod(p, 0700);
          (void)st;
          return std::remove(p);
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> ToBytes(const std::string& s) { return {s.begin(), s.end()}; }

inline bool ReadBytes(const std::string& path, std::vector<uint8_t>& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// The file's bytes; an empty vector and a test failure when it cannot be read.
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  if (!ReadBytes(path, out)) ADD_FAILURE() << "cannot read " << path;
  return out;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes,
                       mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path;
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  chmod(path.c_str(), mode);  // not cut by the umask
  return true;
}

inline bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder, sorted, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& path);

// The built stub (the extractor executable) as bytes, read once.
inline const std::vector<uint8_t>& StubBytes() {
  static const std::vector<uint8_t> stub = [] {
    std::vector<uint8_t> bytes;
    if (!ReadBytes(SFX_EXTRACTOR_PATH, bytes)) ADD_FAILURE() << "cannot read the stub";
    return bytes;
  }();
  return stub;
}

// Writes a self-extracting file (the stub patched for the archive, then the
// archive) to dir/name, mode 0755. Returns its path; empty on failure.
inline std::string MakeSfxFile(const std::string& dir, const std::string& name,
                               const std::vector<uint8_t>& archive) {
  std::vector<uint8_t> file;
  std::string error;
  if (!builder::MakeSelfExtractor(StubBytes(), archive, name, file, error)) {
    ADD_FAILURE() << "MakeSelfExtractor: " << error;
    return "";
  }
  const std::string path = dir + "/" + name;
  if (!WriteBytes(path, file, 0755)) return "";
  return path;
}

struct ProcessResult {
  std::string out;       // stdout bytes
  std::string err;       // stderr bytes
  int exitCode = -1;     // the exit status when the child exited, else -1
  int termSignal = 0;    // the signal that ended the child, else 0
  bool timedOut = false;
};

inline int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs program with args (argv[0] is the program path) in cwd, with an
// environment of TZ=UTC, LC_ALL=C and PATH only, feeding stdinBytes and then
// end of input. A child still running after timeoutMs is killed and the test
// fails.
inline ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd, const std::string& stdinBytes = "",
                                int timeoutMs = 10000) {
  ProcessResult result;
  signal(SIGPIPE, SIG_IGN);  // a child that ignores its stdin must not end the test

  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env1 = "TZ=UTC", env2 = "LC_ALL=C", env3 = "PATH=/usr/bin:/bin";
  char* envp[] = {env1.data(), env2.data(), env3.data(), nullptr};

  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  int inFd = inPipe[1], outFd = outPipe[0], errFd = errPipe[0];
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (stdinBytes.empty()) {
    close(inFd);
    inFd = -1;
  }

  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (outFd >= 0 || errFd >= 0) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    const int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, stdinBytes.data() + fed, stdinBytes.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == stdinBytes.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (result.timedOut) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << program << " did not end within " << timeoutMs << " ms; killed";
  }
  for (int fd : {inFd, outFd, errFd})
    if (fd >= 0) close(fd);

  int status = 0;
  // The pipes are closed, so the child is ending; do not wait forever anyway.
  for (;;) {
    const pid_t w = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (MonotonicMs() > deadline) {
        kill(pid, SIGKILL);
        result.timedOut = true;
        ADD_FAILURE() << program << " did not exit after closing its output; killed";
        waitpid(pid, &status, 0);
        break;
      }
      usleep(1000);
    }
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  // A sanitizer report from the child is a failure whatever the test expects.
  for (const char* mark : {"runtime error:", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
    if (result.err.find(mark) != std::string::npos)
      ADD_FAILURE() << program << " reported:\n" << result.err;
  return result;
}

// ---- What the console shows ----------------------------------------------
// The console writes UTF-8; lines end in LF. Into a pipe (as these tests
// read it) an entry's line has no bar: "Expanding NAME " and its outcome. On
// a terminal the empty cell 0xB0 is U+2591, the full cell 0xDB U+2588, and
// backspace goes out as it is.

inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
inline std::string EmptyCells(int n) { return Repeat("\u2591", n); }
inline std::string FullCells(int n) { return Repeat("\u2588", n); }
inline std::string Backspaces(int n) { return std::string(static_cast<size_t>(n), '\b'); }

// "Expanding NAME ", as a pipe gets it.
inline std::string ExpandingStart(const std::string& shownName) {
  return "Expanding " + shownName + " ";
}
// On a terminal: the empty bar with the cursor back on its first cell, and
// the bar filled to `cells` in whatever steps, then backed over.
inline std::string EmptyBar() { return EmptyCells(10) + Backspaces(10); }
inline std::string Bar(int cells) { return FullCells(cells) + Backspaces(cells); }
// The line of an entry that expanded and checked well.
inline std::string Finished(const std::string& shownName) {
  return ExpandingStart(shownName) + "Finished. \n";
}
inline std::string CrcMismatch(const std::string& shownName) {
  return ExpandingStart(shownName) + "CRC mismatch, file damaged.\n";
}
inline std::string CouldNotOpen(const std::string& shownPath) {
  return "Could not open " + shownPath + "\n";
}
inline std::string NotSupported(int method) {
  return "compression type " + std::to_string(method) + " not supported.\n";
}
inline std::string BadHeaderWarning() { return "Warning!  Encountered bad archive header!\n"; }
inline std::string Skipped(uint32_t n) { return "Skipped " + std::to_string(n) + " bytes.\n"; }
inline std::string OverwriteQuestion(const std::string& shownPath, const std::string& echoed) {
  return shownPath + " exists.  Overwrite it? [Y/N]:" + echoed + "\n";
}

// ---- Dates ------------------------------------------------------------------

inline uint16_t DosDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
inline uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}
// The moment a DOS date and time stand for in UTC (the children run with
// TZ=UTC, so their local time is UTC).
inline time_t UtcFromDos(uint16_t date, uint16_t time) {
  struct tm tm = {};
  tm.tm_year = (date >> 9) + 80;
  tm.tm_mon = ((date >> 5) & 15) - 1;
  tm.tm_mday = date & 31;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 63;
  tm.tm_sec = (time & 31) * 2;
  return timegm(&tm);
}

inline std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << path;
    return names;
  }
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sfx::e2e
