/*
 * Turns host file names into 8.3 names that differ from one another for an archive. MapDosNames
 * makes two passes: the first keeps names that are valid already and records them as taken, the
 * second sends the rest through ShortDosName and numbers those that clash. ShortDosName decodes
 * with NextCodePoint and maps each character on its own, so malformed bytes become '_' and don't
 * fail the name.
 */
#include "builder/dos_names.h"

#include <cstdint>
#include <cstring>

#include "builder/archive_writer.h"
#include "sys/cp437.h"

namespace sfx::builder {

namespace {

// One character as a DOS name holds it: 0 to drop it, '.' for a dot.
char DosChar(uint32_t cp, bool valid) {
  if (!valid) return '_';
  if (cp == ' ') return 0;
  if (cp == '.') return '.';
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp - 'a' + 'A');
  if ((cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return static_cast<char>(cp);
  // The lower bound also keeps a zero cp from strchr, which would match the string's terminating
  // NUL.
  if (cp < 0x80)
    return cp > 0x20 && cp < 0x7F && std::strchr("!#$%&'()-@^_`{}~", static_cast<int>(cp))
               ? static_cast<char>(cp)
               : '_';
  // A result below 0x80 is turned into '_' as well, so only the upper half of the code page gets
  // through here.
  const int c = sys::UnicodeToCp437(cp);
  return c >= 0x80 ? static_cast<char>(c) : '_';
}

}  // namespace

// The caller must ensure i < s.size(); the first byte is read unchecked and the length test below
// subtracts from the size.
bool NextCodePoint(const std::string& s, size_t& i, uint32_t& cp) {
  const uint8_t b0 = static_cast<uint8_t>(s[i]);
  size_t extra = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  // A sequence cut short moves i by one byte only, so its remaining bytes are decoded afresh: E2
  // 82 at the end of a name gives two failures.
  if (s.size() - i - 1 < extra) {
    ++i;
    return false;
  }
  for (size_t k = 1; k <= extra; ++k) {
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += extra + 1;
  // Here i is already past the whole sequence, so the overlong C0 AF (cp 0x2F, below min 0x80) is
  // a single failure.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  return true;
}

bool SameDosName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    unsigned char x = static_cast<unsigned char>(a[k]);
    unsigned char y = static_cast<unsigned char>(b[k]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string ShortDosName(const std::string& utf8) {
  std::string mapped;  // every character as a DOS name holds it, dots kept
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp = 0;
    const bool valid = NextCodePoint(utf8, i, cp);
    const char c = DosChar(cp, valid);
    if (c == 0) continue;
    if (c == '.' && mapped.empty()) continue;  // leading dots
    mapped.push_back(c);
  }
  while (!mapped.empty() && mapped.back() == '.') mapped.pop_back();
  // "archive.tar.gz" splits into ARCHIVETAR and GZ, and ends as ARCHIVET.GZ.
  const size_t dot = mapped.rfind('.');
  std::string base, ext;
  if (dot == std::string::npos) {
    base = mapped;
  } else {
    for (size_t k = 0; k < dot; ++k) {
      if (mapped[k] != '.') base.push_back(mapped[k]);
    }
    ext = mapped.substr(dot + 1);
  }
  if (base.empty()) base = "_";
  if (base.size() > 8) base.resize(8);
  if (ext.size() > 3) ext.resize(3);
  return ext.empty() ? base : base + "." + ext;
}

std::vector<MappedName> MapDosNames(const std::vector<std::string>& utf8Names) {
  std::vector<MappedName> out(utf8Names.size());
  std::vector<std::string> taken;
  // Valid names first: they are kept whatever comes before them.
  for (size_t i = 0; i < utf8Names.size(); ++i) {
    char dos[64];
    if (utf8Names[i].size() < sizeof dos &&
        sys::HostNameToDos(utf8Names[i].c_str(), dos, sizeof dos) && IsValidDosName(dos) &&
        std::strchr(dos, '\\') == nullptr) {
      out[i] = {dos, false};
      taken.push_back(dos);
    } else {
      out[i] = {"", true};
    }
  }
  for (size_t i = 0; i < utf8Names.size(); ++i) {
    if (!out[i].changed) continue;
    const std::string shortName = ShortDosName(utf8Names[i]);
    std::string name = shortName;
    const size_t dot = shortName.find('.');
    const std::string base = shortName.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : shortName.substr(dot);
    // Each try cuts the original base, so tails never pile up: with README.DEB taken comes
    // README~1.DEB, and at n = 10 READM~10.DEB.
    for (unsigned n = 1;; ++n) {
      bool clash = false;
      for (const std::string& t : taken) clash = clash || SameDosName(t, name);
      if (!clash) break;
      const std::string tail = "~" + std::to_string(n);
      name = base.substr(0, 8 - tail.size()) + tail + ext;
    }
    out[i].dos = name;
    taken.push_back(name);
  }
  return out;
}

}  // namespace sfx::builder
