// The command line: an optional output directory word (the last one wins)
// and the option /W, which overwrites existing files without asking.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sfx::app {

enum class TailResult { Ok, WordTooLong };

// Parses a DOS command tail (code page 437, ended by a carriage return) into
// the OutputPrefix (80 bytes: empty, or the word ending in '\' or ':') and the
// OverwriteFlag. A directory word that does not fit, with the backslash that
// may be appended and the NUL, is refused rather than cut; outputPrefix then
// holds the empty string.
TailResult ParseCommandTail(const char* tail, char* outputPrefix, uint8_t& overwriteFlag);

enum class ArgumentsResult { Ok, Unrepresentable, TooLong };

// Builds the command tail from Linux arguments, joined by single spaces and
// ended by a carriage return. An argument beginning with '/' and longer than
// two characters is a path; every '/' in a path or word is given as '\'. "/W",
// "/w", "-w" and "-W" set the overwrite option; any other two-character "/x"
// or "-x" is an option letter. Each argument is turned from UTF-8 into code
// page 437. An argument holding white space, a control character or a
// character code page 437 lacks cannot be expressed: Unrepresentable, with
// *badArgument set to its index.
ArgumentsResult BuildCommandTail(int argc, const char* const* argv, char* tail,
                                 size_t capacity, int* badArgument);

}  // namespace sfx::app
