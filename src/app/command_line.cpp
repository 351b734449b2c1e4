#include "app/command_line.h"

#include "sys/cp437.h"

namespace sfx::app {

namespace {
constexpr char CarriageReturn = '\r';
constexpr size_t PrefixSize = 80;

bool EndsParse(char c) { return c == CarriageReturn || c == '\0'; }
}  // namespace

TailResult ParseCommandTail(const char* tail, char* outputPrefix, uint8_t& overwriteFlag) {
  size_t write = 0;
  size_t i = 0;
  for (;;) {
    const char c = tail[i];
    if (EndsParse(c)) break;
    if (static_cast<uint8_t>(c) <= 0x20) {
      ++i;
      continue;
    }
    if (c == '/') {
      ++i;
      const char letter = tail[i];
      if (EndsParse(letter)) break;
      if (letter == ' ') {
        ++i;
        continue;
      }
      if (letter == 'W' || letter == 'w') overwriteFlag = 1;
      // Only a space ends an option word; everything up to it is ignored.
      while (!EndsParse(tail[i]) && tail[i] != ' ') ++i;
      if (EndsParse(tail[i])) break;
      ++i;
      continue;
    }
    // A directory word; the last one wins. Its ending character is not
    // consumed here.
    write = 0;
    while (static_cast<uint8_t>(tail[i]) > 0x20) {
      if (write >= PrefixSize - 1) {
        outputPrefix[0] = '\0';
        return TailResult::WordTooLong;
      }
      outputPrefix[write++] = tail[i++];
    }
    const char lastCopied = outputPrefix[write - 1];
    if (lastCopied != '\\' && lastCopied != ':') {
      if (write >= PrefixSize - 1) {
        outputPrefix[0] = '\0';
        return TailResult::WordTooLong;
      }
      outputPrefix[write++] = '\\';
    }
  }
  outputPrefix[write] = '\0';
  return TailResult::Ok;
}

namespace {

enum class Append { Ok, Unrepresentable, NoRoom };

// Appends the code page 437 form of one UTF-8 argument, '/' given as '\'.
Append AppendArgument(const char* arg, char* tail, size_t capacity, size_t& used) {
  const auto* p = reinterpret_cast<const uint8_t*>(arg);
  while (*p != 0) {
    uint32_t cp = 0;
    int extra = 0;
    if (*p < 0x80) {
      cp = *p;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      return Append::Unrepresentable;
    }
    ++p;
    for (int k = 0; k < extra; ++k, ++p) {
      if ((*p & 0xC0) != 0x80) return Append::Unrepresentable;
      cp = (cp << 6) | (*p & 0x3F);
    }
    if (cp <= 0x20 || cp == 0x7F) return Append::Unrepresentable;  // white space, controls
    const int c = cp == '/' ? '\\' : sys::UnicodeToCp437(cp);
    if (c < 0) return Append::Unrepresentable;
    if (used + 2 >= capacity) return Append::NoRoom;
    tail[used++] = static_cast<char>(c);
  }
  return Append::Ok;
}

bool IsOptionWord(const char* arg) {
  return (arg[0] == '/' || arg[0] == '-') && arg[1] != '\0' && arg[2] == '\0';
}

}  // namespace

ArgumentsResult BuildCommandTail(int argc, const char* const* argv, char* tail,
                                 size_t capacity, int* badArgument) {
  size_t used = 0;
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    if (a > 1) {
      if (used + 2 >= capacity) return ArgumentsResult::TooLong;
      tail[used++] = ' ';
    }
    if (IsOptionWord(arg)) {
      // An option: "/x" or "-x" reaches the parser as "/x".
      const auto letter = static_cast<uint8_t>(arg[1]);
      if (letter <= 0x20 || letter >= 0x7F) {
        if (badArgument) *badArgument = a;
        return ArgumentsResult::Unrepresentable;
      }
      if (used + 3 >= capacity) return ArgumentsResult::TooLong;
      tail[used++] = '/';
      tail[used++] = static_cast<char>(letter);
      continue;
    }
    const Append appended = AppendArgument(arg, tail, capacity, used);
    if (appended == Append::NoRoom) return ArgumentsResult::TooLong;
    if (appended == Append::Unrepresentable) {
      if (badArgument) *badArgument = a;
      return ArgumentsResult::Unrepresentable;
    }
  }
  tail[used++] = CarriageReturn;
  tail[used] = '\0';
  return ArgumentsResult::Ok;
}

}  // namespace sfx::app
