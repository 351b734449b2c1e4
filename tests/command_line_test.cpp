/*
 * Checks how the words after the program's name become the settings of a run. Each row of a table
 * is turned into an argv, read by ReadArguments, and compared with the expected request, folder,
 * overwrite rule, mode and quiet flag. When words contradict each other, the rows fix which one
 * holds and what is still reported beside a refusal or a request for help. A separate test covers
 * an argv with no words, not even the program's name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace sfx::app {
namespace {

struct WordsCase {
  std::vector<std::string> words;  // after the program's name
  Request request;
  const char* folder;  // null: none
  uint8_t overwrite;
  RunMode mode;
  uint8_t quiet;
  const char* word;  // the word a refusal names
};

// 5 + 295 = 300 characters. It is a global because a table row keeps a pointer into it, which must
// stay valid while the tests run.
const std::string Long300 = "/tmp/" + std::string(295, 'd');

class WordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(WordsTest, GiveTheRunsSettings) {
  const WordsCase& c = GetParam();
  // Options start at index 1, behind this name. No null pointer closes the vector, so the count is
  // what ends the words.
  std::vector<const char*> argv = {"PHOTOS.SFX"};
  for (const std::string& w : c.words) argv.push_back(w.c_str());
  const Arguments a = ReadArguments(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(a.request, c.request);
  if (c.folder == nullptr) {
    EXPECT_EQ(a.folder, nullptr);
  } else {
    ASSERT_NE(a.folder, nullptr);
    EXPECT_STREQ(a.folder, c.folder);
  }
  EXPECT_EQ(a.overwriteFlag, c.overwrite);
  EXPECT_EQ(a.mode, c.mode);
  EXPECT_EQ(a.quiet, c.quiet);
  // A row with no word leaves a.word unchecked.
  if (c.word != nullptr) {
    ASSERT_NE(a.word, nullptr);
    EXPECT_STREQ(a.word, c.word);
  }
}

constexpr auto Run = Request::Run;
constexpr auto Extract = RunMode::Extract;

// After "--" words are no longer options, so "-x" and "/W" become folders. Unknown letters differ
// by their sign: "/X" is ignored, "-x" is refused and named. A second folder is refused with the
// first one kept: "out", "more" gives folder "out" and word "more". Help keeps a folder already
// read. The Polish name is split into several literals because a hex escape takes in as many hex
// digits as follow, so "\x99" directly before "c" would swallow the letter.
INSTANTIATE_TEST_SUITE_P(
    Words, WordsTest,
    ::testing::Values(
        WordsCase{{}, Run, nullptr, OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"out"}, Run, "out", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"/W"}, Run, nullptr, OverwriteAlways, Extract, 0, nullptr},
        WordsCase{{"/w"}, Run, nullptr, OverwriteAlways, Extract, 0, nullptr},
        WordsCase{{"-w"}, Run, nullptr, OverwriteAlways, Extract, 0, nullptr},
        WordsCase{{"-W"}, Run, nullptr, OverwriteAlways, Extract, 0, nullptr},
        // A lone slash is an empty option; the W after it is a folder word.
        WordsCase{{"/", "W"}, Run, "W", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"/W", "out"}, Run, "out", OverwriteAlways, Extract, 0, nullptr},
        WordsCase{{"out", "/W"}, Run, "out", OverwriteAlways, Extract, 0, nullptr},
        // Any other option letter is ignored.
        WordsCase{{"/X"}, Run, nullptr, OverwriteAsk, Extract, 0, nullptr},
        // A word of more than two characters that begins with '/' is a path.
        WordsCase{{"/Wxyz"}, Run, "/Wxyz", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"/tmp/out"}, Run, "/tmp/out", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"--"}, Run, nullptr, OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"--", "-x"}, Run, "-x", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"--", "/W"}, Run, "/W", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"-x"}, Request::UnknownOption, nullptr, OverwriteAsk, Extract, 0, "-x"},
        WordsCase{{"-"}, Request::UnknownOption, nullptr, OverwriteAsk, Extract, 0, "-"},
        WordsCase{{"--lists"}, Request::UnknownOption, nullptr, OverwriteAsk, Extract, 0,
                  "--lists"},
        WordsCase{{"out", "more"}, Request::TwoFolders, "out", OverwriteAsk, Extract, 0, "more"},
        WordsCase{{"my photos"}, Run, "my photos", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"zdj\xC4\x99" "cia \xC5\x82\xC3\xB3" "d\xC5\xBA"}, Run,
                  "zdj\xC4\x99" "cia \xC5\x82\xC3\xB3" "d\xC5\xBA", OverwriteAsk, Extract, 0,
                  nullptr},
        WordsCase{{Long300}, Run, Long300.c_str(), OverwriteAsk, Extract, 0, nullptr},
        // Of -n and -w, and of -l and -t, the last one holds.
        WordsCase{{"-n"}, Run, nullptr, OverwriteNever, Extract, 0, nullptr},
        WordsCase{{"-n", "/W"}, Run, nullptr, OverwriteAlways, Extract, 0, nullptr},
        WordsCase{{"-w", "-n"}, Run, nullptr, OverwriteNever, Extract, 0, nullptr},
        WordsCase{{"-l"}, Run, nullptr, OverwriteAsk, RunMode::List, 0, nullptr},
        WordsCase{{"--list"}, Run, nullptr, OverwriteAsk, RunMode::List, 0, nullptr},
        WordsCase{{"-t", "out"}, Run, "out", OverwriteAsk, RunMode::Test, 0, nullptr},
        WordsCase{{"--test", "-l"}, Run, nullptr, OverwriteAsk, RunMode::List, 0, nullptr},
        WordsCase{{"-q"}, Run, nullptr, OverwriteAsk, Extract, 1, nullptr},
        WordsCase{{"--quiet", "-t"}, Run, nullptr, OverwriteAsk, RunMode::Test, 1, nullptr},
        WordsCase{{"-h"}, Request::Help, nullptr, OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"out", "--help"}, Request::Help, "out", OverwriteAsk, Extract, 0, nullptr},
        WordsCase{{"--version"}, Request::Version, nullptr, OverwriteAsk, Extract, 0, nullptr}));

TEST(Words, NoWordsAtAll) {
  // A program may be started with no argv[0].
  const char* argv[] = {nullptr};
  // With a count of 0 the result must be a plain run into no named folder, without argv[0] being
  // needed.
  const Arguments a = ReadArguments(0, argv);
  EXPECT_EQ(a.request, Request::Run);
  EXPECT_EQ(a.folder, nullptr);
}

}  // namespace
}  // namespace sfx::app
