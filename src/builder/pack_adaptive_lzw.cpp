// The method-10 encoder.
//
// The data first goes through the run-length coding, with only runs of at
// least RunCopies copies after their literal made into a marker and a count:
// shorter runs cost the LZW stage little, while every marker it carries sends
// a string down the decoder's slow path. The adaptive LZW stage then runs
// the decoder's dictionary step for step, so that every code it sends names a
// slot the decoder has at the moment it reads it, with the same string:
//
//   - the code for the longest string at the current position that the
//     dictionary holds right now (an entry is made only after the code that
//     follows it, so a code never names the slot about to be made), or for a
//     shorter string of the same chain when that lets the next few strings
//     reach further: fewer codes make a smaller entry that also expands
//     faster, since the decoder's time goes mostly by the number of codes;
//   - every slot on that code's chain gets age 4, as the decoder's walk does;
//   - for every code but the first: the history flag, the mode switch, the next
//     slot or the one the reuse search gives, and the entry (previous code,
//     first byte of this code's string) with age 2;
//   - the code is written with the mode and width in force before that update.
//
// How far to look was measured by the decoder's time on the benchmark data:
// two strings ahead with four shorter ones weighed took 10 percent fewer codes
// than the longest match every time, and three strings ahead with two shorter
// ones 2.5 percent fewer again. Looking further, or weighing more, found few
// more; a parse that outright takes the fewest codes over the next 20 bytes
// took another 2.5 percent fewer on text.bin but expanded more slowly, its
// string lengths following each other less regularly, so that the decoder's
// branch at a string's end missed more often.
//
// The lookup structure is a direct table child[(prefix + 256) * 256 + byte] ->
// slot. When a slot is reused, its old key is dropped and its new key added;
// entries that extend it keep their keys (slot number, byte), so their strings
// follow the slot's new string, exactly as the decoder's chains do. A key held
// by two slots keeps the first; the second is simply never sent and ages away.
// A reused slot that lands on its own chain forms a cycle that no key from a
// literal reaches, so the encoder can never send it.
#include <cstring>
#include <memory>
#include <vector>

#include "builder/bit_writer.h"
#include "builder/pack.h"

namespace sfx::builder {

namespace {

constexpr unsigned LastSlot = 7935;
constexpr unsigned HistoryLength = 500;
constexpr unsigned PackedThreshold = 375;
// The shortest run, in copies after its literal, that the run-length coding
// in front takes.
constexpr size_t RunCopies = 12;
// How many strings shorter than the longest match the parse weighs at each
// step, and how many strings after the current one it looks at.
constexpr size_t LookBack = 2;
constexpr unsigned LookAhead = 3;

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out)
      : bits_(out), child_(static_cast<size_t>(LastSlot + 1 + 256) * 256, 0) {
    std::memset(history_, 0, sizeof history_);
  }

  void Run(const uint8_t* d, size_t n) {
    std::vector<uint16_t> path;
    path.reserve(LastSlot + 1);
    int previous = 0;
    size_t pos = 0;
    while (pos < n) {
      const uint8_t first = d[pos];
      int code = -static_cast<int>(first) - 1;
      size_t len = 1;
      path.clear();
      while (pos + len < n) {
        const uint16_t s = child_[Key(code, d[pos + len])];
        if (s == 0) break;
        path.push_back(s);
        code = s;
        ++len;
      }
      // A shorter string of the chain, if the strings after it reach further
      // than those after the longest: fewer codes in all.
      if (len > 1) {
        size_t bestLen = len;
        size_t bestReach = len + Reach(d, n, pos + len, LookAhead);
        for (size_t l = len - 1; l >= 1 && l + LookBack >= len; --l) {
          const size_t reach = l + Reach(d, n, pos + l, LookAhead);
          if (reach > bestReach) {
            bestReach = reach;
            bestLen = l;
          }
        }
        if (bestLen != len) {
          len = bestLen;
          path.resize(len - 1);
          code = len == 1 ? -static_cast<int>(first) - 1 : path.back();
        }
      }
      Send(code);
      for (const uint16_t s : path) age_[s] = 4;
      if (previous != 0) Update(code, previous, first);
      previous = code;
      pos += len;
    }
    Send(0);
    bits_.Flush();
  }

 private:
  // How many bytes the longest string at `at` covers, as the dictionary
  // stands now.
  size_t Match(const uint8_t* d, size_t n, size_t at) const {
    int code = -static_cast<int>(d[at]) - 1;
    size_t len = 1;
    while (at + len < n) {
      const uint16_t s = child_[Key(code, d[at + len])];
      if (s == 0) break;
      code = s;
      ++len;
    }
    return len;
  }

  // How many bytes `strings` strings from `at` cover at most, each one the
  // longest there or one of the LookBack shorter strings of its chain.
  size_t Reach(const uint8_t* d, size_t n, size_t at, unsigned strings) const {
    if (at >= n) return 0;
    const size_t m = Match(d, n, at);
    if (strings == 1 || at + m >= n) return m;
    size_t best = 0;
    for (size_t l = m; l >= 1 && l + LookBack >= m; --l) {
      const size_t reach = l + Reach(d, n, at + l, strings - 1);
      if (reach > best) best = reach;
    }
    return best;
  }

  static size_t Key(int prefix, uint8_t byte) {
    return static_cast<size_t>(prefix + 256) * 256 + byte;
  }

  void Send(int code) {
    if (selectorMode_) {
      if (code < 0) {
        bits_.Put(static_cast<uint32_t>(-code - 1) << 1, 9);  // selector 0, byte
      } else {
        bits_.Put(1u | static_cast<uint32_t>(code) << 1, 1 + codeWidth_);
      }
    } else {
      bits_.Put(static_cast<uint32_t>(code + 256), codeWidth_);
    }
  }

  unsigned Limit() const { return (1u << codeWidth_) - (selectorMode_ ? 0u : 256u); }

  void Update(int code, int previous, uint8_t first) {
    const unsigned flag = code > 0 ? 1u : 0u;
    historyCount_ -= history_[historyIndex_];
    history_[historyIndex_] = static_cast<uint8_t>(flag);
    historyCount_ += flag;
    if (++historyIndex_ == HistoryLength) historyIndex_ = 0;
    const bool wanted = historyCount_ < PackedThreshold;
    if (wanted != selectorMode_) {
      selectorMode_ = wanted;
      widthLimit_ = Limit();
    }
    unsigned slot;
    if (highestSlot_ < LastSlot) {
      slot = ++highestSlot_;
      if (highestSlot_ >= widthLimit_) {
        ++codeWidth_;
        widthLimit_ = Limit();
      }
    } else {
      slot = Reuse();
      const size_t old = Key(prefix_[slot], suffix_[slot]);
      if (child_[old] == slot) child_[old] = 0;
    }
    prefix_[slot] = static_cast<int16_t>(previous);
    suffix_[slot] = first;
    age_[slot] = 2;
    uint16_t& key = child_[Key(previous, first)];
    if (key == 0) key = static_cast<uint16_t>(slot);
  }

  unsigned Reuse() {
    unsigned s = lastReused_;
    unsigned best = s;
    unsigned bestAge = 257;
    for (;;) {
      s = s == LastSlot ? 1 : s + 1;
      const unsigned age = age_[s];
      if (age < bestAge) {
        best = s;
        bestAge = age;
      }
      age_[s] = static_cast<uint8_t>(age - 1);
      if (age == 1 || s == lastReused_) break;
    }
    lastReused_ = s;
    return best;
  }

  BitWriter bits_;
  std::vector<uint16_t> child_;
  unsigned codeWidth_ = 1;
  unsigned widthLimit_ = 2;
  bool selectorMode_ = true;
  unsigned highestSlot_ = 0;
  unsigned lastReused_ = 1;
  unsigned historyCount_ = 0;
  unsigned historyIndex_ = 0;
  uint8_t history_[HistoryLength];
  int16_t prefix_[LastSlot + 1] = {};
  uint8_t suffix_[LastSlot + 1] = {};
  uint8_t age_[LastSlot + 1] = {};
};

}  // namespace

bool PackAdaptiveLzw(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  std::vector<uint8_t> coded;
  PackRuns(data, size, RunCopies, coded);
  out.clear();
  out.reserve(coded.size() / 2 + 16);
  auto encoder = std::make_unique<Encoder>(out);
  encoder->Run(coded.data(), coded.size());
  return true;
}

}  // namespace sfx::builder
