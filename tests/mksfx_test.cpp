// The mksfx command, run as a user runs it, in a fresh directory each time.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"

namespace sfx::builder {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads a little-endian value; the caller makes sure that four bytes are there. The top byte is
// widened to unsigned before the shift, since 0x80 or more shifted by 24 does not fit an int.
uint32_t U32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A fresh directory under /tmp that lives as long as the object. Its helpers take names relative
// to it, so a test can pass the same names to mksfx, which runs inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mksfx_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    // A failed removal is ignored on purpose of the result: cleaning up does not decide whether a
    // test passes.
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const Bytes& bytes) const {
    std::string error;
    ASSERT_TRUE(WriteFileWhole(*this / name, bytes, false, error)) << error;
  }
  // A read error is not reported here. It shows up when the caller compares the bytes or checks
  // their size.
  Bytes Read(const std::string& name) const {
    Bytes out;
    std::string error;
    ReadWholeFile(*this / name, out, error);
    return out;
  }
  // Every name in the tree, relative, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    ListInto(path_, "", names);
    // readdir gives names in no fixed order, so they are sorted before tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Adds a directory's own name first and then what is in it, so "sub" holding A.TXT gives "sub"
  // and "sub/A.TXT". DT_DIR describes the directory entry itself, so a symbolic link to a
  // directory is listed but not entered.
  static void ListInto(const std::string& dir, const std::string& prefix,
                       std::vector<std::string>& names) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
      // Following these two would send the recursion round in circles.
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      names.push_back(prefix + e->d_name);
      if (e->d_type == DT_DIR) ListInto(dir + "/" + e->d_name, prefix + e->d_name + "/", names);
    }
    closedir(d);
  }
  std::string path_;
};

// The status is the exit code, or 128 plus the signal number if the process was killed, so a crash
// cannot pass for success.
struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs mksfx in dir with TZ=UTC0, stdin from /dev/null.
RunResult RunMksfx(const TempDir& dir, const std::vector<std::string>& args) {
  // The captured output goes to a directory of its own. In dir it would turn up in List(), which
  // tests use to show that no stray file was left.
  TempDir capture;
  const std::string outPath = capture / "stdout", errPath = capture / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit on each failure, so it does not run the parent's destructors,
    // which would delete the directories still in use. The codes 120, 121 and 122 tell a failed
    // chdir, open or exec apart.
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // DOS dates hold local time, so a fixed zone makes the expected date fields the same on each
    // machine.
    setenv("TZ", "UTC0", 1);
    // The pointers borrow the strings in args, which stay alive until execv replaces the process.
    // execv needs the closing null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SFX_MKSFX_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SFX_MKSFX_PATH, argv.data());
    _exit(122);
  }
  RunResult r;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // Read after waitpid, when the child has finished writing.
  const Bytes o = capture.Read("stdout"), e = capture.Read("stderr");
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

constexpr size_t StubSize = 300;
constexpr size_t TagAt = 100;

// Builds a stub of 300 filler bytes that repeat every 23, so that a shifted copy is noticed. The
// 16-byte tag goes to offset 100, and the four bytes behind it are set to 0xFF to stand for an
// offset not yet filled in. Passing 0 or 2 tags gives the stubs that mksfx must refuse.
Bytes FakeStub(int tags = 1) {
  Bytes stub(StubSize);
  for (size_t i = 0; i < StubSize; ++i) stub[i] = static_cast<uint8_t>(0x41 + i % 23);
  // The copies lie 50 bytes apart. The first record takes 36 bytes, 100 to 135, so a second tag at
  // 150 does not touch it.
  for (int t = 0; t < tags; ++t) std::memcpy(stub.data() + TagAt + 50 * t, ArchiveLocationTag, 16);
  std::memset(stub.data() + TagAt + 16, 0xFF, 4);
  return stub;
}

void SetTime(const std::string& path, time_t t) {
  // Sets the access and modification times alike, with no fraction of a second.
  timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// A file's permission bits as mksfx stores them.
uint32_t FileMode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The stub part of a self-extracting file: equal to the stub except the
// patched fields, which must hold offset and name.
void ExpectPatchedStub(const Bytes& sfx, const Bytes& stub, const std::string& fallback) {
  ASSERT_GE(sfx.size(), stub.size());
  size_t at = 0;
  std::string error;
  // The record is looked up in the unpatched stub; since patching moves nothing, the same position
  // holds in the finished file.
  ASSERT_TRUE(FindArchiveLocation(stub, at, error)) << error;
  for (size_t i = 0; i < stub.size(); ++i) {
    // Skipping starts behind the 16-byte tag, so the tag itself must survive unchanged.
    if (i >= at + 16 && i < at + ArchiveLocationSize) continue;
    ASSERT_EQ(sfx[i], stub[i]) << "stub byte " << i;
  }
  // The archive starts right behind the stub, so its offset is the stub's size.
  EXPECT_EQ(U32(sfx, at + 16), stub.size());
  Bytes name(sfx.begin() + at + 20, sfx.begin() + at + 36);
  // The name field is padded with zeros to 16 bytes. An 8.3 name has at most 12 characters, so at
  // least one zero always follows it.
  Bytes expected(16, 0);
  std::memcpy(expected.data(), fallback.data(), fallback.size());
  EXPECT_EQ(name, expected);
}

TEST(Mksfx, GoodRunWritesStubThenTheArchive) {
  TempDir dir;
  dir.Write("stub", FakeStub());
  dir.Write("A.TXT", Text("some text\n"));
  dir.Write("RUN.BIN", Bytes(100, 'A'));
  SetTime(dir / "A.TXT", 1234567890);  // 2009-02-13 23:31:30 UTC
  SetTime(dir / "RUN.BIN", 0);         // before 1980: the earliest DOS time
  // This run also covers conversions: "run.bin" finds RUN.BIN whatever the case, the line feed in
  // the archive comment becomes CR LF, and the UTF-8 shade character U+2591 becomes the code page
  // 437 byte 0xB0.
  const RunResult r = RunMksfx(dir, {"-s", "stub", "-o", "OUT.EXE", "-c", "hello\nworld", "-e",
                                "run.bin=about \xE2\x96\x91", "A.TXT", "RUN.BIN"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("A.TXT"), std::string::npos);
  EXPECT_NE(r.out.find("RUN.BIN"), std::string::npos);

  struct stat st;
  ASSERT_EQ(stat((dir / "OUT.EXE").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "made executable";
  // The full listing shows that no temporary file stayed behind.
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"A.TXT", "OUT.EXE", "RUN.BIN", "stub"}));

  const Bytes sfx = dir.Read("OUT.EXE");
  ExpectPatchedStub(sfx, FakeStub(), "OUT.EXE");

  // The archive is what the writer composes from the same files.
  std::vector<ArchiveFile> files(2);
  files[0].name = "A.TXT";
  files[0].data = Text("some text\n");
  // A DOS date packs years since 1980, month and day: 2009 gives 29, then 2 and 13.
  files[0].date = (29 << 9) | (2 << 5) | 13;
  // DOS time counts seconds in twos, so 23:31:30 ends in 15.
  files[0].time = (23 << 11) | (31 << 5) | 15;
  files[1].name = "RUN.BIN";
  files[1].data = Bytes(100, 'A');
  // Year 0, month 1, day 1 is 1980-01-01: 1 shifted left by 5, plus 1, is 0x21.
  files[1].date = 0x0021;
  files[1].time = 0;
  files[1].hasComment = true;
  files[1].comment = "about \xB0";
  for (ArchiveFile& f : files) {
    f.hasMode = true;
    // Read from disk and not assumed, because the umask of whoever runs the tests affects the
    // modes of the files just written.
    f.mode = FileMode(dir / f.name);
  }
  Bytes archive;
  std::vector<ComposedEntry> entries;
  std::string error;
  ASSERT_TRUE(ComposeArchive(files, true, "hello\r\nworld", -1, archive, entries, error));
  EXPECT_EQ(Bytes(sfx.begin() + StubSize, sfx.end()), archive);
  // Behind the comments, each file's permission bits, in entry order.
  Bytes records;
  // Each record has 12 bytes: 0xFE and 0x55, the entry number in two bytes, the length 4 in four
  // bytes, then the mode in four bytes, low byte first. Entries count from 1, so entry 1 is
  // files[0].
  for (uint8_t entry : {1, 2}) {
    const uint32_t mode = files[entry - 1].mode;
    records.insert(records.end(), {0xFE, 0x55, entry, 0, 4, 0, 0, 0, static_cast<uint8_t>(mode),
                                   static_cast<uint8_t>(mode >> 8), 0, 0});
  }
  records.insert(records.end(), {0xFE, 0x00});
  ASSERT_GE(sfx.size(), records.size());
  EXPECT_EQ(Bytes(sfx.end() - records.size(), sfx.end()), records);
  // The first entry takes a 29-byte header and its 10 bytes of text, so the second header starts
  // 39 bytes behind the stub, and its method is the byte after the marker.
  EXPECT_EQ(sfx[StubSize + 29 + 10 + 1], 3) << "the run is run-length coded";
}

// Names of entries and their methods, walking the archive behind the stub.
std::vector<std::pair<std::string, int>> Entries(const Bytes& sfx, size_t offset) {
  std::vector<std::pair<std::string, int>> out;
  size_t at = offset;
  // A header is 29 bytes long and starts with 0x1A. A zero method marks the end of the archive,
  // and the size check keeps the header reads inside the file.
  while (at + 29 <= sfx.size() && sfx[at] == 0x1A && sfx[at + 1] != 0) {
    out.emplace_back(reinterpret_cast<const char*>(sfx.data() + at + 2), sfx[at + 1]);
    // The size of the packed data stands at offset 15 of the header, so header and data are
    // stepped over together.
    at += 29 + U32(sfx, at + 15);
  }
  return out;
}

TEST(Mksfx, OptionsThatShapeTheOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* output;
    const char* fallback;
    std::vector<std::pair<std::string, int>> entries;
    bool quiet;
  };
  using E = std::pair<std::string, int>;
  // Without -m the method follows the data: three different letters are stored with method 2,
  // while 50 equal bytes get method 3. With -m 3 even "abc" gets method 3. The fallback is the
  // output name if that is valid 8.3, otherwise SFX.EXE, unless -f names another.
  const Case cases[] = {
      {"quiet", {"-q", "-o", "X.EXE", "a.txt"}, "X.EXE", "X.EXE", {E{"a.txt", 2}}, true},
      {"forced method", {"-m", "3", "-o", "X", "a.txt", "r.bin"}, "X", "X",
       {E{"a.txt", 3}, E{"r.bin", 3}}, false},
      {"output name not 8.3", {"-o", "my archive.run", "a.txt"}, "my archive.run", "SFX.EXE",
       {E{"a.txt", 2}}, false},
      {"explicit fallback", {"-f", "GO.EXE", "-o", "out/long-name.bin", "r.bin"},
       "out/long-name.bin", "GO.EXE", {E{"r.bin", 3}}, false},
      {"path given, base name stored, options after files",
       {"sub/a.txt", "-o", "Y.EXE", "-q"}, "Y.EXE", "Y.EXE", {E{"a.txt", 2}}, true},
      {"code page 437 name", {"-o", "Z.EXE", "\xC3\xA9t\xC3\xA9.txt"}, "Z.EXE", "Z.EXE",
       {E{"\x82t\x82.txt", 2}}, false},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no output of an earlier case can satisfy a later one.
    TempDir dir;
    dir.Write("stub", FakeStub());
    dir.Write("a.txt", Text("abc"));
    dir.Write("r.bin", Bytes(50, 'r'));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    dir.Write("sub/a.txt", Text("abc"));
    dir.Write("\xC3\xA9t\xC3\xA9.txt", Text("accents"));
    // The stub option goes first, and the case's own arguments keep their order, which matters to
    // the case with options behind the file.
    std::vector<std::string> args = {"-s", "stub"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunMksfx(dir, args);
    ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.empty(), c.quiet) << c.what << ": " << r.out;
    const Bytes sfx = dir.Read(c.output);
    ExpectPatchedStub(sfx, FakeStub(), c.fallback);
    EXPECT_EQ(Entries(sfx, StubSize), c.entries) << c.what;
  }
}

TEST(Mksfx, CommentFromAFile) {
  // A text file's final line end is dropped (the comment's own line end is
  // added when it is shown), but only one.
  struct Case {
    std::string file;
    std::string stored;
  };
  // Of "blank after\n\n" one line end is dropped and the other becomes CR LF. A file with just a
  // line end still gives a comment record, of length 0.
  const Case cases[] = {
      {"dos line\r\nunix line\n\xE2\x96\x91\t\xC3\x9F", "dos line\r\nunix line\r\n\xB0\t\xE1"},
      {"one line\n", "one line"},
      {"one line\r\n", "one line"},
      {"blank after\n\n", "blank after\r\n"},
      {"\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("stub", FakeStub());
    dir.Write("a.txt", Text("abc"));
    dir.Write("note", Text(c.file));
    const RunResult r = RunMksfx(dir, {"-q", "-s", "stub", "-o", "X", "-C", "note", "a.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes sfx = dir.Read("X");
    // Builds the expected tail of the file: the end marker 0x1A 0x00, then a comment record for
    // entry 0, the archive. The length is passed because the literal contains zero bytes that
    // would otherwise end the string early.
    std::string full("\x1A\x00\xFE\x01\x00\x00", 6);
    // The comment length takes four bytes, low byte first. These texts are shorter than 256 bytes,
    // so the upper three are zero.
    full.push_back(static_cast<char>(c.stored.size()));
    full.append(3, '\0');
    full += c.stored;
    const uint32_t mode = FileMode(dir / "a.txt");
    // The mode record of entry 1 follows the comment, with length 4, and the list ends with 0xFE
    // 0x00.
    full.append("\xFE\x55\x01\x00\x04\x00\x00\x00", 8);
    full.push_back(static_cast<char>(mode & 0xFF));
    full.push_back(static_cast<char>(mode >> 8));
    full.append(2, '\0');
    full.append("\xFE\x00", 2);
    ASSERT_GE(sfx.size(), full.size());
    // Comparing the whole tail from the end marker on also shows that nothing else was written
    // between the records.
    EXPECT_EQ(std::string(sfx.end() - full.size(), sfx.end()), full) << c.file;
  }
}

TEST(Mksfx, BadInputGivesAMessageAndNoOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* inMessage;  // a piece the message must hold
  };
  // Each case has one fault, and its message must name the thing at fault. Names are compared
  // without regard to case, so a.txt and sub/A.TXT clash, as do the entry comments for a.txt and
  // A.TXT. Cases that need 8.3 names to be refused pass --exact, since otherwise the names would
  // be shortened.
  const Case cases[] = {
      {"name longer than 8.3", {"--exact", "-o", "X", "toolongname.txt"}, "toolongname.txt"},
      {"name with a space", {"--exact", "-o", "X", "a b.txt"}, "a b.txt"},
      {"name with two dots", {"--exact", "-o", "X", "a.b.c"}, "a.b.c"},
      {"name code page 437 lacks", {"--exact", "-o", "X", "\xE2\x98\x83.txt"}, ".txt"},
      {"same name twice", {"-o", "X", "a.txt", "sub/A.TXT"}, "A.TXT"},
      {"missing file", {"-o", "X", "a.txt", "missing.txt"}, "missing.txt"},
      {"directory", {"-o", "X", "sub"}, "sub"},
      {"unknown option", {"-z", "-o", "X", "a.txt"}, "-z"},
      {"option without its value", {"a.txt", "-o"}, "-o"},
      {"no output", {"a.txt"}, "-o"},
      {"no files", {"-o", "X"}, "files"},
      {"unknown method", {"-m", "7", "-o", "X", "a.txt"}, "7"},
      {"comment character code page 437 lacks", {"-c", "snow \xE2\x98\x83", "-o", "X", "a.txt"},
       "U+2603"},
      {"comment not UTF-8", {"-c", "bad \xFF", "-o", "X", "a.txt"}, "UTF-8"},
      {"comment with a control character", {"-c", "bell \x07", "-o", "X", "a.txt"}, "U+0007"},
      {"comment file missing", {"-C", "nonote", "-o", "X", "a.txt"}, "nonote"},
      {"two archive comments", {"-c", "one", "-c", "two", "-o", "X", "a.txt"}, "more than once"},
      {"entry comment for no file", {"-e", "B.TXT=hi", "-o", "X", "a.txt"}, "B.TXT"},
      {"entry comment twice", {"-e", "a.txt=1", "-e", "A.TXT=2", "-o", "X", "a.txt"}, "A.TXT"},
      {"entry comment without =", {"-e", "a.txt", "-o", "X", "a.txt"}, "NAME=TEXT"},
      {"fallback name not 8.3", {"-f", "waytoolong.exe", "-o", "X", "a.txt"}, "waytoolong"},
      {"stub without the tag", {"-s", "notag", "-o", "X", "a.txt"}, "SFX.ArchiveLoc.1"},
      {"stub with the tag twice", {"-s", "twotags", "-o", "X", "a.txt"}, "2 times"},
      {"stub missing", {"-s", "nostub", "-o", "X", "a.txt"}, "nostub"},
      {"output in a missing directory", {"-o", "nodir/X", "a.txt"}, "nodir"},
      {"output is a directory", {"-o", "sub", "a.txt"}, "sub"},
      {"file beyond the entry limit", {"-o", "X", "huge.bin"}, "30081023"},
      // Nothing is read without bound, and nothing waits for a writer.
      {"comment file a device", {"-C", "/dev/zero", "-o", "X", "a.txt"}, "not a regular file"},
      {"comment file a FIFO", {"-C", "fifo", "-o", "X", "a.txt"}, "not a regular file"},
      {"comment file a directory", {"-C", "sub", "-o", "X", "a.txt"}, "not a regular file"},
      {"comment file beyond 4 GiB", {"-C", "huge4g", "-o", "X", "a.txt"}, "4294967295"},
      {"stub a device", {"-s", "/dev/zero", "-o", "X", "a.txt"}, "not a regular file"},
      {"stub a FIFO", {"-s", "fifo", "-o", "X", "a.txt"}, "not a regular file"},
      {"stub beyond 4 GiB", {"-s", "huge4g", "-o", "X", "a.txt"}, "4294967294"},
      // The output would replace what it is made from.
      {"output is an input", {"-o", "a.txt", "a.txt"}, "same file as a.txt"},
      {"output is a later input", {"-o", "b.txt", "a.txt", "b.txt"}, "same file as b.txt"},
      {"output is a hard link of an input", {"-o", "alias.txt", "a.txt"}, "same file as a.txt"},
      {"output is the stub", {"-o", "stub", "a.txt"}, "the stub"},
      // A name's control characters are shown, never obeyed.
      {"escape sequence in a name", {"-o", "X", "a\x1b[2J\x07.txt"}, "a\u2190[2J\u2022.txt"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("stub", FakeStub());
    dir.Write("notag", FakeStub(0));
    dir.Write("twotags", FakeStub(2));
    dir.Write("a.txt", Text("abc"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    dir.Write("sub/A.TXT", Text("abc"));
    dir.Write("toolongname.txt", Text("x"));
    dir.Write("a b.txt", Text("x"));
    dir.Write("a.b.c", Text("x"));
    dir.Write("\xE2\x98\x83.txt", Text("x"));
    // Sparse: one byte beyond what an entry may hold, without writing it.
    const int fd = open((dir / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The limit is widened to off_t before 1 is added, so the sum is not formed in a narrower
    // type.
    ASSERT_EQ(ftruncate(fd, off_t{MaxExpandedSize} + 1), 0);
    close(fd);
    const int fd4 = open((dir / "huge4g").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd4, 0);
    // Sparse as well, 4294967296 bytes long: one more than a comment file may have and two more
    // than a stub may have, so one file serves both cases.
    ASSERT_EQ(ftruncate(fd4, off_t{1} << 32), 0);
    close(fd4);
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    dir.Write("b.txt", Text("bbb"));
    // A second name for the same file: comparing paths would not reveal that writing alias.txt
    // replaces a.txt.
    ASSERT_EQ(link((dir / "a.txt").c_str(), (dir / "alias.txt").c_str()), 0);
    const Bytes stubBefore = dir.Read("stub");
    // Taken after the last file is set up and before the run, so any difference later comes from
    // mksfx.
    const std::vector<std::string> before = dir.List();

    std::vector<std::string> args = c.args;
    // Cases without a stub of their own get the good one, so that the stub is not what fails.
    if (std::find(args.begin(), args.end(), "-s") == args.end()) {
      args.insert(args.begin(), {"-s", "stub"});
    }
    const RunResult r = RunMksfx(dir, args);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos)
        << c.what << ": the message names the fault: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= 1, true) << c.what;
    // The raw escape byte must not reach the terminal. The name with control characters is shown
    // with their code page 437 pictures, an arrow for 0x1B and a bullet for 0x07.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.what;
    EXPECT_EQ(dir.List(), before) << c.what << ": no output file, no temporary file";
    // These files are also the targets in the cases where the output is an input or the stub, so
    // they must come through a refused run byte for byte.
    EXPECT_EQ(dir.Read("a.txt"), Text("abc")) << c.what;
    EXPECT_EQ(dir.Read("b.txt"), Text("bbb")) << c.what;
    EXPECT_EQ(dir.Read("stub"), stubBefore) << c.what;
  }
}

TEST(Mksfx, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"-h", "--help"}) {
    TempDir dir;
    const RunResult r = RunMksfx(dir, {option});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: mksfx"), std::string::npos);
    // Asking for help needs no other arguments and creates nothing.
    EXPECT_TRUE(dir.List().empty());
  }
  TempDir dir;
  const RunResult v = RunMksfx(dir, {"--version"});
  EXPECT_EQ(v.status, 0);
  // rfind with start 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(v.out.rfind("mksfx ", 0), 0u);
  // The first line feed is also the last character, so the version is exactly one line.
  EXPECT_EQ(v.out.find('\n'), v.out.size() - 1);
  const RunResult bad = RunMksfx(dir, {"--bogus"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("unknown option --bogus"), std::string::npos) << bad.err;
}

// The default stub is the extractor built beside mksfx; it carries its
// record once the stub's archive location is in place.
TEST(Mksfx, DefaultStubIsTheBuiltExtractor) {
  Bytes extractor;
  std::string error;
  ASSERT_TRUE(ReadWholeFile(SFX_EXTRACTOR_PATH, extractor, error)) << error;
  size_t at = 0;
  // A missing record skips the test and does not fail it, because mksfx could not patch such a
  // stub.
  if (!FindArchiveLocation(extractor, at, error)) {
    GTEST_SKIP() << "the built extractor carries no archive location record yet: " << error;
  }
  TempDir dir;
  dir.Write("a.txt", Text("abc"));
  // No -s here, unlike the other runs that build an archive, so mksfx has to find its stub itself.
  const RunResult r = RunMksfx(dir, {"-q", "-o", "A.EXE", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes sfx = dir.Read("A.EXE");
  ExpectPatchedStub(sfx, extractor, "A.EXE");
  // The real extractor's size is not fixed like StubSize, so the walk starts at the size just
  // read.
  EXPECT_EQ(Entries(sfx, extractor.size()),
            (std::vector<std::pair<std::string, int>>{{"a.txt", 2}}));
}

}  // namespace
}  // namespace sfx::builder
