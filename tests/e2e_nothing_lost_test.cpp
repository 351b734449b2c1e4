// Nothing is lost, with the extractor as a real process: an entry replaces a
// file only once it is whole and checked. Real signals sent in the middle of
// a large entry, a small tmpfs that fills up, the file-size limit, a
// decompression bomb, closed standard descriptors, and hostile archives (a
// position wrap beyond 2 GiB, 32 MiB of junk to scan). Each case checks the
// exact files left and their bytes.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"
#include "builder/pack.h"
#include "support/process.h"

namespace sfx::e2e {
namespace {

using builder::ArchiveWriter;
using builder::EntryFields;
using Bytes = std::vector<uint8_t>;

const std::string Eol = "\n";

Bytes Text(const std::string& s) { return ToBytes(s); }

Bytes Noise(size_t size, uint32_t seed) {
  Bytes d(size);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

// How the child is started: its folder, arguments, limits, descriptors.
struct Start {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  uint64_t fileSizeLimit = 0;   // RLIMIT_FSIZE in bytes; 0: none
  bool closeStandard = false;   // start with descriptors 0, 1 and 2 closed
};

// A started child whose standard output goes to a file beside the folders
// the test looks at (and whose standard input is /dev/null).
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
};

Child Spawn(const Start& s, const std::string& captureDir) {
  Child c;
  c.outPath = captureDir + "/stdout";
  c.errPath = captureDir + "/stderr";
  std::vector<std::string> store = {s.program};
  store.insert(store.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env1 = "TZ=UTC", env2 = "LC_ALL=C", env3 = "PATH=/usr/bin:/bin";
  char* envp[] = {env1.data(), env2.data(), env3.data(), nullptr};
  c.pid = fork();
  if (c.pid == 0) {
    if (chdir(s.cwd.c_str()) != 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(c.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (s.fileSizeLimit != 0) {
      struct rlimit limit = {s.fileSizeLimit, s.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The test process may ignore signals; the child starts as a shell's
    // child does, with every signal at its default action.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.closeStandard) {
      close(0);
      close(1);
      close(2);
    }
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  return c;
}

struct Ended {
  int exitCode = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
};

// Waits (at most timeoutMs) for the child; a child still running is killed
// and the test fails.
Ended Wait(const Child& c, int timeoutMs = 20000) {
  Ended e;
  int status = 0;
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    const pid_t w = waitpid(c.pid, &status, WNOHANG);
    if (w == c.pid) break;
    if (MonotonicMs() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      ADD_FAILURE() << "the child did not end within " << timeoutMs << " ms; killed";
      break;
    }
    usleep(1000);
  }
  if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.termSignal = WTERMSIG(status);
  Bytes out, err;
  ReadBytes(c.outPath, out);
  ReadBytes(c.errPath, err);
  e.out.assign(out.begin(), out.end());
  e.err.assign(err.begin(), err.end());
  return e;
}

Ended RunToEnd(const Start& s, const std::string& captureDir, int timeoutMs = 20000) {
  return Wait(Spawn(s, captureDir), timeoutMs);
}

bool IsTemporaryName(const std::string& name) {
  return name.size() > 13 && name.rfind(".sfx-", 0) == 0;
}

// The size of the temporary file in dir, or -1 when there is none.
long long TemporaryFileSize(const std::string& dir) {
  for (const std::string& name : ListDir(dir)) {
    if (!IsTemporaryName(name)) continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// Stops the child again and again until its temporary file in dir holds at
// least minSize bytes, and sends sig to it while it is stopped, so that the
// signal meets the entry in the middle of its writing. False when the child
// ended first.
bool SignalMidEntry(pid_t pid, const std::string& dir, long long minSize, int sig) {
  for (;;) {
    if (kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) return false;
    const bool caught = TemporaryFileSize(dir) >= minSize;
    if (caught) kill(pid, sig);
    kill(pid, SIGCONT);
    if (caught) return true;
    usleep(200);
  }
}

// The console of an entry cut short: its "Expanding" line with whatever
// cells were drawn, then nothing but one line end.
void ExpectCutLine(const std::string& out, const std::string& before, const std::string& name) {
  const std::string start = before + ExpandingStart(name);
  ASSERT_EQ(out.substr(0, start.size()), start) << out;
  std::string rest = out.substr(start.size());
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), '\n') << out;
  rest.pop_back();
  const std::string cell = FullCells(1);
  while (rest.size() >= cell.size() && rest.compare(0, cell.size(), cell) == 0)
    rest.erase(0, cell.size());
  EXPECT_EQ(rest, "") << "only cells and the line end after the cut: " << out;
}

// A.TXT (small), BIG.BIN (large, stored, so that it is written in 1 MiB
// steps), C.TXT.
constexpr size_t BigSize = 24u << 20;

Bytes ThreeEntries() {
  ArchiveWriter w;
  EXPECT_EQ(w.AddFile("A.TXT", Text("first, finished before"), 2, 0x5A21, 0x6000), 2);
  EXPECT_EQ(w.AddFile("BIG.BIN", Noise(BigSize, 1), 2, 0x5A21, 0x6000), 2);
  EXPECT_EQ(w.AddFile("C.TXT", Text("never reached"), 2, 0x5A21, 0x6000), 2);
  w.AddEndMarker();
  w.AddExtEnd();
  return w.Bytes();
}

const Bytes& ThreeEntriesArchive() {
  static const Bytes archive = ThreeEntries();
  return archive;
}

// ---- Signals -------------------------------------------------------------

TEST(E2eInterrupt, ASignalInTheMiddleOfAnEntryLeavesNothingOfIt) {
  const Bytes old = Text("the old BIG.BIN, which must survive");
  for (const bool overExisting : {false, true}) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (overExisting ? ", over an existing file" : ""));
      ScratchDir root;
      const std::string run = root / "run";
      mkdir(run.c_str(), 0755);
      const std::string sfx = MakeSfxFile(run, "TEST.EXE", ThreeEntriesArchive());
      if (overExisting) WriteBytes(run + "/BIG.BIN", old);

      const Child c = Spawn({sfx, {"-w"}, run}, root.path());
      // A temporary file of 1 MiB or more is BIG.BIN's, half written.
      ASSERT_TRUE(SignalMidEntry(c.pid, run, 1 << 20, sig)) << "the entry ended before the signal";
      const Ended e = Wait(c);

      EXPECT_EQ(e.termSignal, sig) << "ended by the same signal";
      EXPECT_EQ(e.exitCode, -1);
      ExpectCutLine(e.out, Finished("A.TXT"), "BIG.BIN");
      EXPECT_EQ(e.err, "");
      const std::vector<std::string> left =
          overExisting ? std::vector<std::string>{"A.TXT", "BIG.BIN", "TEST.EXE"}
                       : std::vector<std::string>{"A.TXT", "TEST.EXE"};
      EXPECT_EQ(ListDir(run), left);
      EXPECT_EQ(FileBytes(run + "/A.TXT"), Text("first, finished before"));
      if (overExisting) {
        EXPECT_EQ(FileBytes(run + "/BIG.BIN"), old);
      }
    }
  }
}

TEST(E2eInterrupt, SigkillLeavesOnlyAHiddenTemporaryFileThatNoEntryCanBear) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", ThreeEntriesArchive());
  const Bytes old = Text("old");
  WriteBytes(run + "/BIG.BIN", old);
  const Child c = Spawn({sfx, {"-w"}, run}, root.path());
  ASSERT_TRUE(SignalMidEntry(c.pid, run, 1 << 20, SIGKILL));
  const Ended e = Wait(c);
  EXPECT_EQ(e.termSignal, SIGKILL);
  const std::vector<std::string> left = ListDir(run);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_TRUE(IsTemporaryName(left[0])) << left[0];
  EXPECT_EQ(left[1], "A.TXT");
  EXPECT_EQ(left[2], "BIG.BIN");
  EXPECT_EQ(left[3], "TEST.EXE");
  EXPECT_EQ(FileBytes(run + "/BIG.BIN"), old);
  struct stat st;
  ASSERT_EQ(stat((run + "/" + left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "nobody else could read it";
}

// mksfx writes its output to a temporary file beside it; a signal while it
// writes leaves neither that file nor an output.
TEST(E2eInterrupt, MksfxEndedByASignalLeavesNoTemporaryOutput) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    ScratchDir root;
    const std::string run = root / "run";
    mkdir(run.c_str(), 0755);
    const Bytes input = Noise(BigSize, 3);
    WriteBytes(run + "/BIG.BIN", input);
    const Child c = Spawn({SFX_MKSFX_PATH, {"-q", "-m", "2", "-o", "OUT.EXE", "BIG.BIN"}, run},
                          root.path());
    // Stopped while its temporary file exists, so before the rename.
    bool caught = false;
    for (;;) {
      if (kill(c.pid, SIGSTOP) != 0) break;
      int status = 0;
      if (waitpid(c.pid, &status, WUNTRACED) != c.pid || !WIFSTOPPED(status)) break;
      for (const std::string& name : ListDir(run))
        if (name.rfind(".OUT.EXE.", 0) == 0) caught = true;
      if (caught) kill(c.pid, sig);
      kill(c.pid, SIGCONT);
      if (caught) break;
      usleep(200);
    }
    ASSERT_TRUE(caught) << "mksfx ended before its output was written";
    const Ended e = Wait(c, 60000);
    EXPECT_EQ(e.termSignal, sig);
    EXPECT_EQ(ListDir(run), std::vector<std::string>{"BIG.BIN"});
    EXPECT_EQ(FileBytes(run + "/BIG.BIN"), input);
  }
}

// ---- Full disks and size limits ------------------------------------------

// BIG.BIN's packed bytes say it is small, but they expand to 8 MiB: the
// entry goes on to the limit, as any entry does.
Bytes BombArchive() {
  ArchiveWriter w;
  EXPECT_EQ(w.AddFile("A.TXT", Text("first, finished before"), 2, 0x5A21, 0x6000), 2);
  const Bytes data(8u << 20, 'A');
  Bytes packed;
  EXPECT_TRUE(builder::PackRunLength(data.data(), data.size(), packed));
  EntryFields f = builder::MakeEntryFields(3, "BIG.BIN", data, packed.size(), 0x5A21, 0x6000);
  f.expandedSize = 1000;
  w.AddEntry(f, packed);
  EXPECT_EQ(w.AddFile("C.TXT", Text("never reached"), 2, 0x5A21, 0x6000), 2);
  w.AddEndMarker();
  w.AddExtEnd();
  return w.Bytes();
}

// Runs the archive into outDir, where the disk or the size limit gives out
// during BIG.BIN; checks the message, the status and what is left.
void ExpectFullDiskOutcome(const Bytes& archive, const std::string& outDir, uint64_t sizeLimit,
                           bool overExisting) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", archive);
  const Bytes old = Text("old BIG.BIN");
  if (overExisting) WriteBytes(outDir + "/BIG.BIN", old);

  Start s{sfx, {outDir, "-w"}, run};
  s.fileSizeLimit = sizeLimit;
  const Ended e = RunToEnd(s, root.path());
  EXPECT_EQ(e.termSignal, 0) << "SIGXFSZ must not end the program";
  EXPECT_EQ(e.exitCode, 7);
  const std::string start = Finished("A.TXT") + ExpandingStart("BIG.BIN");
  const std::string tail = "Disk full or write error" + Eol;
  ASSERT_GE(e.out.size(), start.size() + tail.size()) << e.out;
  EXPECT_EQ(e.out.substr(0, start.size()), start);
  EXPECT_EQ(e.out.substr(e.out.size() - tail.size()), tail);
  EXPECT_EQ(e.out.find("C.TXT"), std::string::npos) << "the run stops after the entry";
  std::vector<std::string> left = {"A.TXT"};
  if (overExisting) left.push_back("BIG.BIN");
  EXPECT_EQ(ListDir(outDir), left);
  EXPECT_EQ(FileBytes(outDir + "/A.TXT"), Text("first, finished before"));
  if (overExisting) {
    EXPECT_EQ(FileBytes(outDir + "/BIG.BIN"), old);
  }
  EXPECT_EQ(ListDir(run), std::vector<std::string>{"TEST.EXE"});
}

TEST(E2eFullDisk, TheFileSizeLimitFailsTheEntryAndLeavesTheEarlierOnesWhole) {
  for (const bool bomb : {false, true}) {
    for (const bool overExisting : {false, true}) {
      SCOPED_TRACE(std::string(bomb ? "a decompression bomb" : "a large entry") +
                   (overExisting ? ", over an existing file" : ""));
      ScratchDir out;
      ExpectFullDiskOutcome(bomb ? BombArchive() : ThreeEntriesArchive(), out.path(), 1u << 20,
                            overExisting);
    }
  }
}

TEST(E2eFullDisk, ASmallTmpfsFailsTheEntryAndLeavesTheEarlierOnesWhole) {
  ScratchDir mountPoint;
  if (mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); needs root or CAP_SYS_ADMIN";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  for (const bool bomb : {false, true}) {
    for (const bool overExisting : {false, true}) {
      SCOPED_TRACE(std::string(bomb ? "a decompression bomb" : "a large entry") +
                   (overExisting ? ", over an existing file" : ""));
      const std::string out = mountPoint / "out";
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      ExpectFullDiskOutcome(bomb ? BombArchive() : ThreeEntriesArchive(), out, 0, overExisting);
      ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
    }
  }
}

// ---- Hostile archives --------------------------------------------------------

// Two headers whose packed sizes add up to 4 GiB less the headers: with
// 32-bit positions the first pass came back to the first header for ever.
TEST(E2eHostile, PositionsBeyondTwoGibDoNotWrapRoundToAnEarlierHeader) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  EntryFields first;
  first.method = 5;
  builder::SetName(first, "ONE.DAT");
  first.packedSize = 2147483591u;
  EntryFields second = first;
  builder::SetName(second, "TWO.DAT");
  second.packedSize = 0x7FFFFFFFu;
  const auto h1 = builder::SerializeHeader(first);
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", Bytes(h1.begin(), h1.end()));
  const uint64_t archiveAt = FileBytes(sfx).size() - h1.size();
  const uint64_t secondAt = archiveAt + 29 + first.packedSize;
  const auto h2 = builder::SerializeHeader(second);
  const int fd = open(sfx.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, h2.data(), h2.size(), static_cast<off_t>(secondAt)), 29);
  // Sparse: nothing in between is written. The file is 2,147,543,549 bytes
  // long with the 59,896-byte stub.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(secondAt + 29 + 4)), 0);
  close(fd);
  // The header after the second one lies 4 GiB after the first.
  ASSERT_EQ(secondAt + 29 + second.packedSize, archiveAt + (uint64_t{1} << 32));

  const Ended e = RunToEnd({sfx, {}, run}, root.path(), 20000);
  EXPECT_EQ(e.out, NotSupported(5) + NotSupported(5) + BadHeaderWarning());
  EXPECT_EQ(e.exitCode, 1);  // entries never written
  EXPECT_EQ(ListDir(run), std::vector<std::string>{"TEST.EXE"});
}

// 32 MiB of junk before a header: the recovery scan reads through the file
// layer's read-ahead, so both passes cross it quickly (it took over a minute
// with one system call per byte).
TEST(E2eHostile, ThirtyTwoMibOfJunkAreScannedAndCounted) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  Bytes junk = Noise(32u << 20, 9);
  for (uint8_t& b : junk)
    if (b == 0x1A) b = 0x1B;  // no candidate header at all
  ArchiveWriter w;
  w.AddRaw(junk);
  EXPECT_EQ(w.AddFile("A.TXT", Text("behind the junk"), 2, 0x5A21, 0x6000), 2);
  w.AddEndMarker();
  w.AddComment(1, "about A");
  w.AddExtEnd();
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", w.Bytes());
  const Ended e = RunToEnd({sfx, {}, run}, root.path(), 20000);
  EXPECT_EQ(e.out, BadHeaderWarning() + Skipped(32u << 20) + "about A" + Eol + Finished("A.TXT"));
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(ListDir(run), (std::vector<std::string>{"A.TXT", "TEST.EXE"}));
  EXPECT_EQ(FileBytes(run + "/A.TXT"), Text("behind the junk"));
}

// Started with descriptors 0 to 2 closed, the program must not take its own
// file (or the file it makes) for its input or output: the question finds no
// answer, and no console text lands in a file.
TEST(E2eHostile, ClosedStandardDescriptorsAreNotTakenByFiles) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  ArchiveWriter w;
  EXPECT_EQ(w.AddFile("HELLO.TXT", Text("new hello"), 2, 0x5A21, 0x6000), 2);
  EXPECT_EQ(w.AddFile("NEW.TXT", Text("new file"), 2, 0x5A21, 0x6000), 2);
  w.AddEndMarker();
  w.AddComment(1, "about HELLO");
  w.AddComment(2, "yes, a comment that starts with y");
  w.AddExtEnd();
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", w.Bytes());
  const Bytes before = FileBytes(sfx);
  WriteBytes(run + "/HELLO.TXT", Text("old hello"));

  Start s{sfx, {}, run};
  s.closeStandard = true;
  const Ended e = RunToEnd(s, root.path());
  EXPECT_EQ(e.exitCode, 0);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(ListDir(run), (std::vector<std::string>{"HELLO.TXT", "NEW.TXT", "TEST.EXE"}));
  EXPECT_EQ(FileBytes(run + "/HELLO.TXT"), Text("old hello"));
  EXPECT_EQ(FileBytes(run + "/NEW.TXT"), Text("new file"));
  EXPECT_EQ(FileBytes(sfx), before);
}

// A refused argument is shown in the message as the console shows it: its
// control characters as glyphs, so no escape sequence reaches the terminal.
TEST(E2eHostile, ARefusedArgumentsControlCharactersShowAsGlyphs) {
  ScratchDir root;
  const std::string run = root / "run";
  mkdir(run.c_str(), 0755);
  ArchiveWriter w;
  EXPECT_EQ(w.AddFile("A.TXT", Text("a"), 2, 0x5A21, 0x6000), 2);
  w.AddEndMarker();
  w.AddExtEnd();
  const std::string sfx = MakeSfxFile(run, "TEST.EXE", w.Bytes());
  const Ended e = RunToEnd({sfx, {"-\x1b[2J\x07"}, run}, root.path());
  EXPECT_EQ(e.exitCode, 7);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err.find('\x1b'), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find('\x07'), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("-\u2190[2J\u2022"), std::string::npos) << e.err;
  EXPECT_EQ(ListDir(run), std::vector<std::string>{"TEST.EXE"});
}

}  // namespace
}  // namespace sfx::e2e
