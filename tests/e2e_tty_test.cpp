// The overwrite question answered through a pseudo-terminal, as a person at a
// terminal would: the program must turn the terminal's echo and line mode off
// while it waits for the key, echo the key itself, and put the mode back when
// it ends, also when it is interrupted.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"
#include "support/process.h"

namespace sfx::e2e {
namespace {

constexpr int DeadlineMs = 10000;

// A child running on the slave side of a pseudo-terminal, in a cooked mode
// (line mode, echo and signals on) with output processing off, so that the
// bytes read from the master are exactly the bytes the program wrote.
class PtyChild {
 public:
  PtyChild(const std::string& program, const std::string& cwd) {
    struct termios mode = CookedMode();
    struct winsize size = {24, 80, 0, 0};
    std::string env1 = "TZ=UTC", env2 = "LC_ALL=C", env3 = "PATH=/usr/bin:/bin";
    char* envp[] = {env1.data(), env2.data(), env3.data(), nullptr};
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_ = forkpty(&master_, nullptr, &mode, &size);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(argv[0], argv, envp);
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    deadline_ = MonotonicMs() + DeadlineMs;
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  static struct termios CookedMode() {
    struct termios mode = {};
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
      tcgetattr(s, &mode);
      close(m);
      close(s);
    }
    mode.c_lflag |= ICANON | ECHO | ISIG;
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    return mode;
  }

  bool ok() const { return pid_ > 0 && master_ >= 0; }
  pid_t pid() const { return pid_; }

  // Reads until the output seen so far ends with `text`; false at the end of
  // output or the deadline.
  bool ReadUntil(const std::string& text) {
    while (!EndsWith(text)) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  // Reads until the slave side is closed by the ending child.
  void ReadToEnd() {
    while (ReadSome()) {
    }
  }
  const std::string& output() const { return output_; }

  // The slave's mode, read through the master (Linux shares one mode between
  // the two sides).
  struct termios Mode() const {
    struct termios mode = {};
    if (tcgetattr(master_, &mode) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    return mode;
  }
  // Waits until the terminal shows echo and line mode off: the program sets
  // the mode just after it has printed the question.
  bool WaitForKeyMode() {
    while (MonotonicMs() < deadline_) {
      const struct termios mode = Mode();
      if ((mode.c_lflag & (ICANON | ECHO)) == 0) return true;
      usleep(1000);
    }
    return false;
  }

  // Sets the terminal's mode, as a shell does when it takes the terminal
  // back from a stopped job.
  void SetMode(const struct termios& mode) {
    if (tcsetattr(master_, TCSANOW, &mode) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  // Waits until the child has stopped.
  bool WaitForStop() {
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The wait status of the ended child; the child is killed at the deadline.
  int Wait() {
    int status = 0;
    for (;;) {
      const pid_t w = waitpid(pid_, &status, WNOHANG);
      if (w == pid_) break;
      if (w < 0 && errno != EINTR) break;
      if (MonotonicMs() > deadline_) {
        ADD_FAILURE() << "the program did not end; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(1000);
    }
    reaped_ = true;
    return status;
  }

 private:
  bool EndsWith(const std::string& text) const {
    return output_.size() >= text.size() &&
           output_.compare(output_.size() - text.size(), text.size(), text) == 0;
  }
  bool ReadSome() {
    for (;;) {
      const int64_t left = deadline_ - MonotonicMs();
      if (left <= 0) {
        ADD_FAILURE() << "no more output before the deadline; seen: " << output_;
        return false;
      }
      pollfd p = {master_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;  // EIO: the slave side is closed
    }
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int64_t deadline_ = 0;
  std::string output_;
};

struct TtySandbox {
  ScratchDir root;
  std::string sfx;
  const std::vector<uint8_t> old = ToBytes("old content at the terminal");

  TtySandbox() {
    builder::ArchiveWriter w;
    w.AddFile("HELLO.TXT", ToBytes("new text"), 2);
    w.AddFile("NEXT.TXT", ToBytes("next"), 2);
    w.AddEndMarker();
    w.AddExtEnd();
    WriteBytes(root / "HELLO.TXT", old);
    sfx = MakeSfxFile(root.path(), "TTY.EXE", w.Bytes());
  }
};

void ExpectCookedMode(const struct termios& mode) {
  EXPECT_NE(mode.c_lflag & ICANON, 0u) << "line mode left off";
  EXPECT_NE(mode.c_lflag & ECHO, 0u) << "echo left off";
  EXPECT_NE(mode.c_lflag & ISIG, 0u) << "signals left off";
}

// On a terminal an entry's line has its bar.
std::string FinishedAtTheTerminal(const std::string& name) {
  return ExpandingStart(name) + EmptyBar() + Bar(10) + "Finished. \n";
}

TEST(E2eTty, AnswerYesAtTheTerminal) {
  TtySandbox box;
  PtyChild child(box.sfx, box.root.path());
  ASSERT_TRUE(child.ok());
  ExpectCookedMode(child.Mode());

  ASSERT_TRUE(child.ReadUntil(" [Y/N]:"));
  EXPECT_EQ(child.output(), "HELLO.TXT exists.  Overwrite it? [Y/N]:");
  ASSERT_TRUE(child.WaitForKeyMode()) << "echo and line mode stay on while the key is awaited";
  // A key that is not an answer is echoed once, by the program alone; the
  // question keeps waiting.
  child.Send("x");
  ASSERT_TRUE(child.ReadUntil("x"));
  child.Send("y");
  child.ReadToEnd();
  const int status = child.Wait();

  EXPECT_EQ(child.output(), OverwriteQuestion("HELLO.TXT", "xy") +
                                FinishedAtTheTerminal("HELLO.TXT") +
                                FinishedAtTheTerminal("NEXT.TXT"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectCookedMode(child.Mode());
  EXPECT_EQ(FileBytes(box.root / "HELLO.TXT"), ToBytes("new text"));
  EXPECT_EQ(FileBytes(box.root / "NEXT.TXT"), ToBytes("next"));
}

TEST(E2eTty, AnswerNoAtTheTerminal) {
  TtySandbox box;
  PtyChild child(box.sfx, box.root.path());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.ReadUntil(" [Y/N]:"));
  ASSERT_TRUE(child.WaitForKeyMode());
  child.Send("N");
  child.ReadToEnd();
  const int status = child.Wait();

  EXPECT_EQ(child.output(),
            OverwriteQuestion("HELLO.TXT", "N") + FinishedAtTheTerminal("NEXT.TXT"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectCookedMode(child.Mode());
  EXPECT_EQ(FileBytes(box.root / "HELLO.TXT"), box.old);
}

TEST(E2eTty, StoppedAndContinuedTheKeyModeIsSetAgain) {
  TtySandbox box;
  PtyChild child(box.sfx, box.root.path());
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child.ReadUntil(" [Y/N]:"));
  ASSERT_TRUE(child.WaitForKeyMode());
  // Stopped as by Ctrl-Z; the shell takes the terminal back in line mode
  // with echo; then the job goes on as after fg.
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  ASSERT_TRUE(child.WaitForStop());
  child.SetMode(PtyChild::CookedMode());
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  ASSERT_TRUE(child.WaitForKeyMode()) << "the key mode was not set again";
  // One key, no line end needed, echoed once by the program alone.
  child.Send("y");
  child.ReadToEnd();
  const int status = child.Wait();
  EXPECT_EQ(child.output(), OverwriteQuestion("HELLO.TXT", "y") +
                                FinishedAtTheTerminal("HELLO.TXT") +
                                FinishedAtTheTerminal("NEXT.TXT"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectCookedMode(child.Mode());
}

TEST(E2eTty, InterruptWhileTheQuestionWaitsRestoresTheMode) {
  struct Case {
    const char* what;
    bool controlC;  // else SIGINT sent to the child directly
  };
  for (const Case& c : {Case{"Ctrl-C typed", true}, Case{"SIGINT sent", false}}) {
    SCOPED_TRACE(c.what);
    TtySandbox box;
    PtyChild child(box.sfx, box.root.path());
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.ReadUntil(" [Y/N]:"));
    ASSERT_TRUE(child.WaitForKeyMode());
    ASSERT_NE(child.Mode().c_lflag & ISIG, 0u) << "Ctrl-C must still interrupt";
    if (c.controlC) {
      child.Send("\x03");
    } else {
      ASSERT_EQ(kill(child.pid(), SIGINT), 0);
    }
    child.ReadToEnd();
    const int status = child.Wait();

    // Ended by the interrupt, not by an answer: nothing more was extracted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(child.output().find("Expanding"), std::string::npos) << child.output();
    ExpectCookedMode(child.Mode());
    EXPECT_EQ(FileBytes(box.root / "HELLO.TXT"), box.old);
    EXPECT_FALSE(PathExists(box.root / "NEXT.TXT"));
  }
}

}  // namespace
}  // namespace sfx::e2e
