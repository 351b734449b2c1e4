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
// The lookup structure maps keys (prefix code, byte) to slots (ChildTable).
// When a slot is reused, its old key is dropped and its new key added;
// entries that extend it keep their keys (slot number, byte), so their strings
// follow the slot's new string, exactly as the decoder's chains do. A key held
// by two slots keeps the first; the second is simply never sent and ages away.
// A reused slot that lands on its own chain forms a cycle that no key from a
// literal reaches, so the encoder can never send it.
#include <cstdint>
#include <climits>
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
// The window of run-length coded bytes: Horizon bytes at least beyond the
// position (the parse reads at most (LookAhead + 1) * (LastSlot + 1) bytes
// ahead), in a buffer of WindowSize.
constexpr size_t Horizon = size_t{1} << 16;
constexpr size_t WindowSize = (size_t{1} << 20) + Horizon;
static_assert((LookAhead + 1) * (LastSlot + 1) + 64 < Horizon);

// The dictionary's keys (prefix code, byte) -> slot: at most 7935 of them in
// an open-addressed table of 16384 places with linear probing and deletion by
// shifting back. It takes 96 KB, where a direct table of every possible key
// took 4 MB: the walks along the strings, one lookup per byte, are what the
// encoder spends its time on, and they now stay in the processor's second
// level cache (the direct table made the encoder 4 times slower).
class ChildTable {
 public:
  ChildTable() {
    std::memset(keys_, 0xFF, sizeof keys_);
  }

  // The slot of key, or 0.
  uint16_t Find(uint32_t key) const {
    for (uint32_t i = Home(key);; i = (i + 1) & Mask) {
      if (keys_[i] == key) return slots_[i];
      if (keys_[i] == Empty) return 0;
    }
  }

  // Adds key, which is not there.
  void Insert(uint32_t key, uint16_t slot) {
    uint32_t i = Home(key);
    while (keys_[i] != Empty) i = (i + 1) & Mask;
    keys_[i] = key;
    slots_[i] = slot;
  }

  // Drops key, which is there: the entries behind it in its run move up so
  // that every key stays reachable from its home place.
  void Erase(uint32_t key) {
    uint32_t i = Home(key);
    while (keys_[i] != key) i = (i + 1) & Mask;
    for (uint32_t j = (i + 1) & Mask; keys_[j] != Empty; j = (j + 1) & Mask) {
      const uint32_t home = Home(keys_[j]);
      // The entry at j may fill the hole at i unless its home lies in (i, j].
      if (((j - home) & Mask) >= ((j - i) & Mask)) {
        keys_[i] = keys_[j];
        slots_[i] = slots_[j];
        i = j;
      }
    }
    keys_[i] = Empty;
  }

 private:
  static constexpr unsigned Bits = 14;
  static constexpr uint32_t Mask = (1u << Bits) - 1;
  static constexpr uint32_t Empty = 0xFFFFFFFFu;
  static uint32_t Home(uint32_t key) { return (key * 2654435761u) >> (32 - Bits); }

  uint32_t keys_[1u << Bits];
  uint16_t slots_[1u << Bits];
};

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out)
      : bits_(out) {
    std::memset(history_, 0, sizeof history_);
  }

  // Codes what coder gives. The run-length coded bytes pass through a window
  // that always holds Horizon bytes beyond the current position (or all the
  // rest): more than the parse ever looks at, since it weighs at most four
  // strings ahead and a string has at most LastSlot + 1 bytes. False when
  // the control told it to give up.
  bool Run(RunCoder& coder, const PackControl* control) {
    std::vector<uint8_t> window(WindowSize);
    size_t n = 0;  // bytes in the window; the end of the data once it is all in
    bool exhausted = false;
    auto fill = [&] {
      while (!exhausted && WindowSize - n >= 64) {
        const size_t got = coder.Next(window.data() + n, WindowSize - n);
        if (got == 0) exhausted = true;
        n += got;
      }
    };
    fill();
    const uint8_t* const d = window.data();
    std::vector<uint16_t> path;
    path.reserve(LastSlot + 1);
    int previous = 0;
    size_t pos = 0;
    unsigned sinceCheck = 0;
    while (pos < n) {
      if (!exhausted && n - pos < Horizon) {
        // Positions move with the bytes: the walks kept are let go.
        std::memmove(window.data(), window.data() + pos, n - pos);
        n -= pos;
        pos = 0;
        ForgetAll();
        fill();
      }
      if (control != nullptr && ++sinceCheck == 4096) {
        sinceCheck = 0;
        // The input bytes behind the position, taking the coded bytes still
        // ahead in the window as that many of the input.
        const size_t ahead = n - pos;
        const size_t done = coder.Consumed() > ahead ? coder.Consumed() - ahead : 0;
        control->Done(done);
        if (control->Exceeded(bits_.Size()) || control->Behind(done, bits_.Size())) return false;
      }
      const uint8_t first = d[pos];
      int code = -static_cast<int>(first) - 1;
      size_t len = 1;
      path.clear();
      while (pos + len < n) {
        const uint16_t s = child_.Find(Key(code, d[pos + len]));
        if (s == 0) break;
        path.push_back(s);
        code = s;
        ++len;
      }
      // A shorter string of the chain, if the strings after it reach further
      // than those after the longest: fewer codes in all.
      if (len > 1) {
        if (++stamp_ == 0) {
          for (Memo& m : memo_) m.stamp = 0;
          stamp_ = 1;
        }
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
      pos += len;
      if (previous != 0) Update(d, n, pos, code, previous, first);
      previous = code;
    }
    Send(0);
    bits_.Flush();
    return control == nullptr || !control->Exceeded(bits_.Size());
  }

 private:
  // How many bytes the longest string at `at` covers, as the dictionary
  // stands now. Walks are kept from step to step (the parse looks at the same
  // positions again as it moves on) and dropped when the dictionary changes
  // under them; see Forget.
  size_t Match(const uint8_t* d, size_t n, size_t at) {
    Walk& w = walks_[at & (WalkCacheSize - 1)];
    if (w.at == at) return w.length;
    int code = -static_cast<int>(d[at]) - 1;
    size_t len = 1;
    uint64_t slots = 0;
    while (at + len < n) {
      const uint16_t s = child_.Find(Key(code, d[at + len]));
      if (s == 0) break;
      slots |= uint64_t{1} << (s & 63);
      code = s;
      ++len;
    }
    w.at = at;
    w.length = static_cast<uint32_t>(len);
    w.lastCode = code;
    w.slots = slots;
    live_.push_back(at);
    return len;
  }

  // The dictionary changes by one key added and at most one dropped per
  // step. A kept walk that ends at the added key's prefix with the key's byte
  // next would now go further; one that passed through the slot whose key is
  // dropped would now stop short. Those are forgotten (the slot test by a
  // 64-bit mask of the slots passed, so now and then one too many), and so
  // is every walk behind the parse.
  void Forget(const uint8_t* d, size_t n, size_t pos, int addedPrefix, uint8_t addedByte,
              int droppedSlot) {
    size_t keep = 0;
    for (const size_t at : live_) {
      Walk& w = walks_[at & (WalkCacheSize - 1)];
      if (w.at != at) continue;  // already overwritten
      const size_t end = at + w.length;
      if (at < pos || (w.lastCode == addedPrefix && end < n && d[end] == addedByte) ||
          (droppedSlot > 0 && (w.slots >> (droppedSlot & 63) & 1) != 0)) {
        w.at = SIZE_MAX;
        continue;
      }
      live_[keep++] = at;
    }
    live_.resize(keep);
  }

  void ForgetAll() {
    for (const size_t at : live_) walks_[at & (WalkCacheSize - 1)].at = SIZE_MAX;
    live_.clear();
  }

  // One step's memory of Match and Reach by position: the dictionary does not
  // change while a step weighs its choices, and the tree of choices meets the
  // same positions many times over.
  struct Memo {
    size_t at = SIZE_MAX;
    uint32_t stamp = 0;
    uint32_t match = 0;
    uint32_t reach[LookAhead + 1] = {};  // 0: not known yet
  };
  Memo& MemoAt(size_t at) {
    size_t i = at & (MemoSize - 1);
    for (;;) {
      Memo& m = memo_[i];
      if (m.stamp != stamp_) {
        m = Memo{};
        m.at = at;
        m.stamp = stamp_;
        return m;
      }
      if (m.at == at) return m;
      i = (i + 1) & (MemoSize - 1);
    }
  }

  // How many bytes `strings` strings from `at` cover at most, each one the
  // longest there or one of the LookBack shorter strings of its chain.
  size_t Reach(const uint8_t* d, size_t n, size_t at, unsigned strings) {
    if (at >= n) return 0;
    Memo* const memo = &MemoAt(at);
    if (memo->reach[strings] != 0) return memo->reach[strings];
    if (memo->match == 0) memo->match = static_cast<uint32_t>(Match(d, n, at));
    const size_t m = memo->match;
    if (strings == 1 || at + m >= n) {
      memo->reach[strings] = static_cast<uint32_t>(m);
      return m;
    }
    size_t best = 0;
    for (size_t l = m; l >= 1 && l + LookBack >= m; --l) {
      const size_t reach = l + Reach(d, n, at + l, strings - 1);
      if (reach > best) best = reach;
    }
    memo->reach[strings] = static_cast<uint32_t>(best);
    return best;
  }

  static uint32_t Key(int prefix, uint8_t byte) {
    return static_cast<uint32_t>(prefix + 256) << 8 | byte;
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

  void Update(const uint8_t* d, size_t n, size_t pos, int code, int previous, uint8_t first) {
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
    int dropped = 0;
    if (highestSlot_ < LastSlot) {
      slot = ++highestSlot_;
      if (highestSlot_ >= widthLimit_) {
        ++codeWidth_;
        widthLimit_ = Limit();
      }
    } else {
      slot = Reuse();
      const size_t old = Key(prefix_[slot], suffix_[slot]);
      if (child_.Find(old) == slot) {
        child_.Erase(old);
        dropped = static_cast<int>(slot);
      }
    }
    prefix_[slot] = static_cast<int16_t>(previous);
    suffix_[slot] = first;
    age_[slot] = 2;
    const uint32_t key = Key(previous, first);
    const bool added = child_.Find(key) == 0;
    if (added) child_.Insert(key, static_cast<uint16_t>(slot));
    Forget(d, n, pos, added ? previous : INT32_MIN, first, dropped);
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

  static constexpr size_t MemoSize = 128;
  static constexpr size_t WalkCacheSize = 512;
  struct Walk {
    size_t at = SIZE_MAX;
    uint32_t length = 0;
    int lastCode = 0;
    uint64_t slots = 0;  // bit s & 63 for every slot s the walk passed
  };
  Walk walks_[WalkCacheSize];
  std::vector<size_t> live_;
  BitWriter bits_;
  ChildTable child_;
  Memo memo_[MemoSize];
  uint32_t stamp_ = 0;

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

bool PackAdaptiveLzw(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     const PackControl* control) {
  RunCoder coder(data, size, RunCopies);
  out.clear();
  out.reserve(size / 2 + 16);
  auto encoder = std::make_unique<Encoder>(out);
  return encoder->Run(coder, control);
}

}  // namespace sfx::builder
