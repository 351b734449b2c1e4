// 8.3 names for files as people have them: a host base name that is not a
// valid 8.3 name is given one, the way DOS tools have always shortened long
// names, with clashes settled by ~1, ~2 and so on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sfx::builder {

// The 8.3 form of one UTF-8 base name, before clashes are looked at: upper
// case; leading dots and blanks dropped; every other character a DOS name
// cannot hold (a control character, one of "*+,/:;<=>?[\]|, a character code
// page 437 lacks, or bytes that are not UTF-8) turned into '_'; the base (up
// to the last dot, its own dots dropped) cut to 8 characters and the
// extension to 3. Never empty: a name of nothing but dots becomes "_".
std::string ShortDosName(const std::string& utf8);

// Decodes one UTF-8 character at s[i] into cp and moves i past it; false for
// a malformed, overlong or surrogate sequence (i then moved past what was
// read of it, at least one byte).
bool NextCodePoint(const std::string& s, size_t& i, uint32_t& cp);

// Two 8.3 names are the same name when they differ only in the case of
// ASCII letters, as on a DOS disk.
bool SameDosName(const std::string& a, const std::string& b);

struct MappedName {
  std::string dos;  // the code page 437 8.3 name to store
  bool changed;     // false: the name was a valid 8.3 name and is kept as given
};

// The names of all files of one archive, in order. Valid 8.3 names are kept
// (a valid name given twice, ignoring case, is the caller's to refuse); every
// other name gets its ShortDosName, and where that is taken (ignoring case)
// by a kept name or an earlier mapped one, the base is cut so that ~1, ~2...
// fits within 8 characters, with the first number that is free.
std::vector<MappedName> MapDosNames(const std::vector<std::string>& utf8Names);

}  // namespace sfx::builder
