// The archive writer: header bytes, records, stub patching, file writing,
// names and the choice of method.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"
#include "builder/pack.h"
#include "decoders/run_length.h"
#include "extract/crc16.h"

namespace sfx::builder {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects hex digits in pairs and skips other characters, so expected bytes can be grouped by
// field with spaces. The second digit closes a pair; a single digit left at the end is dropped.
Bytes Hex(const char* text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Little-endian: bytes 44 33 22 11 give 0x11223344. The top byte is widened first, because 0x80 or
// more shifted by 24 would not fit in an int. The caller must keep at + 4 within b.
uint32_t U32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The order is marker, method, 13 name bytes from offset 2, packed size at 15, date at 19, time at
// 21, CRC at 23 and expanded size at 25, 29 bytes together. Later tests read headers by these
// offsets. Numbers are little-endian, so the date 0x5A21 comes out as 21 5A.
TEST(SerializeHeader, ByteForByte) {
  EntryFields f;
  f.method = 11;
  SetName(f, "ABCDEFGH.TXT");
  f.packedSize = 0x11223344;
  f.date = 0x5A21;
  f.time = 0x6001;
  f.crc = 0xBB3D;
  f.expandedSize = 0x01CAFFFF;
  const auto h = SerializeHeader(f);
  EXPECT_EQ(Bytes(h.begin(), h.end()),
            Hex("1A 0B 41424344454647482E545854 00 44332211 215A 0160 3DBB FFFFCA01"));
}

TEST(SetName, CutsAtTwelveAndClearsTheRest) {
  EntryFields f;
  // Junk goes in first, so the test sees that SetName also clears the bytes behind the name; the
  // shorter second name must leave nothing of the first.
  f.name.fill(0xEE);
  SetName(f, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(Bytes(f.name.begin(), f.name.end()), Hex("4142434445464748494A4B4C 00"));
  SetName(f, "A.B");
  EXPECT_EQ(Bytes(f.name.begin(), f.name.end()), Hex("412E42 00000000000000000000"));
}

// The expanded size is the length of the data, 9, while the packed size is the number handed in,
// 7. The CRC covers the unpacked data; 0xBB3D is the known check value for these nine digits, and
// no data gives 0.
TEST(MakeEntryFields, CarriesCrcAndSizes) {
  const EntryFields f = MakeEntryFields(3, "X.BIN", Text("123456789"), 7, 0x0021, 0x0002);
  EXPECT_EQ(f.marker, 0x1A);
  EXPECT_EQ(f.method, 3);
  EXPECT_EQ(f.crc, 0xBB3D);
  EXPECT_EQ(f.packedSize, 7u);
  EXPECT_EQ(f.expandedSize, 9u);
  EXPECT_EQ(f.date, 0x0021);
  EXPECT_EQ(f.time, 0x0002);
  EXPECT_EQ(MakeEntryFields(2, "E", {}, 0, 0, 0).crc, 0);
}

TEST(ArchiveWriter, RecordsAndMarkers) {
  ArchiveWriter w;
  EntryFields f;
  f.method = 2;
  SetName(f, "A");
  f.packedSize = 99;  // lies: the bytes go out as given
  w.AddEntry(f, Text("xy"));
  w.AddEndMarker();
  w.AddComment(0x0102, "hi");
  // A record is FE, its type, the entry number in two bytes, the length in four, then the data.
  // Here the length claims 0xFFFFFFF0 and one byte follows: the writer puts out the given number
  // unchecked.
  w.AddExtRecordWithLength(7, 3, 0xFFFFFFF0, Text("z"));
  w.AddRaw(Hex("55"));
  w.AddExtEnd();
  Bytes expected = Hex("1A 02 41000000000000000000000000 63000000 0000 0000 0000 00000000");
  for (uint8_t b : Hex("7879 1A00 FE01 0201 02000000 6869 FE07 0300 F0FFFFFF 7A 55 FE00")) {
    expected.push_back(b);
  }
  EXPECT_EQ(w.Bytes(), expected);
}

TEST(ArchiveWriter, AddFileUsesTheForcedMethod) {
  ArchiveWriter w;
  const Bytes data(100, 'A');
  EXPECT_EQ(w.AddFile("A.TXT", data, 2), 2);
  ASSERT_EQ(w.Bytes().size(), 29u + 100u);
  EXPECT_EQ(U32(w.Bytes(), 15), 100u);
  EXPECT_EQ(U32(w.Bytes(), 25), 100u);
  EXPECT_EQ(w.AddFile("B.TXT", data, 12), -1);
  EXPECT_EQ(w.Bytes().size(), 29u + 100u) << "a refused file adds nothing";
}

// A fake stub: the tag wherever the case puts it, in filler bytes.
Bytes FakeStub(const std::vector<size_t>& tagsAt, size_t size) {
  Bytes stub(size);
  for (size_t i = 0; i < size; ++i) stub[i] = static_cast<uint8_t>(0x30 + i % 7);
  for (size_t at : tagsAt) std::memcpy(stub.data() + at, ArchiveLocationTag, 16);
  return stub;
}

// The tag must occur exactly once, with room behind it for the fields to be patched. Tag, offset
// and name field take 16 + 4 + 16 = 36 bytes: a tag at 0 fits in a stub of 36, but one at 270
// would need 306 of 300. Tags at 50 and 66 touch without overlapping and still count as two.
TEST(FindArchiveLocation, TagMustOccurOnceWithRoomBehind) {
  struct Case {
    const char* what;
    std::vector<size_t> tags;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"once", {100}, 300, true},
      {"once at the start", {0}, 36, true},
      {"never", {}, 300, false},
      {"twice", {10, 200}, 300, false},
      {"twice, adjacent", {50, 66}, 300, false},
      {"once, but cut short by the end", {270}, 300, false},
      {"empty stub", {}, 0, false},
  };
  for (const Case& c : cases) {
    size_t at = 12345;
    std::string error;
    EXPECT_EQ(FindArchiveLocation(FakeStub(c.tags, c.size), at, error), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(at, c.tags[0]) << c.what;
    } else {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}

// With the tag at 40, the offset field is 56 to 59 and the name field 60 to 75. The archive goes
// behind the stub, so the offset becomes the stub's length, 200 or C8 00 00 00. The name field is
// zeroed to its end, which removes the Q bytes.
TEST(MakeSelfExtractor, Layout) {
  Bytes stub = FakeStub({40}, 200);
  std::memset(stub.data() + 56, 0xFF, 4);  // an unpatched archiveOffset
  std::memset(stub.data() + 60, 'Q', 16);  // old bytes where the name goes
  const Bytes archive = Hex("1A00 FE00");
  Bytes out;
  std::string error;
  ASSERT_TRUE(MakeSelfExtractor(stub, archive, "RUNME.EXE", out, error)) << error;
  ASSERT_EQ(out.size(), 204u);
  for (size_t i = 0; i < 200; ++i) {
    if (i >= 56 && i < 76) continue;
    ASSERT_EQ(out[i], stub[i]) << "byte " << i;
  }
  EXPECT_EQ(Bytes(out.begin() + 56, out.begin() + 76),
            Hex("C8000000 52554E4D452E455845 00000000 000000"));
  EXPECT_EQ(Bytes(out.begin() + 200, out.end()), archive);
}

TEST(MakeSelfExtractor, Refusals) {
  Bytes out;
  std::string error;
  EXPECT_FALSE(MakeSelfExtractor(FakeStub({}, 100), {}, "A.EXE", out, error));
  EXPECT_FALSE(MakeSelfExtractor(FakeStub({0, 50}, 100), {}, "A.EXE", out, error));
  EXPECT_FALSE(MakeSelfExtractor(FakeStub({0}, 100), {}, "ABCDEFGHI.EXE", out, error))
      << "13 characters leave no room for the NUL";
  EXPECT_TRUE(MakeSelfExtractor(FakeStub({0}, 100), {}, "ABCDEFGH.EXE", out, error)) << error;
  // With the tag at 0 the name starts at 16 + 4 = 20. Its 12 characters fill 20 to 31, and byte 32
  // is the NUL that ends it.
  EXPECT_EQ(out[20 + 12], 0);
}

TEST(IsValidDosName, Table) {
  const char* valid[] = {"A", "A.B", "ABCDEFGH.TXT", "readme.txt", "1-2_3.$$$", "!#$%&'()",
                         "@^_`{}~.-", "\x80\xE1\xFF.\xB0"};
  const char* invalid[] = {"", ".TXT", "ABCDEFGHI", "A.BCDE", "A.B.C", "A B", "A/B", "A\\B",
                           "A:", "A.", ".", "..", "A+B", "A,B", "A;B", "A=B", "A[B]", "A*",
                           "A?", "A\"B", "A<B", "A|B", "A\x01", "A\x7F", "ABCDEFGH."};
  for (const char* n : valid) EXPECT_TRUE(IsValidDosName(n)) << n;
  for (const char* n : invalid) EXPECT_FALSE(IsValidDosName(n)) << n;
  // The length is given because a string built from the literal alone would stop at the NUL and
  // become the valid name A.
  EXPECT_FALSE(IsValidDosName(std::string("A\0B", 3))) << "embedded NUL";
}

TEST(CheckEntryLimits, Table) {
  struct Case {
    size_t expanded, packed;
    bool ok;
  };
  const Case cases[] = {
      {30'081'023, 0, true},          {30'081'024, 0, false},
      {0, 0x7FFFFFFF, true},          {0, 0x80000000u, false},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(CheckEntryLimits(c.expanded, c.packed, error), c.ok) << c.expanded << " " << c.packed;
    EXPECT_EQ(error.empty(), c.ok);
  }
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Both counts go in as what is offered and come back as what was taken or written, so bytes the
// decoder left are offered again from pos. The loop ends on the decoder's report of completion,
// not at the end of the input, since a long run may still be due then.
Bytes ExpandRunLength(const Bytes& packed) {
  sfx::decoders::RunLengthDecoder d;
  d.ResetRunLength();
  Bytes out;
  uint8_t room[4096];
  size_t pos = 0;
  for (;;) {
    uint16_t in = static_cast<uint16_t>(std::min<size_t>(packed.size() - pos, 4096));
    uint16_t outCount = sizeof room;
    // Worked out before the call, which overwrites `in` with the count it took.
    const bool last = pos + in == packed.size();
    const uint8_t done = d.DecodeRunLength(packed.data() + pos, in, room, outCount, last);
    out.insert(out.end(), room, room + outCount);
    pos += in;
    if (done) return out;
  }
}

TEST(PackSmallest, StoredForRandomData) {
  const Bytes data = Random(4096, 7);
  Packed p;
  ASSERT_TRUE(PackSmallest(data, -1, p));
  EXPECT_EQ(p.method, 2);
  EXPECT_EQ(p.bytes, data);
}

TEST(PackSmallest, RunLengthForOneLongRun) {
  // 'A' 0x90 100: three bytes, less than any of the other methods need.
  const Bytes data(100, 'A');
  Packed p;
  ASSERT_TRUE(PackSmallest(data, -1, p));
  EXPECT_EQ(p.method, 3);
  // The count 0x64 includes the A already written as a literal: one A and 99 copies.
  EXPECT_EQ(p.bytes, Hex("41 90 64"));
  EXPECT_EQ(ExpandRunLength(p.bytes), data);
}

TEST(PackSmallest, TieGoesToTheLowerMethod) {
  // No runs and no 0x90: run-length coding is as long as the data itself.
  const Bytes data = Text("ABCDEFGH");
  Bytes rle;
  // Checks the premise first: without equal sizes there would be no tie to decide.
  ASSERT_TRUE(PackRunLength(data.data(), data.size(), rle));
  ASSERT_EQ(rle.size(), data.size());
  Packed p;
  ASSERT_TRUE(PackSmallest(data, -1, p));
  EXPECT_EQ(p.method, 2);
}

TEST(PackSmallest, NeverLargerThanAnyAvailableMethod) {
  Bytes data;
  // Repeating text with 40 bytes of 0x90 added at i = 0, 97, 194 and so on: 31 times, 4240 bytes
  // in all. These are a hard case for run-length coding, as a literal 0x90 takes two bytes and a
  // run behind it would repeat the byte before it.
  for (int i = 0; i < 3000; ++i) {
    data.push_back(static_cast<uint8_t>("the quick brown fox "[i % 20]));
    if (i % 97 == 0) data.insert(data.end(), 40, 0x90);
  }
  Packed best;
  ASSERT_TRUE(PackSmallest(data, -1, best));
  EXPECT_LE(best.bytes.size(), data.size());
  for (int m : {2, 3, 8, 9, 10, 11}) {
    Packed forced;
    if (!PackSmallest(data, m, forced)) continue;  // an encoder not available
    EXPECT_EQ(forced.method, m);
    EXPECT_LE(best.bytes.size(), forced.bytes.size()) << "method " << m;
    if (forced.bytes.size() == best.bytes.size()) {
      EXPECT_LE(best.method, m) << "a tie went to the higher method";
    }
  }
}

TEST(PackSmallest, ForcedMethods) {
  const Bytes data = Random(500, 3);
  Packed p;
  ASSERT_TRUE(PackSmallest(data, 2, p));
  EXPECT_EQ(p.method, 2);
  EXPECT_EQ(p.bytes, data);
  ASSERT_TRUE(PackSmallest(data, 3, p)) << "forced even when larger than stored";
  EXPECT_EQ(p.method, 3);
  EXPECT_EQ(ExpandRunLength(p.bytes), data);
  for (int m : {0, 1, 4, 5, 6, 7, 12, 255}) EXPECT_FALSE(PackSmallest(data, m, p)) << m;
}

// Walks a composed archive: the entries' names and methods, then the records
// as (type, entry number, text).
struct Walked {
  std::vector<std::string> names;
  std::vector<int> methods;
  std::vector<std::tuple<int, int, std::string>> records;
  bool ended = false;
};

// Steps from header to header by 29 + packed size until method 0, the end marker. Without that
// marker it returns with no records and `ended` false. A record takes 8 bytes plus its length.
// `ended` becomes true when the closing FE 00 is also the last thing in the archive, so trailing
// bytes leave it false.
Walked Walk(const Bytes& a) {
  Walked w;
  size_t at = 0;
  while (at + 2 <= a.size() && a[at] == 0x1A && a[at + 1] != 0) {
    w.names.push_back(reinterpret_cast<const char*>(a.data() + at + 2));
    w.methods.push_back(a[at + 1]);
    at += 29 + U32(a, at + 15);
  }
  if (at + 2 > a.size() || a[at] != 0x1A || a[at + 1] != 0) return w;
  at += 2;
  while (at + 2 <= a.size() && a[at] == 0xFE) {
    if (a[at + 1] == 0) {
      w.ended = at + 2 == a.size();
      break;
    }
    const uint32_t length = U32(a, at + 4);
    w.records.emplace_back(a[at + 1], U16(a, at + 2),
                           std::string(a.begin() + at + 8, a.begin() + at + 8 + length));
    at += 8 + length;
  }
  return w;
}

// Records number the entries from 1, and 0 stands for the archive itself. So the archive comment
// comes first, then those of 1, 3 and 4; TWO.BIN has none and its number is passed over. Its 100
// equal bytes choose method 3, while the other files are stored.
TEST(ComposeArchive, CommentsInAscendingEntryOrder) {
  std::vector<ArchiveFile> files(4);
  files[0].name = "ONE.TXT";
  files[0].data = Text("first");
  files[0].hasComment = true;
  files[0].comment = "about one\r\n";
  files[1].name = "TWO.BIN";
  files[1].data = Bytes(100, 'A');
  files[2].name = "three";
  files[2].hasComment = true;  // an empty comment is still a comment
  files[3].name = "FOUR";
  files[3].data = Random(300, 1);
  files[3].hasComment = true;
  files[3].comment = "four";
  Bytes archive;
  std::vector<ComposedEntry> entries;
  std::string error;
  ASSERT_TRUE(ComposeArchive(files, true, "the archive", -1, archive, entries, error)) << error;
  const Walked w = Walk(archive);
  EXPECT_EQ(w.names, (std::vector<std::string>{"ONE.TXT", "TWO.BIN", "three", "FOUR"}));
  EXPECT_EQ(w.methods, (std::vector<int>{2, 3, 2, 2}));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].method, 3);
  EXPECT_EQ(entries[1].expandedSize, 100u);
  EXPECT_EQ(entries[1].packedSize, 3u);
  using R = std::tuple<int, int, std::string>;
  EXPECT_EQ(w.records, (std::vector<R>{R{1, 0, "the archive"}, R{1, 1, "about one\r\n"},
                                       R{1, 3, ""}, R{1, 4, "four"}}));
  EXPECT_TRUE(w.ended);

  // Header of the second entry: CRC and sizes.
  const size_t second = 29 + 5;
  const Bytes run(100, 'A');
  // The second header starts at 34, behind the first header and the five stored bytes of its file.
  // The CRC covers the 100 expanded bytes, not the three packed ones.
  EXPECT_EQ(U16(archive, second + 23), sfx::extract::UpdateCrc16(0, run.data(), run.size()));
  EXPECT_EQ(U32(archive, second + 25), 100u);
}

// The end marker 1A 00 is followed by FE 00 even when there are no records between them. The date
// nobody set comes out as 0x0021, which in DOS form is 1 January 1980.
TEST(ComposeArchive, NoCommentsStillEndsTheRecords) {
  std::vector<ArchiveFile> files(1);
  files[0].name = "A";
  Bytes archive;
  std::vector<ComposedEntry> entries;
  std::string error;
  ASSERT_TRUE(ComposeArchive(files, false, "", -1, archive, entries, error)) << error;
  EXPECT_EQ(archive, Hex("1A02 41000000000000000000000000 00000000 2100 0000 0000 00000000 "
                         "1A00 FE00"));
}

// Permission records have type 0x55 and a length of 4. They follow the comments as a group, so
// entry 2's comment stands before entry 1's bits. Octal 0755 is 0x1ED, written ED 01 00 00; 04750
// is 0x9E8, so the set-user-ID bit is kept.
TEST(ComposeArchive, PermissionBitsFollowTheCommentsInEntryOrder) {
  std::vector<ArchiveFile> files(3);
  files[0].name = "PROG";
  files[0].hasMode = true;
  files[0].mode = 0100755;  // the type bits are not kept
  files[1].name = "NOBITS";
  files[1].hasComment = true;
  files[1].comment = "two";
  files[2].name = "SUID";
  files[2].hasMode = true;
  files[2].mode = 04750;
  Bytes archive;
  std::vector<ComposedEntry> entries;
  std::string error;
  ASSERT_TRUE(ComposeArchive(files, true, "all", -1, archive, entries, error)) << error;
  // "all", the comment for entry 2, the bits of entries 1 and 3, the end.
  const Bytes expected = Hex("616C6C  FE01 0200 03000000 74776F  FE55 0100 04000000 ED010000  "
                             "FE55 0300 04000000 E8090000  FE00");
  ASSERT_GE(archive.size(), expected.size());
  EXPECT_EQ(Bytes(archive.end() - expected.size(), archive.end()), expected);
}

TEST(ComposeArchive, Refusals) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int method;
    size_t bigAt;  // index of a file one byte beyond the limit, or 99
    const char* offender;
  };
  const Case cases[] = {
      {"not 8.3", {"GOOD", "TOOLONGNAME"}, -1, 99, "TOOLONGNAME"},
      {"same name twice", {"A.TXT", "B", "A.TXT"}, -1, 99, "A.TXT"},
      {"same name in another case", {"readme.txt", "README.TXT"}, -1, 99, "README.TXT"},
      {"method that cannot pack", {"CANT"}, 12, 99, "CANT"},
      {"too long", {"A", "BIG"}, -1, 1, "BIG"},
  };
  for (const Case& c : cases) {
    std::vector<ArchiveFile> files;
    for (size_t i = 0; i < c.names.size(); ++i) {
      ArchiveFile f;
      f.name = c.names[i];
      // The file is all zeros and would pack very small, so its expanded size alone has to be
      // reason enough to refuse it.
      if (i == c.bigAt) f.data.resize(size_t{MaxExpandedSize} + 1);
      files.push_back(std::move(f));
    }
    Bytes archive;
    std::vector<ComposedEntry> entries;
    std::string error;
    EXPECT_FALSE(ComposeArchive(files, false, "", c.method, archive, entries, error)) << c.what;
    EXPECT_NE(error.find(c.offender), std::string::npos)
        << c.what << ": the message names the file: " << error;
  }
}

// A fresh directory, removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/builder_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string& path() const { return path_; }
  // Hidden names are listed too, so a leftover temporary file would show. readdir promises no
  // order, hence the sort.
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    DIR* d = opendir(path_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mode follows the flag and the umask at the time of each write, not the file being replaced:
// 0777 with the flag and 0666 without it, less the umask. So 022 gives 0755 or 0644, and 077 gives
// 0700 or 0600.
TEST(WriteFileWhole, WritesReplacesAndAppliesTheUmask) {
  TempDir dir;
  const std::string path = dir.path() + "/out.bin";
  const mode_t old = umask(022);
  std::string error;
  ASSERT_TRUE(WriteFileWhole(path, Text("first"), true, error)) << error;
  EXPECT_EQ(ModeOf(path), 0755u);
  umask(077);
  ASSERT_TRUE(WriteFileWhole(path, Text("second!"), true, error)) << error;
  EXPECT_EQ(ModeOf(path), 0700u);
  ASSERT_TRUE(WriteFileWhole(path, Text("third"), false, error)) << error;
  EXPECT_EQ(ModeOf(path), 0600u);
  umask(022);
  ASSERT_TRUE(WriteFileWhole(path, {}, false, error)) << error;
  EXPECT_EQ(ModeOf(path), 0644u);
  umask(old);
  Bytes back;
  ASSERT_TRUE(ReadWholeFile(path, back, error)) << error;
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(dir.List(), std::vector<std::string>{"out.bin"}) << "no temporary file left";
}

TEST(WriteFileWhole, ReplacesALinkNotItsTarget) {
  TempDir dir;
  const std::string target = dir.path() + "/target";
  const std::string link = dir.path() + "/link";
  std::string error;
  ASSERT_TRUE(WriteFileWhole(target, Text("keep"), false, error));
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileWhole(link, Text("new"), false, error)) << error;
  Bytes back;
  ASSERT_TRUE(ReadWholeFile(target, back, error));
  EXPECT_EQ(back, Text("keep"));
  struct stat st;
  // lstat looks at the path itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(WriteFileWhole, FailuresLeaveNothing) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(WriteFileWhole(dir.path() + "/no/such/dir/out", Text("x"), false, error));
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  error.clear();
  EXPECT_FALSE(WriteFileWhole(dir.path() + "/sub", Text("x"), false, error))
      << "a directory stands at the path";
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir.List(), std::vector<std::string>{"sub"});
}

// A cap of 4096 bytes on file size makes the write of 100,000 break off partway. Crossing it
// raises SIGXFSZ, which by default ends the process; ignored, it becomes a failed write. Only the
// soft limit is lowered, because an unprivileged process could not raise the hard one again.
TEST(WriteFileWhole, AWriteThatFailsHalfwayLeavesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/big";
  std::string error;
  ASSERT_TRUE(WriteFileWhole(path, Text("old contents"), false, error));
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit and handler are restored, because both hold for
  // the whole process, test output included.
  const bool ok = WriteFileWhole(path, Bytes(100000, 'x'), false, error);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir.List(), std::vector<std::string>{"big"});
  Bytes back;
  ASSERT_TRUE(ReadWholeFile(path, back, error));
  EXPECT_EQ(back, Text("old contents")) << "the old file stays as it was";
}

TEST(ReadWholeFile, MissingFileAndDirectory) {
  TempDir dir;
  Bytes out;
  std::string error;
  EXPECT_FALSE(ReadWholeFile(dir.path() + "/missing", out, error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  error.clear();
  EXPECT_FALSE(ReadWholeFile(dir.path(), out, error));
  // The temporary path does not contain this word, so it has to come from the message itself.
  EXPECT_NE(error.find("directory"), std::string::npos);
}

}  // namespace
}  // namespace sfx::builder
