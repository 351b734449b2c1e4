// The command line, read word by word: an optional output folder, /W (or -w)
// to overwrite existing files without asking, and a Linux user's options.
#pragma once

#include <cstdint>

#include "app/run_state.h"

namespace sfx::app {

enum class Request : uint8_t {
  Run,            // extract, list or test
  Help,           // the usage text, nothing read
  Version,        // the version line, nothing read
  UnknownOption,  // refused: the word is in `word`
  TwoFolders,     // refused: the second folder word is in `word`
};

struct Arguments {
  Request request = Request::Run;
  uint8_t overwriteFlag = OverwriteAsk;
  RunMode mode = RunMode::Extract;
  uint8_t quiet = 0;
  const char* folder = nullptr;  // as typed; null when none was given
  const char* word = nullptr;    // the word a refusal is about
};

// Each word on its own:
//   -w -W /w /W       overwrite without asking     -n    never overwrite
//   -l --list         list                         -t --test   test
//   -q --quiet        quiet                        -h --help   usage
//   --version         version
//   --                every later word is a folder word
//   "/" or any other two-character /x: an empty option or an option letter,
//                     ignored
//   any other word beginning with '-': an unknown option
//   any other word:   the output folder (a second one is refused)
// Of -n and -w, and of -l and -t, the one given last holds. The first
// refusal ends the reading.
Arguments ReadArguments(int argc, const char* const* argv);

}  // namespace sfx::app
