#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace sfx::app {
namespace {

struct TailCase {
  const char* tail;  // without its carriage return
  const char* prefix;
  uint8_t overwrite;
};

class TailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailTest, GivesPrefixAndFlag) {
  const TailCase& c = GetParam();
  const std::string tail = std::string(c.tail) + "\r";
  char prefix[80];
  std::memset(prefix, 'Z', sizeof prefix);
  uint8_t overwrite = 0;
  ASSERT_EQ(ParseCommandTail(tail.c_str(), prefix, overwrite), TailResult::Ok);
  EXPECT_STREQ(prefix, c.prefix);
  EXPECT_EQ(overwrite, c.overwrite);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TailTest,
    ::testing::Values(TailCase{"", "", 0}, TailCase{"OUT", "OUT\\", 0},
                      TailCase{"C:\\OUT\\", "C:\\OUT\\", 0}, TailCase{"C:", "C:", 0},
                      TailCase{"A B", "B\\", 0}, TailCase{"LONGERWORD B", "B\\", 0},
                      TailCase{"/w", "", 1}, TailCase{"/W", "", 1}, TailCase{"/Wxyz", "", 1},
                      TailCase{"/X", "", 0}, TailCase{"/ W", "W\\", 0},
                      TailCase{"/W\tOUT", "", 1}, TailCase{"OUT/W", "OUT/W\\", 0},
                      TailCase{"C:\\OUT /W", "C:\\OUT\\", 1}, TailCase{"/W C:\\OUT", "C:\\OUT\\", 1},
                      TailCase{"/", "", 0}, TailCase{"/X OUT", "OUT\\", 0},
                      TailCase{"  \t OUT\t", "OUT\\", 0},
                      // Codes 0x80 and up are ordinary characters of a word.
                      TailCase{"\x81\xE1", "\x81\xE1\\", 0}));

TEST(CommandTail, StopsAtTheCarriageReturn) {
  char prefix[80];
  uint8_t overwrite = 0;
  ASSERT_EQ(ParseCommandTail("OUT\r/W NEXT", prefix, overwrite), TailResult::Ok);
  EXPECT_STREQ(prefix, "OUT\\");
  EXPECT_EQ(overwrite, 0);
}

TEST(CommandTail, LongestWordsThatFit) {
  char prefix[80];
  uint8_t overwrite = 0;
  const std::string word78(78, 'D');  // 78 characters, the backslash, the NUL
  ASSERT_EQ(ParseCommandTail((word78 + "\r").c_str(), prefix, overwrite), TailResult::Ok);
  EXPECT_EQ(std::string(prefix), word78 + "\\");
  const std::string word79 = std::string(78, 'D') + "\\";  // needs no backslash
  ASSERT_EQ(ParseCommandTail((word79 + "\r").c_str(), prefix, overwrite), TailResult::Ok);
  EXPECT_EQ(std::string(prefix), word79);
}

TEST(CommandTail, RefusesAWordTooLongRatherThanCuttingIt) {
  char guard[200];
  std::memset(guard, 'G', sizeof guard);
  char* prefix = guard;  // 80 bytes used, the rest must stay untouched
  uint8_t overwrite = 0;
  for (const std::string& word : {std::string(79, 'D'), std::string(79, 'D') + "\\",
                                  std::string(126, 'D')}) {
    EXPECT_EQ(ParseCommandTail((word + "\r").c_str(), prefix, overwrite), TailResult::WordTooLong)
        << word.size();
    EXPECT_STREQ(prefix, "");
    for (size_t i = 80; i < sizeof guard; ++i) ASSERT_EQ(guard[i], 'G');
  }
}

struct ArgsCase {
  std::vector<const char*> args;
  const char* tail;  // without its carriage return
};

class ArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ArgsTest, BuildsTheTail) {
  std::vector<const char*> argv{"extractor"};
  for (const char* a : GetParam().args) argv.push_back(a);
  char tail[512];
  int bad = -1;
  ASSERT_EQ(BuildCommandTail(static_cast<int>(argv.size()), argv.data(), tail, sizeof tail, &bad),
            ArgumentsResult::Ok);
  EXPECT_EQ(std::string(tail), std::string(GetParam().tail) + "\r");
}

INSTANTIATE_TEST_SUITE_P(
    Linux, ArgsTest,
    ::testing::Values(ArgsCase{{}, ""}, ArgsCase{{"-w"}, "/w"}, ArgsCase{{"-W"}, "/W"},
                      ArgsCase{{"/w"}, "/w"}, ArgsCase{{"/x"}, "/x"},
                      ArgsCase{{"/tmp/out"}, "\\tmp\\out"}, ArgsCase{{"/ab"}, "\\ab"},
                      ArgsCase{{"out/sub"}, "out\\sub"}, ArgsCase{{"out", "-w"}, "out /w"},
                      ArgsCase{{"-long"}, "-long"},
                      // UTF-8 in, code page 437 out.
                      ArgsCase{{"\xC3\xBC" "ber"}, "\x81" "ber"},
                      ArgsCase{{"\xE2\x95\x94"}, "\xC9"}));

TEST(CommandArguments, LinuxArgumentsReachTheParserAsDosWords) {
  const char* argv[] = {"extractor", "/tmp/out", "-W"};
  char tail[512];
  ASSERT_EQ(BuildCommandTail(3, argv, tail, sizeof tail, nullptr), ArgumentsResult::Ok);
  char prefix[80];
  uint8_t overwrite = 0;
  ASSERT_EQ(ParseCommandTail(tail, prefix, overwrite), TailResult::Ok);
  EXPECT_STREQ(prefix, "\\tmp\\out\\");
  EXPECT_EQ(overwrite, 1);
}

TEST(CommandArguments, RefusesWhatADosTailCannotCarry) {
  const std::vector<const char*> bad = {
      "a b",           "a\tb",          "new\nline", "\x01",
      "\xF0\x9F\x98\x80",  // an emoji
      "\xE2\x82\xAC",      // the euro sign, not in code page 437
      "\xC3",              // cut UTF-8
      "\xFF",              // not UTF-8
  };
  for (const char* arg : bad) {
    const char* argv[] = {"extractor", "ok", arg};
    char tail[512];
    int index = -1;
    EXPECT_EQ(BuildCommandTail(3, argv, tail, sizeof tail, &index),
              ArgumentsResult::Unrepresentable)
        << arg;
    EXPECT_EQ(index, 2);
  }
}

TEST(CommandArguments, RefusesATailThatDoesNotFit) {
  const std::string word(600, 'a');
  const char* argv[] = {"extractor", word.c_str()};
  char tail[512];
  EXPECT_EQ(BuildCommandTail(2, argv, tail, sizeof tail, nullptr), ArgumentsResult::TooLong);
}

}  // namespace
}  // namespace sfx::app
