#include "sys/interrupts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace sfx::sys {

namespace {

// Each piece of state is written with its flag down and published by raising
// the flag, so the handler never sees half of it.
volatile sig_atomic_t fileArmed = 0;
char fileToRemove[PATH_MAX];

volatile sig_atomic_t terminalArmed = 0;
int terminalFd = -1;
struct termios terminalMode;

volatile sig_atomic_t consoleFd = -1;
volatile sig_atomic_t lineOpen = 0;

bool installed = false;

// Installed with SA_RESETHAND: the action is back at its default while this
// runs, so the signal raised again ends the process as if it had never been
// caught, as soon as this returns and the signal is let through again (every
// signal is held back while this runs, so no second clean-up interrupts it).
void EndByInterrupt(int sig) {
  if (fileArmed) unlink(fileToRemove);
  if (terminalArmed) tcsetattr(terminalFd, TCSANOW, &terminalMode);
  if (lineOpen && consoleFd >= 0) {
    const ssize_t ignored = write(consoleFd, "\n", 1);
    (void)ignored;
  }
  raise(sig);
}

void Handle(int sig) {
  struct sigaction previous;
  if (sigaction(sig, nullptr, &previous) != 0) return;
  if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) return;
  struct sigaction action = {};
  action.sa_handler = EndByInterrupt;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

}  // namespace

void InstallInterruptHandlers() {
  if (installed) return;
  installed = true;
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Every signal whose default action ends the process, but SIGKILL and the
  // two just ignored. SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the stop
  // signals do not end it.
  constexpr int Ending[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                            SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT,
                            SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
  for (const int sig : Ending) Handle(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) Handle(sig);
}

void RemoveOnInterrupt(const char* hostPath) {
  fileArmed = 0;
  if (hostPath == nullptr) return;
  const size_t n = std::strlen(hostPath);
  if (n >= sizeof fileToRemove) return;
  std::memcpy(fileToRemove, hostPath, n + 1);
  fileArmed = 1;
}

void RestoreOnInterrupt(int fd, const struct termios* mode) {
  terminalArmed = 0;
  if (mode == nullptr) return;
  terminalFd = fd;
  terminalMode = *mode;
  terminalArmed = 1;
}

void NoteConsoleOutput(int fd, uint8_t lastByte) {
  consoleFd = fd;
  lineOpen = lastByte != '\n';
}

bool OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (lseek(fd, 0, SEEK_CUR) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is fd, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace sfx::sys
