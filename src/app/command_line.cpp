/*
 * Turns the argument words into one Arguments record. ReadArguments offers each word to TakeOption
 * first, and a word it declines becomes the output folder. Later options overwrite earlier ones,
 * while a refusal returns at once, so nothing after it can replace the word it names.
 */
#include "app/command_line.h"

#include <cstring>

namespace sfx::app {

namespace {

bool Is(const char* word, const char* option) { return std::strcmp(word, option) == 0; }

// True when the word is one of the options; sets what it asks for.
bool TakeOption(const char* word, Arguments& a) {
  // Testing word[1] first keeps a lone "/" from being read past its end. "/tmp" is too long to
  // match and goes on to be a folder.
  if (word[0] == '/' && (word[1] == '\0' || word[2] == '\0')) {
    if (word[1] == 'W' || word[1] == 'w') a.overwriteFlag = OverwriteAlways;
    return true;  // any other option letter is ignored
  }
  if (word[0] != '-') return false;
  if (Is(word, "-w") || Is(word, "-W")) {
    a.overwriteFlag = OverwriteAlways;
  } else if (Is(word, "-n")) {
    a.overwriteFlag = OverwriteNever;
  } else if (Is(word, "-l") || Is(word, "--list")) {
    a.mode = RunMode::List;
  } else if (Is(word, "-t") || Is(word, "--test")) {
    a.mode = RunMode::Test;
  } else if (Is(word, "-q") || Is(word, "--quiet")) {
    a.quiet = 1;
  } else if (Is(word, "-h") || Is(word, "--help")) {
    a.request = Request::Help;
  } else if (Is(word, "--version")) {
    a.request = Request::Version;
  } else {
    a.request = Request::UnknownOption;
    a.word = word;
  }
  return true;
}

}  // namespace

Arguments ReadArguments(int argc, const char* const* argv) {
  Arguments a;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!optionsEnded && Is(word, "--")) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && TakeOption(word, a)) {
      if (a.request == Request::UnknownOption) return a;
      continue;
    }
    // Tests for null, not for empty text, so "" counts as a folder and a second one is still
    // refused.
    if (a.folder != nullptr) {
      a.request = Request::TwoFolders;
      a.word = word;
      return a;
    }
    a.folder = word;
  }
  return a;
}

}  // namespace sfx::app
