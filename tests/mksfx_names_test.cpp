// mksfx for files as people have them: 8.3 names given to names that are not
// (with clashes settled by ~1, ~2...), reproducible output, SOURCE_DATE_EPOCH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "builder/dos_names.h"
#include "support/process.h"

namespace sfx::e2e {
namespace {

// Checks how host file names become 8.3 names, first by calling ShortDosName and MapDosNames
// directly, then by running mksfx itself and reading its archives back through the JSON listing of
// the SFX_UNSFX_PATH program. The Mksfx helper starts the command through env, so that one run can
// be given SOURCE_DATE_EPOCH without changing the test's own environment. The tests that touch
// files work in a ScratchDir of their own, and SetTime pins modification times where the stored
// dates are compared.
TEST(DosNames, ShortNamesFollowTheRules) {
  // The last dot splits off the extension and earlier dots vanish. So "file+name;x.tar.gz" has the
  // base "file+name;x.tar", which becomes FILE_NAME_XTAR and is cut to FILE_NAM, with GZ behind
  // it. A leading dot starts no extension, and a three-byte character without a code gives one
  // underscore, while two invalid bytes give two.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"README.Debian", "README.DEB"},
      {"toolongname.txt", "TOOLONGN.TXT"},
      {"a b.txt", "AB.TXT"},
      {"a.b.c", "AB.C"},
      {".bashrc", "BASHRC"},
      {"file+name;x.tar.gz", "FILE_NAM.GZ"},
      {"\xE2\x98\x83.txt", "_.TXT"},       // a snowman code page 437 lacks
      {"caf\xC3\xA9.txt", "CAF\x82.TXT"},  // e acute is code page 437's 0x82
      {"\xFF\xFE.bin", "__.BIN"},          // not UTF-8
      {"...", "_"},
      {"x.", "X"},
      {"tab\there", "TAB_HERE"},
      {"[1]=x", "_1__X"},
  };
  for (const auto& c : cases) EXPECT_EQ(builder::ShortDosName(c.in), c.out) << c.in;
}

TEST(DosNames, ClashesAreSettledWithNumbersAndValidNamesKept) {
  // README.DEB is valid as it stands and must keep its name, so README.Debian gets ~1 although it
  // comes first in the list.
  std::vector<std::string> in = {"README.Debian", "README.DEB", "readme.debian2", "Makefile.am",
                                 "x"};
  // All eleven shorten to LONGNAME.TXT. The first takes that name, the next nine take ~1 to ~9,
  // and the eleventh needs two digits, which costs the stem one more letter: LONGN~10.
  for (int i = 1; i <= 11; ++i) in.push_back("longname" + std::to_string(i) + ".txt");
  const std::vector<builder::MappedName> out = builder::MapDosNames(in);
  const std::vector<std::string> expect = {
      "README~1.DEB", "README.DEB",   "README~2.DEB", "Makefile.am",  "x",
      "LONGNAME.TXT", "LONGNA~1.TXT", "LONGNA~2.TXT", "LONGNA~3.TXT", "LONGNA~4.TXT",
      "LONGNA~5.TXT", "LONGNA~6.TXT", "LONGNA~7.TXT", "LONGNA~8.TXT", "LONGNA~9.TXT",
      "LONGN~10.TXT"};
  ASSERT_EQ(out.size(), expect.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].dos, expect[i]) << in[i];
    // Indexes 1, 3 and 4 are README.DEB, Makefile.am and x, valid names that keep even their lower
    // case.
    EXPECT_EQ(out[i].changed, i != 1 && i != 3 && i != 4) << in[i];
  }
}

ProcessResult Mksfx(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& epoch = "") {
  std::vector<std::string> all;
  // env reads NAME=value arguments as settings until it meets the program to run, so the epoch has
  // to come before the path of mksfx.
  if (!epoch.empty()) all.push_back("SOURCE_DATE_EPOCH=" + epoch);
  all.push_back(SFX_MKSFX_PATH);
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/env", all, cwd);
}

// A failed ASSERT leaves just this helper, and the calling test goes on.
void SetTime(const std::string& path, time_t t) {
  struct utimbuf times = {t, t};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

TEST(Mksfx, ShortensNamesAndSaysSoUnlessExact) {
  ScratchDir dir;
  ASSERT_TRUE(WriteBytes(dir / "README.Debian", ToBytes("debian notes"), 0644));
  ASSERT_TRUE(WriteBytes(dir / "README.DEB", ToBytes("other"), 0644));
  ASSERT_TRUE(WriteBytes(dir / "notes for you.txt", ToBytes("notes"), 0644));
  // The entry comment is addressed by the name on the command line, README.Debian, and must still
  // land on the entry renamed to README~1.DEB.
  const ProcessResult r =
      Mksfx({"-s", SFX_EXTRACTOR_PATH, "-o", "OUT.SFX", "-e", "README.Debian=the Debian one",
             "README.Debian", "README.DEB", "notes for you.txt"},
            dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("README.Debian -> README~1.DEB\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("notes for you.txt -> NOTESFOR.TXT\n"), std::string::npos) << r.out;
  // The search minds case, so the line about README.Debian cannot match it.
  EXPECT_EQ(r.out.find("README.DEB ->"), std::string::npos) << r.out;

  const ProcessResult list = RunProcess(SFX_UNSFX_PATH, {"-l", "--json", "OUT.SFX"}, dir.path());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const nlohmann::json doc = nlohmann::json::parse(list.out);
  ASSERT_EQ(doc["entries"].size(), 3u);
  EXPECT_EQ(doc["entries"][0]["name"], "README~1.DEB");
  EXPECT_EQ(doc["entries"][0]["comment"], "the Debian one");
  EXPECT_EQ(doc["entries"][1]["name"], "README.DEB");
  EXPECT_EQ(doc["entries"][2]["name"], "NOTESFOR.TXT");

  // With --exact a name that would need shortening is an error, and no output may be left behind.
  const ProcessResult exact =
      Mksfx({"-s", SFX_EXTRACTOR_PATH, "--exact", "-o", "EXACT.SFX", "README.Debian"}, dir.path());
  EXPECT_NE(exact.exitCode, 0);
  EXPECT_NE(exact.err.find("not a valid 8.3 file name"), std::string::npos) << exact.err;
  EXPECT_FALSE(PathExists(dir / "EXACT.SFX"));
}

TEST(Mksfx, OutputIsReproducibleAndSourceDateEpochClampsLaterDates) {
  ScratchDir dir;
  std::string text;
  // About 41 KB of text that repeats every 37 lines, so the comparison covers more than a few
  // short bytes.
  for (int i = 0; i < 2000; ++i) text += "reproducible line " + std::to_string(i % 37) + "\n";
  ASSERT_TRUE(WriteBytes(dir / "NEW.TXT", ToBytes(text), 0644));
  ASSERT_TRUE(WriteBytes(dir / "OLD.TXT", ToBytes("old"), 0644));
  SetTime(dir / "NEW.TXT", 1767225600);  // 2026-01-01 00:00:00 UTC
  SetTime(dir / "OLD.TXT", 1577836800);  // 2020-01-01 00:00:00 UTC
  // The fallback name stored in the stub otherwise follows the output name, so -f must fix it or
  // A.SFX and B.SFX would differ.
  const std::vector<std::string> args = {"-s", SFX_EXTRACTOR_PATH, "-q",      "-f",     "SAME.EXE",
                                         "-c", "comment",          "NEW.TXT", "OLD.TXT"};
  auto with = [&](const std::string& out) {
    std::vector<std::string> a = args;
    a.insert(a.begin(), {"-o", out});
    return a;
  };
  ASSERT_EQ(Mksfx(with("A.SFX"), dir.path()).exitCode, 0);
  ASSERT_EQ(Mksfx(with("B.SFX"), dir.path()).exitCode, 0);
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(ReadBytes(dir / "A.SFX", a));
  ASSERT_TRUE(ReadBytes(dir / "B.SFX", b));
  EXPECT_TRUE(a == b);

  // 2024-06-01 12:00:00 UTC: the later file takes it, the older keeps its own.
  ASSERT_EQ(Mksfx(with("C.SFX"), dir.path(), "1717243200").exitCode, 0);
  ASSERT_EQ(Mksfx(with("D.SFX"), dir.path(), "1717243200").exitCode, 0);
  std::vector<uint8_t> c, d;
  ASSERT_TRUE(ReadBytes(dir / "C.SFX", c));
  ASSERT_TRUE(ReadBytes(dir / "D.SFX", d));
  EXPECT_TRUE(c == d);
  // Entries are listed in command line order: NEW.TXT is entry 0 and OLD.TXT entry 1.
  const ProcessResult list = RunProcess(SFX_UNSFX_PATH, {"-l", "--json", "C.SFX"}, dir.path());
  ASSERT_EQ(list.exitCode, 0) << list.err;
  const nlohmann::json doc = nlohmann::json::parse(list.out);
  EXPECT_EQ(doc["entries"][0]["modified"], "2024-06-01T12:00:00");
  EXPECT_EQ(doc["entries"][1]["modified"], "2020-01-01T00:00:00");
}

}  // namespace
}  // namespace sfx::e2e
