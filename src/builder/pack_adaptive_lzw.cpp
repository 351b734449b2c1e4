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
// The lookup structure maps keys (prefix code, byte) to slots (Find). When a
// slot is reused, its old key is dropped and its new key added; entries that
// extend it keep their keys (slot number, byte), so their strings follow the
// slot's new string, exactly as the decoder's chains do. A key held by two
// slots keeps the first; the second is simply never sent and ages away. A
// reused slot that lands on its own chain forms a cycle that no key from a
// literal reaches, so the encoder can never send it.
//
// The time goes into the walks that find the longest string at a position:
// the parse weighs most positions of the data, many of them over several
// steps. So a walk is kept by position and brought up to date as the
// dictionary changes rather than made again (Match), and the reaches built on
// the walks are kept as long as no walk under them can have changed (Reach,
// NewEpoch). Neither changes a choice: the bytes are those of a parse that
// walks every string afresh, which a test checks. On the benchmark files
// `mksfx -m 10` took 13 to 30 per cent less time with this than with the
// walks kept in a list that every step went through to forget those the
// change might touch, and the reaches worked out afresh at every step (the
// spread is that of the shared machine's load from run to run). Tried and no
// faster: walking four neighbouring positions side by side, so that their
// lookups wait for the tables together (the walks the parse never wanted
// cost more than the waits saved), and fetching the next positions' first
// lookups ahead. Weighing one shorter string instead of two packs 0.4 per
// cent larger and was at most a fifth faster, often not faster at all.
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

class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : bits_(out) {
    std::memset(history_, 0, sizeof history_);
    ResetStamps();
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
      evicted_ = false;
      const Walk& longest = Match(d, n, pos);
      const size_t longestLen = longest.length;
      int code = longest.end;
      size_t len = longestLen;
      // A shorter string of the chain, if the strings after it reach further
      // than those after the longest: fewer codes in all.
      if (len > 1) {
        size_t bestLen = len;
        size_t bestReach = len + Reach<LookAhead>(d, n, pos + len);
        for (size_t l = len - 1; l >= 1 && l + LookBack >= len; --l) {
          const size_t reach = l + Reach<LookAhead>(d, n, pos + l);
          if (reach > bestReach) {
            bestReach = reach;
            bestLen = l;
          }
        }
        // The shorter string's code is the longest one's ancestor: a slot
        // made from the key (prefix, byte) has that prefix as prefixCode.
        for (; len > bestLen; --len) code = prefix_[code];
        if (len == 1) code = -static_cast<int>(first) - 1;
      }
      // Reaches kept while a walk they rest on was lost are let go.
      if (evicted_) NewEpoch();
      Send(code);
      // Every slot on the chain gets age 4, as the decoder's walk gives it.
      for (int s = code; s > 0; s = prefix_[s]) age_[s] = 4;
      // The walks of the positions passed are let go: nothing ahead rests on
      // them.
      for (size_t p = pos; p < pos + len; ++p) {
        Walk& w = walks_[p & (WalkCacheSize - 1)];
        if (w.at == p) Drop(w);
      }
      pos += len;
      if (previous != 0) Update(code, previous, first);
      previous = code;
    }
    Send(0);
    bits_.Flush();
    return control == nullptr || !control->Exceeded(bits_.Size());
  }

 private:
  // The longest string at a position as the dictionary stood at version
  // `checked`: its length and the code of its last slot (or literal), and
  // the reaches from the position.
  struct Walk {
    uint32_t at = Nowhere;
    uint16_t length = 0;
    int16_t end = 0;
    uint32_t born = 0;     // version at which the walk was made from its literal
    uint32_t checked = 0;  // version at which it was last known to end where it does
    uint32_t epoch = 0;    // the epoch that reach belongs to
    uint16_t reach[LookAhead - 1] = {};  // Reach<k> at [k - 2]; 0: not known
  };
  static constexpr uint32_t Nowhere = UINT32_MAX;
  // Reach<LookAhead> stays within what reach can hold, and positions within
  // the window within `at`.
  static_assert(LookAhead * (LastSlot + 1) <= UINT16_MAX);
  static_assert(WindowSize < Nowhere);

  // The longest string at `at` as the dictionary stands now. Walks are kept
  // by position from step to step (the parse looks at the same positions
  // again as it moves on) and brought up to date rather than made again:
  //
  //   - A key added since the walk was last followed can only lengthen it,
  //     and only if the key's prefix is where the walk ends: such a walk goes
  //     on from its end (addedAt_ gives the version at which each code last
  //     got a key under it).
  //   - A key dropped (a reused slot's old one) shortens every walk that
  //     passed through the slot. That is rare, as reused slots are the ones
  //     no string has touched for long: when the slot was on a walk of the
  //     last Lifetime versions (walkedAt_), every kept walk is let go, and
  //     walks older than Lifetime versions are never used.
  //
  // The result is always what a fresh walk would give.
  const Walk& Match(const uint8_t* d, size_t n, size_t at) {
    Walk& w = walks_[at & (WalkCacheSize - 1)];
    if (w.at == at && w.born >= validFrom_ && w.born + Lifetime >= version_) {
      if (w.checked != version_) {
        if (addedAt_[w.end + 256] > w.checked) Extend(d, n, w);
        w.checked = version_;
      }
      return w;
    }
    if (w.at != at) {
      if (w.at != Nowhere) {
        // Another position's walk, which reaches may rest on.
        Drop(w);
        evicted_ = true;
      }
      w.epoch = 0;
      w.at = static_cast<uint32_t>(at);
    } else {
      --ends_[w.end + 256];
    }
    w.length = 1;
    w.end = static_cast<int16_t>(-static_cast<int>(d[at]) - 1);
    w.born = version_;
    w.checked = version_;
    ++ends_[w.end + 256];
    Extend(d, n, w);
    return w;
  }

  void Extend(const uint8_t* d, size_t n, Walk& w) {
    const size_t at = w.at;
    size_t len = w.length;
    int code = w.end;
    if (code < 0) {
      // From a literal: the first level's own table.
      if (at + 1 >= n) return;
      const uint16_t s = firstLevel_[Key(code, d[at + 1])];
      if (s == 0) return;
      walkedAt_[s] = version_;
      code = s;
      ++len;
    }
    while (at + len < n) {
      const uint16_t s = Find(Key(code, d[at + len]));
      if (s == 0) break;
      walkedAt_[s] = version_;
      code = s;
      ++len;
    }
    --ends_[w.end + 256];
    ++ends_[code + 256];
    w.length = static_cast<uint16_t>(len);
    w.end = static_cast<int16_t>(code);
  }

  void Drop(Walk& w) {
    --ends_[w.end + 256];
    w.at = Nowhere;
  }

  void ForgetAll() {
    for (Walk& w : walks_) w.at = Nowhere;
    for (uint32_t& e : ends_) e = 0;
    NewEpoch();
  }

  // Reaches are kept from step to step while no walk they rest on can have
  // changed: a new epoch lets them all go. It begins when a key is added
  // under a code that a kept walk ends at (ends_ counts them), when a
  // dropped key may lie on a walk that a kept reach rests on (the oldest such
  // walk was made at version oldestUsed_), and when a kept walk is lost.
  void NewEpoch() {
    ++epoch_;
    oldestUsed_ = UINT32_MAX;
  }

  // Versions count the dictionary's changes; before they could wrap, every
  // kept walk is let go and they start again.
  void ResetStamps() {
    ForgetAll();
    for (uint32_t& a : addedAt_) a = 0;
    for (uint32_t& a : walkedAt_) a = 0;
    version_ = Lifetime + 1;
    validFrom_ = version_;
    epoch_ = 1;
  }

  // How many bytes `Strings` strings from `at` cover at most, each one the
  // longest there or one of the LookBack shorter strings of its chain. The
  // tree of choices meets the same positions many times over, within a step
  // and from step to step: the walk kept for a position also keeps its
  // reaches for the epoch (see NewEpoch).
  template <unsigned Strings>
  size_t Reach(const uint8_t* d, size_t n, size_t at) {
    if (at >= n) return 0;
    const Walk& w = Match(d, n, at);
    if (w.born < oldestUsed_) oldestUsed_ = w.born;
    const size_t m = w.length;
    if constexpr (Strings == 1) {
      return m;
    } else {
      if (w.epoch == epoch_ && w.reach[Strings - 2] != 0) return w.reach[Strings - 2];
      size_t best = m;
      if (at + m < n) {
        best = 0;
        for (size_t l = m; l >= 1 && l + LookBack >= m; --l) {
          const size_t reach = l + Reach<Strings - 1>(d, n, at + l);
          if (reach > best) best = reach;
        }
      }
      Walk& place = walks_[at & (WalkCacheSize - 1)];
      if (place.at == at && !evicted_) {
        if (place.epoch != epoch_) {
          place.epoch = epoch_;
          for (uint16_t& r : place.reach) r = 0;
        }
        place.reach[Strings - 2] = static_cast<uint16_t>(best);
      }
      return best;
    }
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

  void Update(int code, int previous, uint8_t first) {
    if (++version_ == StampLimit) ResetStamps();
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
      const uint32_t old = key_[slot];
      if (Find(old) == slot) {
        Erase(old);
        if (old < 256u << 8) firstLevel_[old] = 0;
        if (walkedAt_[slot] + Lifetime >= version_ || walkedAt_[slot] >= oldestUsed_) {
          validFrom_ = version_;
          NewEpoch();
        }
      }
    }
    prefix_[slot] = static_cast<int16_t>(previous);
    age_[slot] = 2;
    const uint32_t key = Key(previous, first);
    // Looked up before key_[slot] changes: the slot's old key may still be
    // in the table under a slot that took it first.
    const bool absent = Find(key) == 0;
    key_[slot] = key;
    if (absent) {
      Insert(key, static_cast<uint16_t>(slot));
      if (previous < 0) firstLevel_[key] = static_cast<uint16_t>(slot);
      if (ends_[previous + 256] != 0) NewEpoch();
      addedAt_[previous + 256] = version_;
    }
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

  static constexpr size_t WalkCacheSize = 1024;
  // How many versions a kept walk is used for before it is made again.
  static constexpr uint32_t Lifetime = 64;
  static constexpr uint32_t StampLimit = 0xF0000000u;
  Walk walks_[WalkCacheSize];
  uint32_t version_ = 0;    // dictionary changes so far (Update calls), from Lifetime + 1
  uint32_t validFrom_ = 0;  // walks born before this version are let go
  uint32_t addedAt_[LastSlot + 1 + 256];  // by code + 256
  uint32_t walkedAt_[LastSlot + 1];
  BitWriter bits_;
  // The dictionary's keys (prefix code, byte) -> slot: at most 7935 of them
  // in an open-addressed table of 16384 places with linear probing and
  // deletion by shifting back. A place holds only the slot (0: empty); the
  // slot's key is in key_, which keeps the table and the keys at 64 KB: the
  // walks along the strings, one lookup per byte, are what the encoder spends
  // its time on. (A direct table of every possible key took 4 MB and made the
  // encoder 4 times slower; each key held beside its slot in the table, 128
  // KB in all, was no faster.)
  static constexpr unsigned TableBits = 14;
  static constexpr uint32_t TableMask = (1u << TableBits) - 1;
  static uint32_t Home(uint32_t key) { return (key * 2654435761u) >> (32 - TableBits); }

  // The slot of key, or 0.
  uint16_t Find(uint32_t key) const {
    for (uint32_t i = Home(key);; i = (i + 1) & TableMask) {
      const uint16_t s = table_[i];
      if (s == 0 || key_[s] == key) return s;
    }
  }

  // Adds key for slot (key_[slot] is key), which is not there.
  void Insert(uint32_t key, uint16_t slot) {
    uint32_t i = Home(key);
    while (table_[i] != 0) i = (i + 1) & TableMask;
    table_[i] = slot;
  }

  // Drops key, which is there: the entries behind it in its run move up so
  // that every key stays reachable from its home place.
  void Erase(uint32_t key) {
    uint32_t i = Home(key);
    while (key_[table_[i]] != key) i = (i + 1) & TableMask;
    for (uint32_t j = (i + 1) & TableMask; table_[j] != 0; j = (j + 1) & TableMask) {
      const uint32_t home = Home(key_[table_[j]]);
      // The entry at j may fill the hole at i unless its home lies in (i, j].
      if (((j - home) & TableMask) >= ((j - i) & TableMask)) {
        table_[i] = table_[j];
        i = j;
      }
    }
    table_[i] = 0;
  }

  uint16_t table_[1u << TableBits] = {};
  // The slots whose keys have a literal as prefix, by key (below 65536): every
  // walk starts with one of them.
  uint16_t firstLevel_[1u << 16] = {};
  uint32_t key_[LastSlot + 1] = {};  // per slot: Key(prefixCode, suffix byte)
  uint32_t ends_[LastSlot + 1 + 256] = {};  // by code + 256: kept walks that end there
  uint32_t epoch_ = 1;
  uint32_t oldestUsed_ = UINT32_MAX;  // the oldest walk a reach of this epoch rests on
  bool evicted_ = false;              // a kept walk was lost in this step

  unsigned codeWidth_ = 1;
  unsigned widthLimit_ = 2;
  bool selectorMode_ = true;
  unsigned highestSlot_ = 0;
  unsigned lastReused_ = 1;
  unsigned historyCount_ = 0;
  unsigned historyIndex_ = 0;
  uint8_t history_[HistoryLength];
  int16_t prefix_[LastSlot + 1] = {};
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
