// The POSIX platform: the file layer's safety rules (never writing through a
// link, refusing what is not a plain writable file and the file being read),
// error numbers, file positions, date stamps, the own path, keys from a pipe
// and from a terminal; and the memory arena.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scripted_platform.h"
#include "sys/dos_time.h"
#include "sys/arena.h"
#include "sys/cp437.h"
#include "sys/posix_platform.h"

namespace {

using namespace sfx::sys;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}


class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/sfx-sys-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates name through the platform and writes data into it.
  DosResult CreateWith(const std::string& name, const std::string& data) {
    DosResult r = platform_.CreateFile(Path(name).c_str());
    if (!r.ok) return r;
    DosResult w = platform_.WriteFile(r.value, reinterpret_cast<const uint8_t*>(data.data()),
                                      static_cast<uint16_t>(data.size()));
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.value, data.size());
    DosResult c = platform_.CommitFile(r.value);
    EXPECT_TRUE(c.ok) << c.value;
    return r;
  }

  std::string dir_;
  PosixPlatform platform_{-1, -1};
};

TEST_F(PosixFiles, NewFileGetsMode0666LessUmask) {
  for (mode_t mask : {022, 077}) {
    mode_t old = umask(mask);
    ASSERT_TRUE(CreateWith("new.txt", "hello").ok);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(Path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_EQ(Slurp(Path("new.txt")), "hello");
  }
}

TEST_F(PosixFiles, ExistingFileIsReplacedShorterAndNotWrittenThroughAHardLink) {
  Spit(Path("a.txt"), "old contents, long");
  ASSERT_EQ(link(Path("a.txt").c_str(), Path("b.txt").c_str()), 0);
  ASSERT_TRUE(CreateWith("a.txt", "new").ok);
  EXPECT_EQ(Slurp(Path("a.txt")), "new");
  EXPECT_EQ(Slurp(Path("b.txt")), "old contents, long");
}

TEST_F(PosixFiles, SymbolicLinkIsReplacedNotFollowed) {
  std::filesystem::create_directory(Path("elsewhere"));
  Spit(Path("elsewhere/target"), "keep");
  ASSERT_EQ(symlink(Path("elsewhere/target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);

  for (const char* name : {"link", "dirlink", "dangling"}) {
    ASSERT_TRUE(CreateWith(name, "written").ok) << name;
    struct stat st;
    ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(Slurp(Path(name)), "written");
  }
  EXPECT_EQ(Slurp(Path("elsewhere/target")), "keep");
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("elsewhere")),
                          std::filesystem::directory_iterator()),
            1);
}

// The names in the test folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The bytes go to a new file beside the final name: hidden, longer than any
// entry name, readable by nobody else, while the final name keeps what it
// had; the commit puts the file in place with the usual mode, the abandon
// removes it.
TEST_F(PosixFiles, AFileIsMadeBesideItsNameAndTakesItsPlaceOnlyOnCommit) {
  for (const bool commit : {true, false}) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "abandon") + (existing ? ", existing" : ""));
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directory(dir_);
      if (existing) Spit(Path("f.txt"), "old");
      const mode_t mask = umask(022);
      DosResult h = platform_.CreateFile(Path("f.txt").c_str());
      ASSERT_TRUE(h.ok);
      const uint8_t data[] = "new bytes";
      ASSERT_EQ(platform_.WriteFile(h.value, data, 9).value, 9);
      ASSERT_TRUE(platform_.FlushFile(h.value).ok);

      const std::vector<std::string> during = Names(dir_);
      ASSERT_EQ(during.size(), existing ? 2u : 1u);
      const std::string temp = during[0];
      EXPECT_EQ(temp.rfind(".sfx-", 0), 0u) << temp;
      EXPECT_GT(temp.size(), 13u);
      struct stat st;
      ASSERT_EQ(lstat(Path(temp).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(Slurp(Path(temp)), "new bytes");
      if (existing) {
        EXPECT_EQ(Slurp(Path("f.txt")), "old");
      }

      if (commit) {
        ASSERT_TRUE(platform_.CommitFile(h.value).ok);
        EXPECT_EQ(Names(dir_), std::vector<std::string>{"f.txt"});
        EXPECT_EQ(Slurp(Path("f.txt")), "new bytes");
        ASSERT_EQ(stat(Path("f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
      } else {
        platform_.AbandonFile(h.value);
        EXPECT_EQ(Names(dir_), existing ? std::vector<std::string>{"f.txt"}
                                        : std::vector<std::string>{});
        if (existing) {
          EXPECT_EQ(Slurp(Path("f.txt")), "old");
        }
      }
      umask(mask);
      // The handle is no longer the platform's file: nothing more happens.
      platform_.AbandonFile(h.value);
      EXPECT_FALSE(platform_.CommitFile(h.value).ok);
      EXPECT_EQ(Names(dir_).size(), commit || existing ? 1u : 0u);
    }
  }
}

TEST_F(PosixFiles, AFailedRenameRemovesTheNewFileAndLeavesTheName) {
  DosResult h = platform_.CreateFile(Path("f.txt").c_str());
  ASSERT_TRUE(h.ok);
  ASSERT_EQ(platform_.WriteFile(h.value, reinterpret_cast<const uint8_t*>("abc"), 3).value, 3);
  // A folder that is not empty takes the name meanwhile: no file can
  // replace it.
  std::filesystem::create_directory(Path("f.txt"));
  Spit(Path("f.txt/inside"), "kept");
  DosResult c = platform_.CommitFile(h.value);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, DosAccessDenied);  // EISDIR
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(Slurp(Path("f.txt/inside")), "kept");
}

TEST_F(PosixFiles, CreatingInAFolderThatCannotBeWrittenFailsBeforeAnythingIsMade) {
  std::filesystem::create_directory(Path("ro"));
  Spit(Path("ro/f.txt"), "old");
  chmod(Path("ro").c_str(), 0555);
  if (access(Path("ro").c_str(), W_OK) == 0) {
    chmod(Path("ro").c_str(), 0755);
    GTEST_SKIP() << "running with the right to write anywhere";
  }
  DosResult h = platform_.CreateFile(Path("ro/f.txt").c_str());
  chmod(Path("ro").c_str(), 0755);
  EXPECT_FALSE(h.ok);
  EXPECT_EQ(h.value, DosAccessDenied);
  EXPECT_EQ(Names(Path("ro")), std::vector<std::string>{"f.txt"});
}

TEST_F(PosixFiles, RefusesWhatIsNotAPlainWritableFile) {
  // Read-only files (no write bit at all), also when running as root.
  for (mode_t mode : {0444, 0400, 0555, 0000}) {
    Spit(Path("ro"), "precious");
    ASSERT_EQ(chmod(Path("ro").c_str(), mode), 0);
    DosResult r = platform_.CreateFile(Path("ro").c_str());
    EXPECT_FALSE(r.ok) << std::oct << mode;
    EXPECT_EQ(r.value, DosAccessDenied);
    chmod(Path("ro").c_str(), 0600);
    EXPECT_EQ(Slurp(Path("ro")), "precious");
    unlink(Path("ro").c_str());
  }
  // One write bit is enough to count as writable.
  Spit(Path("w"), "x");
  chmod(Path("w").c_str(), 0464);
  EXPECT_TRUE(CreateWith("w", "y").ok);

  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0666), 0);
  std::filesystem::create_directory(Path("dir"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, Path("sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (const char* name : {"fifo", "dir", "sock"}) {
    DosResult r = platform_.CreateFile(Path(name).c_str());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, DosAccessDenied) << name;
  }
  close(sock);
  struct stat st;
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(Path("dir")));
}

TEST_F(PosixFiles, RefusesTheFileItIsReading) {
  Spit(Path("self.exe"), "the archive");
  ASSERT_EQ(link(Path("self.exe").c_str(), Path("alias.exe").c_str()), 0);
  DosResult h = platform_.OpenForReading(Path("self.exe").c_str());
  ASSERT_TRUE(h.ok);
  DosResult h2 = platform_.OpenForReading(Path("self.exe").c_str());
  ASSERT_TRUE(h2.ok);
  for (const char* name : {"self.exe", "alias.exe"}) {
    DosResult r = platform_.CreateFile(Path(name).c_str());
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, DosAccessDenied) << name;
  }
  EXPECT_EQ(Slurp(Path("self.exe")), "the archive");
  // Still refused while one of the two handles stays open.
  platform_.CloseFile(h.value);
  EXPECT_FALSE(platform_.CreateFile(Path("self.exe").c_str()).ok);
  platform_.CloseFile(h2.value);
  EXPECT_TRUE(CreateWith("self.exe", "new").ok);
  EXPECT_EQ(Slurp(Path("alias.exe")), "the archive");
}

TEST_F(PosixFiles, FindFirstSeesEveryNonDirectoryEntry) {
  Spit(Path("file"), "");
  std::filesystem::create_directory(Path("dir"));
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0666), 0);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"file", true},    {"dangling", true}, {"dirlink", true},
               {"fifo", true},    {"dir", false},     {"missing", false},
               {"file/x", false}};
  for (const auto& c : cases)
    EXPECT_EQ(platform_.FindFirst(Path(c.name).c_str()), c.found) << c.name;
}

TEST_F(PosixFiles, ErrorNumbersOfOpenAndCreate) {
  Spit(Path("file"), "");
  const std::string overlong = dir_ + "/" + std::string(5000, 'a');
  // 1500 characters that take three bytes each in host form.
  const std::string wide = dir_ + "/" + std::string(1500, '\xB0');
  struct Case {
    std::string path;
    uint16_t open, create;
  } cases[] = {
      {Path("missing"), DosFileNotFound, 0},
      {Path("nodir/x"), DosFileNotFound, DosFileNotFound},
      {Path("file/x"), DosPathNotFound, DosPathNotFound},
      {overlong, DosPathNotFound, DosPathNotFound},
      {wide, DosPathNotFound, DosPathNotFound},
  };
  for (const auto& c : cases) {
    DosResult o = platform_.OpenForReading(c.path.c_str());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, c.open) << c.path.substr(0, 60);
    if (c.create == 0) continue;
    DosResult r = platform_.CreateFile(c.path.c_str());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.create) << c.path.substr(0, 60);
  }
}

TEST(PosixErrors, DosErrorFromErrno) {
  struct Case {
    int err;
    uint16_t read, write;
  } cases[] = {
      {ENOENT, 2, 2},     {ENOTDIR, 3, 3},    {ENAMETOOLONG, 3, 3}, {EMFILE, 4, 4},
      {ENFILE, 4, 4},
      {EACCES, 5, 5},     {EPERM, 5, 5},      {EROFS, 5, 5},       {EISDIR, 5, 5},
      {EIO, 100, 31},     {ENOSPC, 31, 101},  {EDQUOT, 31, 101},   {EFBIG, 31, 101},
      {EBADF, 31, 31},    {EINVAL, 31, 31},   {ELOOP, 31, 31},     {EEXIST, 31, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosixPlatform::DosErrorFromErrno(c.err, false), c.read) << strerror(c.err);
    EXPECT_EQ(PosixPlatform::DosErrorFromErrno(c.err, true), c.write) << strerror(c.err);
  }
}

TEST_F(PosixFiles, ReadFileFillsAcrossShortReadsAndStopsAtTheEnd) {
  // A packet socket gives one message per read(), so two messages need two.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  ASSERT_EQ(write(sv[1], "abc", 3), 3);
  ASSERT_EQ(write(sv[1], "defg", 4), 4);
  shutdown(sv[1], SHUT_WR);
  uint8_t buffer[16] = {};
  DosResult r = platform_.ReadFile(static_cast<uint16_t>(sv[0]), buffer, 5);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "abcde");
  close(sv[0]);
  close(sv[1]);

  Spit(Path("f"), "0123456789");
  DosResult h = platform_.OpenForReading(Path("f").c_str());
  ASSERT_TRUE(h.ok);
  r = platform_.ReadFile(h.value, buffer, 16);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 10);
  r = platform_.ReadFile(h.value, buffer, 16);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 0);
}

TEST_F(PosixFiles, ReadAndWriteErrors) {
  uint8_t buffer[8] = {};
  int full = open("/dev/full", O_WRONLY);
  if (full >= 0) {
    DosResult w = platform_.WriteFile(static_cast<uint16_t>(full), buffer, 8);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.value, DosWriteError);
    close(full);
  }
  std::filesystem::create_directory(Path("dir"));
  int d = open(Path("dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  DosResult r = platform_.ReadFile(static_cast<uint16_t>(d), buffer, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, DosAccessDenied);  // EISDIR
  close(d);
  r = platform_.ReadFile(0xFFFE, buffer, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, DosGeneralFailure);
}

TEST_F(PosixFiles, FilePointerIsPerHandleAnd64BitWithoutWrap) {
  Spit(Path("f"), "0123456789");
  const std::string dos = Path("f");
  DosResult a = platform_.OpenForReading(dos.c_str());
  DosResult b = platform_.OpenForReading(dos.c_str());
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 0, 6), 6u);
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 1, 2), 8u);
  uint8_t c[2];
  ASSERT_EQ(platform_.ReadFile(a.value, c, 2).value, 2);
  EXPECT_EQ(c[0], '8');
  ASSERT_EQ(platform_.ReadFile(b.value, c, 1).value, 1);
  EXPECT_EQ(c[0], '0');
  EXPECT_EQ(platform_.MoveFilePointer(b.value, 1, 0), 1u);  // TellPosition

  // Past 4 GiB the position goes on in 64 bits, and so does the result: a
  // sum of sizes never wraps round to an earlier place.
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 0, 0xFFFFFFF0u), 0xFFFFFFF0u);
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 1, 0x20), 0x100000010u);
  EXPECT_EQ(lseek(a.value, 0, SEEK_CUR), static_cast<off_t>(0x100000010LL));
  EXPECT_EQ(platform_.ReadFile(a.value, c, 2).value, 0);  // beyond the end
  // A move the system refuses leaves the position where it was.
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 0, ~uint64_t{0}), 0x100000010u);
  EXPECT_EQ(platform_.MoveFilePointer(a.value, 0, 3), 3u);
  ASSERT_EQ(platform_.ReadFile(a.value, c, 1).value, 1);
  EXPECT_EQ(c[0], '3');
}

// The read-ahead serves small reads from its block and large ones straight
// from the file; whatever the mix of reads and moves (inside the block,
// behind it, beyond the end, from the current position), every read gives
// the bytes and every move the position that the file itself would.
TEST_F(PosixFiles, ReadAheadKeepsBytesAndPositionsAsTheFileHasThem) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 8));
  Spit(Path("f"), data);
  DosResult h = platform_.OpenForReading(Path("f").c_str());
  ASSERT_TRUE(h.ok);
  uint64_t model = 0;
  uint32_t x = 12345;
  std::vector<uint8_t> buffer(70000);
  for (int step = 0; step < 5000; ++step) {
    x = x * 1103515245u + 12345u;
    const uint32_t r = x >> 8;
    switch (r % 6) {
      case 0:
      case 1:
      case 2: {  // small reads, as headers and scans make them
        const uint16_t n = static_cast<uint16_t>(r % 3 == 0 ? 1 : (r >> 4) % 40 + 1);
        DosResult got = platform_.ReadFile(h.value, buffer.data(), n);
        ASSERT_TRUE(got.ok);
        const size_t want = model >= data.size() ? 0 : std::min<size_t>(n, data.size() - model);
        ASSERT_EQ(got.value, want) << step;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), want),
                  data.substr(std::min<size_t>(model, data.size()), want))
            << step;
        model += want;
        break;
      }
      case 3: {  // a large read, as the expansion loop makes it
        const uint16_t n = static_cast<uint16_t>(4097 + (r >> 3) % 61000);
        DosResult got = platform_.ReadFile(h.value, buffer.data(), n);
        ASSERT_TRUE(got.ok);
        const size_t want = model >= data.size() ? 0 : std::min<size_t>(n, data.size() - model);
        ASSERT_EQ(got.value, want) << step;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), want),
                  data.substr(std::min<size_t>(model, data.size()), want))
            << step;
        model += want;
        break;
      }
      case 4: {  // back a little (the scan's return behind a candidate), or anywhere
        const uint64_t to = r % 2 ? (model > 30 ? model - (r >> 5) % 30 : 0)
                                  : (r >> 2) % (data.size() + 100);
        ASSERT_EQ(platform_.MoveFilePointer(h.value, 0, to), to) << step;
        model = to;
        break;
      }
      default: {  // forward from the current position
        const uint64_t by = (r >> 3) % 5000;
        ASSERT_EQ(platform_.MoveFilePointer(h.value, 1, by), model + by) << step;
        model += by;
        break;
      }
    }
    ASSERT_EQ(platform_.MoveFilePointer(h.value, 1, 0), model) << step;
  }
  platform_.CloseFile(h.value);
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

TEST_F(PosixFiles, SetFileDateTimeStampsLocalTime) {
  struct Case {
    const char* tz;
    int y, mo, d, h, mi, s;  // local time as stored
    time_t utc;
  } cases[] = {
      {"EST5", 2001, 2, 3, 4, 5, 6, Utc(2001, 2, 3, 9, 5, 6)},
      {"EST5EDT,M3.2.0,M11.1.0", 2020, 7, 1, 12, 0, 0, Utc(2020, 7, 1, 16, 0, 0)},
      {"UTC0", 1980, 1, 1, 0, 0, 0, Utc(1980, 1, 1, 0, 0, 0)},
      {"JST-9", 2107, 12, 31, 23, 59, 58, Utc(2107, 12, 31, 14, 59, 58)},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    DosResult h = platform_.CreateFile(Path("stamped").c_str());
    ASSERT_TRUE(h.ok);
    uint16_t date = static_cast<uint16_t>(((c.y - 1980) << 9) | (c.mo << 5) | c.d);
    uint16_t time = static_cast<uint16_t>((c.h << 11) | (c.mi << 5) | (c.s / 2));
    platform_.SetFileDateTime(h.value, date, time);
    ASSERT_TRUE(platform_.CommitFile(h.value).ok);
    struct stat st;
    ASSERT_EQ(stat(Path("stamped").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.utc) << c.tz;
    EXPECT_EQ(st.st_atime, c.utc) << c.tz;
  }
}

TEST(PosixOwnPath, IsTheRunningProgram) {
  PosixPlatform platform(-1, -1);
  char own[4096];
  ASSERT_TRUE(platform.GetOwnPath(own, sizeof own));
  struct stat a, b;
  ASSERT_EQ(stat(own, &a), 0);
  ASSERT_EQ(stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_dev, b.st_dev);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // No room for any form of the path.
  EXPECT_FALSE(platform.GetOwnPath(own, 4));
}

TEST(PosixKeys, FromAPipeOneByteAtATimeThenEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ab\xFF", 3), 3);
  close(fds[1]);
  PosixPlatform platform(-1, fds[0]);
  EXPECT_EQ(platform.ReadKey(), 'a');
  EXPECT_EQ(platform.ReadKey(), 'b');
  EXPECT_EQ(platform.ReadKey(), 0xFF);  // a byte, not the end
  EXPECT_EQ(platform.ReadKey(), -1);
  EXPECT_EQ(platform.ReadKey(), -1);
  close(fds[0]);
  PosixPlatform closed(-1, 1000);  // not an open descriptor: an error
  EXPECT_EQ(closed.ReadKey(), -1);
}

// Waits (boundedly) until the child has put the terminal into key mode.
bool WaitForKeyMode(int master) {
  for (int i = 0; i < 5000; ++i) {
    struct termios t;
    if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ECHO) && !(t.c_lflag & ICANON)) return true;
    usleep(1000);
  }
  return false;
}

bool CanonicalWithEcho(int master) {
  struct termios t;
  return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
}

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;  // EIO once the child side is closed
  }
  return out;
}

TEST(PosixKeys, TerminalReadsOneKeyWithoutEchoAndRestoresTheMode) {
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct termios before, after;
    tcgetattr(0, &before);
    PosixPlatform platform(1, 0);
    int key = platform.ReadKey();
    tcgetattr(0, &after);
    bool restored = before.c_lflag == after.c_lflag && before.c_cc[VMIN] == after.c_cc[VMIN] &&
                    before.c_cc[VTIME] == after.c_cc[VTIME];
    dprintf(1, "K%d R%d\n", key, restored ? 1 : 0);
    _exit(0);
  }
  ASSERT_TRUE(WaitForKeyMode(master));
  ASSERT_EQ(write(master, "k", 1), 1);  // one key, no line end
  std::string out = ReadAll(master);
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  EXPECT_NE(out.find("K107 R1"), std::string::npos) << out;
  EXPECT_EQ(out.find('k'), std::string::npos) << "the terminal echoed the key: " << out;
}

TEST(PosixKeys, TerminalModeIsRestoredWhenInterrupted) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      PosixPlatform platform(1, 0);
      platform.ReadKey();
      _exit(3);
    }
    ASSERT_TRUE(WaitForKeyMode(master)) << sig;
    kill(pid, sig);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << sig;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_TRUE(CanonicalWithEcho(master)) << "mode not restored after signal " << sig;
    close(master);
  }
}

// The file being made is written in large pieces; nothing is lost to that.
// Sizes below one buffer, and sizes that make the writer thread take buffers
// while the next ones fill.
TEST_F(PosixFiles, HeldBackWritesReachTheFileByFlushStampOrCommit) {
  for (const size_t size : {size_t{3} * 65024 + 17, size_t{53} * 65024 + 17}) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9) + (i >> 17));
  for (int ending = 0; ending < 3; ++ending) {
    const std::string name = Path("held");
    DosResult h = platform_.CreateFile(name.c_str());
    ASSERT_TRUE(h.ok);
    for (size_t at = 0; at < data.size(); at += 65024) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(65024, data.size() - at));
      DosResult w = platform_.WriteFile(h.value, data.data() + at, n);
      ASSERT_TRUE(w.ok);
      ASSERT_EQ(w.value, n);
    }
    if (ending == 0) {
      EXPECT_TRUE(platform_.FlushFile(h.value).ok);
    } else if (ending == 1) {
      platform_.SetFileDateTime(h.value, 0x5A21, 0x6000);
    }
    ASSERT_TRUE(platform_.CommitFile(h.value).ok);
    const std::string got = Slurp(Path("held"));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data) << ending;
    if (ending == 1) {
      struct stat st;
      ASSERT_EQ(stat(Path("held").c_str(), &st), 0);
      time_t stamped;
      ASSERT_TRUE(UnixFromDosDateTime(0x5A21, 0x6000, stamped));
      EXPECT_EQ(st.st_mtime, stamped);  // no held-back write came after the stamp
    }
  }
  }
}

TEST_F(PosixFiles, AFailureOfHeldBackWritesIsReportedByFlush) {
  // A file size limit stands in for a full disk: the bytes held back cannot
  // all be written, and FlushFile says so.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    PosixPlatform p(-1, -1);
    DosResult h = p.CreateFile(Path("full").c_str());
    if (!h.ok) _exit(10);
    std::vector<uint8_t> chunk(65024, 7);
    for (int i = 0; i < 3; ++i) {
      if (!p.WriteFile(h.value, chunk.data(), 65024).ok) _exit(11);
    }
    DosResult f = p.FlushFile(h.value);
    _exit(!f.ok && f.value == DosWriteError ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PosixFiles, AFailureOfTheWriterThreadIsReportedOnceAndNothingIsWrittenOutOfOrder) {
  // The limit falls inside the second buffer the writer thread takes: a
  // later WriteFile or FlushFile must report it, and what reached the file is
  // the data's beginning. The same with the chunks put in place through
  // WriteWindow wherever it offers room, as the expansion loop does.
  constexpr size_t Limit = 2 * 1048576 + 300000;
  for (const bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "windows" : "copies");
    const std::string path = Path(windows ? "writerw" : "writer");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {Limit, Limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      PosixPlatform p(-1, -1);
      DosResult h = p.CreateFile(path.c_str());
      if (!h.ok) _exit(10);
      std::vector<uint8_t> chunk(65024);
      int failures = 0;
      uint16_t error = 0;
      for (size_t at = 0; at < 6 * 1048576; at += chunk.size()) {
        const auto n = static_cast<uint16_t>(chunk.size());
        uint8_t* place = windows ? p.WriteWindow(h.value, n) : nullptr;
        if (place == nullptr) place = chunk.data();
        for (size_t i = 0; i < n; ++i)
          place[i] = static_cast<uint8_t>((at + i) * 7 + ((at + i) >> 11));
        DosResult w = p.WriteFile(h.value, place, n);
        if (!w.ok) {
          ++failures;
          error = w.value;
          break;  // as the expansion loop does
        }
      }
      DosResult f = p.FlushFile(h.value);
      if (!f.ok) {
        ++failures;
        error = f.value;
      }
      // Put in place all the same, to see what reached the file.
      if (!p.CommitFile(h.value).ok) _exit(30);
      _exit(failures == 1 && error == DosWriteError ? 0 : 20 + failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string got = Slurp(path);
    EXPECT_EQ(got.size(), Limit);
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
      wrong += static_cast<uint8_t>(got[i]) != static_cast<uint8_t>(i * 7 + (i >> 11));
    EXPECT_EQ(wrong, 0u);
  }
}

// Bytes put in place through WriteWindow and bytes copied in by WriteFile
// reach the file in the order they were written, across the buffers the
// writer thread takes; a place is offered only for the file being made and
// only where the bytes fit.
TEST_F(PosixFiles, WritesPutInPlaceAndCopiedOnesKeepTheirOrder) {
  std::vector<uint8_t> data(size_t{53} * 65024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 9) + (i >> 17));
  const std::string name = Path("window");
  DosResult h = platform_.CreateFile(name.c_str());
  ASSERT_TRUE(h.ok);
  Spit(Path("other"), "another file");
  DosResult other = platform_.OpenForReading(Path("other").c_str());
  ASSERT_TRUE(other.ok);
  size_t placed = 0, copied = 0;
  for (size_t at = 0, k = 0; at < data.size(); ++k) {
    // Pieces of two sizes, every third one copied even where a place is
    // offered.
    const size_t want = k % 2 == 0 ? 65024 : 4096;
    const auto n = static_cast<uint16_t>(std::min(want, data.size() - at));
    EXPECT_EQ(platform_.WriteWindow(other.value, n), nullptr);
    uint8_t* place = k % 3 == 2 ? nullptr : platform_.WriteWindow(h.value, n);
    DosResult w;
    if (place != nullptr) {
      std::memcpy(place, data.data() + at, n);
      w = platform_.WriteFile(h.value, place, n);
      ++placed;
    } else {
      w = platform_.WriteFile(h.value, data.data() + at, n);
      ++copied;
    }
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.value, n);
    at += n;
  }
  EXPECT_TRUE(platform_.FlushFile(h.value).ok);
  ASSERT_TRUE(platform_.CommitFile(h.value).ok);
  platform_.CloseFile(other.value);
  EXPECT_GT(placed, 40u);
  EXPECT_GT(copied, 20u);
  const std::string got = Slurp(Path("window"));
  EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end()) == data);
}

// The test platform's planted faults, since other tests rely on them.
TEST_F(PosixFiles, ScriptedPlatformPlantsItsFaults) {
  sfx::testing::ScriptedPlatform p;
  p.failReadAt = 2;
  p.failReadError = 0x164;
  p.writeLimit = 5;
  p.shortWrite = true;
  p.failCreateAt = 2;
  p.createError = 15;
  p.ownPath = Path("own.exe");
  const std::string name = Path("out");
  DosResult h = p.CreateFile(name.c_str());
  ASSERT_TRUE(h.ok);
  const uint8_t data[] = "abcdefgh";
  EXPECT_EQ(p.WriteFile(h.value, data, 3).value, 3);
  DosResult w = p.WriteFile(h.value, data + 3, 4);
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.value, 2);  // short: only up to 5 bytes in total
  EXPECT_EQ(p.WriteFile(h.value, data, 1).value, 0);
  ASSERT_TRUE(p.CommitFile(h.value).ok);
  EXPECT_EQ(Slurp(Path("out")), "abcde");
  DosResult c = p.CreateFile(name.c_str());
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.value, 15);

  DosResult r = p.OpenForReading(name.c_str());
  ASSERT_TRUE(r.ok);
  uint8_t buffer[8];
  EXPECT_EQ(p.ReadFile(r.value, buffer, 2).value, 2);
  DosResult bad = p.ReadFile(r.value, buffer, 2);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, 0x164);
  EXPECT_EQ(p.ReadFile(r.value, buffer, 8).value, 3);  // only the 2nd read fails
  p.CloseFile(r.value);
  EXPECT_EQ(p.reads, 3u);
  EXPECT_EQ(p.writes, 3u);
  EXPECT_EQ(p.creates, 2u);

  char own[256];
  ASSERT_TRUE(p.GetOwnPath(own, sizeof own));
  EXPECT_EQ(std::string(own), Path("own.exe"));
  p.ownPathMissing = true;
  EXPECT_FALSE(p.GetOwnPath(own, sizeof own));

  // A write limit of 0 fails the first write; a failed commit leaves the old
  // file and no new one; a failed stamp leaves the time of writing.
  sfx::testing::ScriptedPlatform e;
  e.writeLimit = 0;
  e.failCommitAt = 1;
  e.commitError = 5;
  e.failStampAt = 1;
  Spit(Path("e"), "old e");
  DosResult f = e.CreateFile(Path("e").c_str());
  ASSERT_TRUE(f.ok);
  DosResult fw = e.WriteFile(f.value, data, 1);
  EXPECT_FALSE(fw.ok);
  EXPECT_EQ(fw.value, DosWriteError);
  e.SetFileDateTime(f.value, 0x5A21, 0x6000);
  DosResult fc = e.CommitFile(f.value);
  EXPECT_FALSE(fc.ok);
  EXPECT_EQ(fc.value, 5);
  EXPECT_EQ(Slurp(Path("e")), "old e");
  e.writeLimit = sfx::testing::ScriptedPlatform::Never;
  f = e.CreateFile(Path("e").c_str());
  ASSERT_TRUE(f.ok);
  EXPECT_EQ(e.WriteFile(f.value, data, 4).value, 4);
  const time_t before = time(nullptr);
  e.SetFileDateTime(f.value, 0x5A21, 0x6000);
  ASSERT_TRUE(e.CommitFile(f.value).ok);
  EXPECT_EQ(Slurp(Path("e")), "abcd");
  struct stat st;
  ASSERT_EQ(stat(Path("e").c_str(), &st), 0);
  time_t stamped;
  ASSERT_TRUE(UnixFromDosDateTime(0x5A21, 0x6000, stamped));
  EXPECT_EQ(st.st_mtime, stamped);  // the second stamp took
  EXPECT_GE(before, stamped);
  f = e.CreateFile(Path("e").c_str());
  ASSERT_TRUE(f.ok);
  e.AbandonFile(f.value);
  EXPECT_EQ(Slurp(Path("e")), "abcd");
  EXPECT_EQ(e.stamps, 2u);
  EXPECT_EQ(e.commits, 2u);
  EXPECT_EQ(e.abandons, 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            2);  // e and out: no temporary file left
}

TEST(ArenaTest, HandsOutAlignedZeroedParagraphsUntilFull) {
  Arena arena(100);
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  uint16_t largest = 0;
  ASSERT_TRUE(arena.Allocate(40, a, largest));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  for (int i = 0; i < 40 * 16; ++i) ASSERT_EQ(a[i], 0);
  std::memset(a, 0xAA, 40 * 16);

  EXPECT_FALSE(arena.Allocate(61, b, largest));
  EXPECT_EQ(largest, 60);
  ASSERT_TRUE(arena.Allocate(60, b, largest));
  EXPECT_EQ(b, a + 40 * 16);  // right behind, no overlap
  for (int i = 0; i < 60 * 16; ++i) ASSERT_EQ(b[i], 0);
  std::memset(b, 0x55, 60 * 16);
  EXPECT_EQ(a[40 * 16 - 1], 0xAA);

  EXPECT_FALSE(arena.Allocate(1, b, largest));
  EXPECT_EQ(largest, 0);
}

TEST(ArenaTest, SizeQueryOfTheDefaultArena) {
  Arena arena;
  uint8_t* block = nullptr;
  uint16_t largest = 0;
  EXPECT_FALSE(arena.Allocate(0xFFFF, block, largest));
  EXPECT_EQ(largest, Arena::DefaultParagraphs);
  ASSERT_TRUE(arena.Allocate(largest, block, largest));
  block[0] = 1;
  block[Arena::DefaultParagraphs * 16 - 1] = 1;
}

}  // namespace
