// Method-11 encoder: LZ77 parsing over the 8192-byte history with hash chains
// and one step of lazy matching, then one Huffman code over the literals, the
// match lengths used and the end symbol, written as the stored code tree.
//
// Limits that the decoder's reading imposes on the parse:
//   - a match at output position pos (bytes written before it) may reach back
//     at most 64 << n bytes, n the low-bit count for 60 + pos; the encoder also
//     never reaches before the first byte (the decoder would see spaces there);
//   - the tree holds at most 629 entries, so at most 315 symbols: when more
//     would be used, only the most used match lengths keep a symbol (3, 4 and
//     5 always), and other matches are cut into pieces of kept lengths at the
//     same distance.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <thread>
#include <vector>

#include "builder/bit_writer.h"
#include "builder/pack.h"
#include "decoders/huffman_lz.h"

namespace sfx::builder {
namespace {

using decoders::DistanceCodeLength;
using decoders::DistanceCodeTable;
using decoders::HuffmanLzLowBitCount;

constexpr unsigned MinMatch = 3;
constexpr unsigned MaxMatch = 255;
constexpr unsigned WindowSize = decoders::HuffmanLzWindowSize;
constexpr unsigned HashBits = 15;
constexpr unsigned MaxChain = 256;   // candidates tried per position
constexpr unsigned LazyLimit = 64;   // a match this long is taken without a look at the next byte
constexpr unsigned SymbolCount = decoders::HuffmanLzMaxSymbol + 1;
constexpr unsigned EndSymbol = decoders::HuffmanLzEndSymbol;
constexpr unsigned MaxLeaves = (decoders::HuffmanLzMaxTreeEntries + 2) / 2;  // 315
constexpr unsigned MaxCodeLength = 15;
// The cost-weighing parse: block size, candidates tried per position, passes.
constexpr size_t BestBlock = size_t{1} << 18;
constexpr unsigned BestChain = 256;
constexpr size_t BestPasses = 3;

// The tokens of a parse, two bytes a literal and four a match (a large
// file's parse is held whole until the code is known): a literal is its
// byte; a match is MatchFlag | length, then distance - 1. The cost-weighing
// parse makes them block by block, and the blocks' tokens are taken over as
// they stand rather than copied into one run, which would hold them twice.
constexpr uint16_t MatchFlag = 0x8000;

class Tokens {
 public:
  void Reserve(size_t n) { v_.reserve(n); }
  void Literal(uint8_t b) { v_.push_back(b); }
  void Match(unsigned length, unsigned distance) {
    v_.push_back(static_cast<uint16_t>(MatchFlag | length));
    v_.push_back(static_cast<uint16_t>(distance - 1));
  }
  // Takes other's tokens, which follow these.
  void Append(Tokens&& other) {
    if (!v_.empty()) parts_.push_back(std::move(v_));
    v_ = std::vector<uint16_t>();
    for (std::vector<uint16_t>& part : other.parts_) parts_.push_back(std::move(part));
    if (!other.v_.empty()) parts_.push_back(std::move(other.v_));
    other = Tokens();
  }
  void Swap(Tokens& other) {
    v_.swap(other.v_);
    parts_.swap(other.parts_);
  }

  // Calls f(symbol, length, distance) for each token in order; a literal
  // has length 0.
  template <typename F>
  void ForEach(F&& f) const {
    for (const std::vector<uint16_t>& part : parts_) ForEachIn(part, f);
    ForEachIn(v_, f);
  }

 private:
  template <typename F>
  static void ForEachIn(const std::vector<uint16_t>& v, F& f) {
    for (size_t i = 0; i < v.size();) {
      const uint16_t t = v[i++];
      if (t & MatchFlag) {
        const unsigned length = t & 0xFF;
        f(length + 254, length, static_cast<unsigned>(v[i++]) + 1);
      } else {
        f(t, 0u, 0u);
      }
    }
  }

  std::vector<std::vector<uint16_t>> parts_;  // the tokens before v_, part by part
  std::vector<uint16_t> v_;
};

unsigned LowBitsAt(size_t pos) {
  const uint32_t p = pos >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(pos + 60);
  return HuffmanLzLowBitCount(p);
}

unsigned MaxDistanceAt(size_t pos) {
  const uint32_t p = pos >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(pos + 60);
  return 64u << HuffmanLzLowBitCount(p);
}

struct Match {
  unsigned length = 0;
  unsigned distance = 0;
};

class MatchFinder {
 public:
  MatchFinder(const uint8_t* data, size_t size)
      : data_(data), size_(size), head_(size_t{1} << HashBits, -1), prev_(WindowSize, -1) {}

  void Insert(size_t i) {
    if (i + MinMatch > size_) return;
    const uint32_t h = Hash(i);
    prev_[i & (WindowSize - 1)] = head_[h];
    head_[h] = static_cast<int32_t>(i);
  }

  // The longest match at i within the reach allowed there; inserts i.
  Match FindAndInsert(size_t i) {
    Match best;
    if (i + MinMatch > size_) return best;
    const size_t reach = std::min<size_t>({i, MaxDistanceAt(i), WindowSize});
    const unsigned maxLength = static_cast<unsigned>(std::min<size_t>(MaxMatch, size_ - i));
    const uint8_t* const here = data_ + i;
    int32_t candidate = head_[Hash(i)];
    unsigned chain = MaxChain;
    unsigned bestLength = MinMatch - 1;
    while (candidate >= 0 && i - static_cast<size_t>(candidate) <= reach && chain-- != 0) {
      const uint8_t* there = data_ + candidate;
      if (there[bestLength] == here[bestLength] && there[0] == here[0] && there[1] == here[1]) {
        unsigned length = 2;
        while (length < maxLength && there[length] == here[length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          best.length = length;
          best.distance = static_cast<unsigned>(i - static_cast<size_t>(candidate));
          if (length == maxLength) break;
        }
      }
      candidate = prev_[static_cast<size_t>(candidate) & (WindowSize - 1)];
    }
    Insert(i);
    return best;
  }

 private:
  uint32_t Hash(size_t i) const {
    const uint32_t v = data_[i] | uint32_t{data_[i + 1]} << 8 | uint32_t{data_[i + 2]} << 16;
    return (v * 2654435761u) >> (32 - HashBits);
  }

  const uint8_t* data_;
  size_t size_;
  std::vector<int32_t> head_;
  std::vector<int32_t> prev_;
};

Tokens Parse(const uint8_t* data, size_t size, const PackControl* control) {
  Tokens tokens;
  tokens.Reserve(size / 2 + 16);
  MatchFinder finder(data, size);
  size_t i = 0;
  bool haveCurrent = false;
  Match current;
  size_t report = 0;
  while (i < size) {
    if (control != nullptr && i >= report) {
      control->Done(i);
      report = i + 65536;
    }
    if (!haveCurrent) current = finder.FindAndInsert(i);
    haveCurrent = false;
    if (current.length < MinMatch) {
      tokens.Literal(data[i]);
      ++i;
      continue;
    }
    size_t insertFrom = i + 1;
    if (current.length < LazyLimit && i + 1 < size) {
      const Match next = finder.FindAndInsert(i + 1);
      if (next.length > current.length) {
        tokens.Literal(data[i]);
        ++i;
        current = next;
        haveCurrent = true;
        continue;
      }
      insertFrom = i + 2;
    }
    tokens.Match(current.length, current.distance);
    for (size_t k = insertFrom; k < i + current.length; ++k) finder.Insert(k);
    i += current.length;
  }
  return tokens;
}

// How matches are written: piece[length] is the first piece a match of that
// length is cut into (the whole length when it keeps a symbol of its own).
struct Pieces {
  std::array<uint8_t, MaxMatch + 1> piece;
  Pieces() {
    for (unsigned l = 0; l <= MaxMatch; ++l) piece[l] = static_cast<uint8_t>(l);
  }
};

// Calls f(symbol, length, distance) for each token as written, every match
// cut into its pieces at the same distance.
template <typename F>
void ForEachWritten(const Tokens& tokens, const Pieces& pieces, F&& f) {
  tokens.ForEach([&](unsigned symbol, unsigned length, unsigned distance) {
    if (length == 0) {
      f(symbol, 0u, 0u);
      return;
    }
    for (unsigned rest = length; rest != 0;) {
      const unsigned a = pieces.piece[rest];
      f(a + 254, a, distance);
      rest -= a;
    }
  });
}

void CountSymbols(const Tokens& tokens, const Pieces& pieces,
                  std::array<uint64_t, SymbolCount>& freq) {
  freq.fill(0);
  ForEachWritten(tokens, pieces, [&](unsigned symbol, unsigned, unsigned) { ++freq[symbol]; });
  freq[EndSymbol] = 1;
}

// The lengths that keep a symbol of their own when the tree cannot hold a
// symbol for every length used: 3, 4 and 5 always, then the most used (by
// bytes covered) as long as room is left.
std::array<bool, MaxMatch + 1> AllowedLengths(const std::array<uint64_t, SymbolCount>& freq) {
  std::array<bool, MaxMatch + 1> allowed{};
  unsigned used = 0;
  for (const uint64_t f : freq) used += f != 0;
  if (used <= MaxLeaves) {
    allowed.fill(true);
    return allowed;
  }
  unsigned fixedUsed = 0;
  for (unsigned s = 0; s <= EndSymbol; ++s) fixedUsed += freq[s] != 0;
  const unsigned budget = MaxLeaves - fixedUsed;  // at least 58
  allowed[3] = allowed[4] = allowed[5] = true;
  std::vector<unsigned> byUse;
  for (unsigned length = 6; length <= MaxMatch; ++length) {
    if (freq[length + 254] != 0) byUse.push_back(length);
  }
  std::stable_sort(byUse.begin(), byUse.end(), [&](unsigned a, unsigned b) {
    return freq[a + 254] * a > freq[b + 254] * b;
  });
  for (size_t k = 0; k < byUse.size() && k + 3 < budget; ++k) allowed[byUse[k]] = true;
  return allowed;
}

// Keeps the total of used symbols within what the tree can hold by giving
// symbols only to the allowed match lengths: other matches are cut into
// pieces of allowed lengths at the same distance. freq, the counts of the
// tokens as they stand, becomes the counts of the tokens as written.
Pieces LimitLengths(const Tokens& tokens, std::array<uint64_t, SymbolCount>& freq) {
  Pieces pieces;
  unsigned used = 0;
  for (const uint64_t f : freq) used += f != 0;
  if (used <= MaxLeaves) return pieces;
  const std::array<bool, MaxMatch + 1> allowed = AllowedLengths(freq);
  // The longest kept length for r bytes that leaves 0 or at least 3.
  for (unsigned r = MinMatch; r <= MaxMatch; ++r) {
    for (unsigned a = r; a >= MinMatch; --a) {
      if (allowed[a] && (a == r || r - a >= MinMatch)) {
        pieces.piece[r] = static_cast<uint8_t>(a);
        break;
      }
    }
  }
  CountSymbols(tokens, pieces, freq);
  return pieces;
}

// Huffman code lengths for the used symbols, none longer than MaxCodeLength.
std::array<uint8_t, SymbolCount> CodeLengths(std::array<uint64_t, SymbolCount> freq) {
  std::array<uint8_t, SymbolCount> lengths{};
  for (;;) {
    struct Node {
      uint64_t weight;
      int left, right;
    };
    std::vector<Node> nodes;
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (unsigned s = 0; s < SymbolCount; ++s) {
      if (freq[s] == 0) continue;
      nodes.push_back(Node{freq[s], -1, static_cast<int>(s)});
      heap.push({freq[s], static_cast<int>(nodes.size() - 1)});
    }
    while (heap.size() > 1) {
      const Item a = heap.top();
      heap.pop();
      const Item b = heap.top();
      heap.pop();
      nodes.push_back(Node{a.first + b.first, a.second, b.second});
      heap.push({a.first + b.first, static_cast<int>(nodes.size() - 1)});
    }
    lengths.fill(0);
    unsigned longest = 0;
    std::vector<std::pair<int, unsigned>> stack{{heap.top().second, 0}};
    while (!stack.empty()) {
      const auto [index, depth] = stack.back();
      stack.pop_back();
      const Node& node = nodes[static_cast<size_t>(index)];
      if (node.left < 0) {
        lengths[static_cast<size_t>(node.right)] = static_cast<uint8_t>(depth);
        longest = std::max(longest, depth);
      } else {
        stack.push_back({node.left, depth + 1});
        stack.push_back({node.right, depth + 1});
      }
    }
    if (longest <= MaxCodeLength) return lengths;
    for (uint64_t& f : freq) {
      if (f != 0) f = (f + 1) / 2;
    }
  }
}

// The codeword of each high part, first bit sent in bit 0: the bits of the
// first table index that maps to it.
std::array<uint8_t, 64> HighPartCodes() {
  std::array<uint8_t, 64> codes{};
  for (int i = 255; i >= 0; --i) codes[DistanceCodeTable[i]] = static_cast<uint8_t>(i);
  for (unsigned h = 0; h < 64; ++h) codes[h] &= static_cast<uint8_t>((1u << DistanceCodeLength[h]) - 1);
  return codes;
}

// Writes the stored tree and the code stream of tokens, whose symbol counts
// as written are freq.
void Encode(const Tokens& tokens, const Pieces& pieces, std::array<uint64_t, SymbolCount> freq,
            std::vector<uint8_t>& out, PackProfile* profile) {
  unsigned leaves = 0;
  for (const uint64_t f : freq) leaves += f != 0;
  if (leaves < 2) {  // a tree needs two leaves: the end symbol and a dummy
    freq[0] = 1;
    leaves = 2;
  }

  // Canonical code from the lengths, then the stored tree laid out from the
  // root pair (c - 2, c - 1) downward, one pair per inner node in
  // breadth-first order.
  const std::array<uint8_t, SymbolCount> lengths = CodeLengths(freq);
  std::vector<unsigned> order;
  for (unsigned s = 0; s < SymbolCount; ++s) {
    if (lengths[s] != 0) order.push_back(s);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return lengths[a] < lengths[b]; });
  std::array<uint32_t, SymbolCount> codes{};  // path bits, first in bit 0
  struct TrieNode {
    int child[2] = {-1, -1};
    int symbol = -1;
  };
  std::vector<TrieNode> trie(1);
  uint32_t code = 0;
  unsigned previous = lengths[order.front()];
  for (const unsigned s : order) {
    code <<= lengths[s] - previous;
    previous = lengths[s];
    uint32_t path = 0;
    int node = 0;
    for (unsigned k = 0; k < lengths[s]; ++k) {
      const unsigned bit = (code >> (lengths[s] - 1 - k)) & 1;
      path |= bit << k;
      if (trie[static_cast<size_t>(node)].child[bit] < 0) {
        trie[static_cast<size_t>(node)].child[bit] = static_cast<int>(trie.size());
        trie.emplace_back();
      }
      node = trie[static_cast<size_t>(node)].child[bit];
    }
    trie[static_cast<size_t>(node)].symbol = static_cast<int>(s);
    codes[s] = path;
    ++code;
  }
  const unsigned c = 2 * leaves - 2;
  unsigned maxSymbol = order.front();
  for (const unsigned s : order) maxSymbol = std::max(maxSymbol, s);
  std::vector<uint16_t> entries(c);
  std::vector<std::pair<int, unsigned>> queue{{0, c - 2}};
  unsigned nextPair = c - 2;
  for (size_t q = 0; q < queue.size(); ++q) {
    const auto [node, pair] = queue[q];
    for (unsigned k = 0; k < 2; ++k) {
      const TrieNode& child = trie[static_cast<size_t>(trie[static_cast<size_t>(node)].child[k])];
      if (child.symbol >= 0) {
        entries[pair + k] = static_cast<uint16_t>(c + static_cast<unsigned>(child.symbol));
      } else {
        nextPair -= 2;
        entries[pair + k] = static_cast<uint16_t>(nextPair);
        queue.push_back({trie[static_cast<size_t>(node)].child[k], nextPair});
      }
    }
  }
  const unsigned width = static_cast<unsigned>(std::bit_width(c + maxSymbol));

  out.clear();
  out.push_back(static_cast<uint8_t>(c));
  out.push_back(static_cast<uint8_t>(c >> 8));
  out.push_back(static_cast<uint8_t>(width));
  BitWriter bits(out);
  for (const uint16_t e : entries) bits.Put(e, width);
  static const std::array<uint8_t, 64> highCodes = HighPartCodes();
  size_t pos = 0;
  if (profile != nullptr) profile->packedAt.clear();
  size_t mark = PackProfile::Step;
  ForEachWritten(tokens, pieces, [&](unsigned symbol, unsigned length, unsigned distance) {
    if (profile != nullptr && pos >= mark) {
      profile->packedAt.push_back(out.size());
      mark += PackProfile::Step;
    }
    bits.Put(codes[symbol], lengths[symbol]);
    if (length == 0) {
      ++pos;
      return;
    }
    const unsigned n = LowBitsAt(pos);
    const unsigned d = distance - 1;
    const unsigned high = d >> n;
    bits.Put(highCodes[high], DistanceCodeLength[high]);
    bits.Put(d & ((1u << n) - 1), n);
    pos += length;
  });
  bits.Put(codes[EndSymbol], lengths[EndSymbol]);
  bits.Flush();
}

// ---------------------------------------------------------------------------
// The cost-weighing parse (--best).
//
// The data is cut into blocks of BestBlock bytes, each parsed on its own (on
// as many threads as there are), so the result is the same however many ran.
// A block's match finder starts with the 8192 bytes before the block, so
// only matches that would cross the block's end are lost. Within a block,
// every position is weighed: the cheapest way to each position, in bits,
// from a literal or from any match length (with the nearest distance that
// reaches it) at any earlier position, with the prices of the code built
// from the previous pass's symbol counts; then the path is read backwards.
// Lengths that the tree had no room for in the previous pass are not priced
// at all, so the passes settle on the lengths the tree keeps. Each pass is
// measured, and the smallest (the lazy parse included) is written.

size_t ParseBits(const Tokens& tokens, const Pieces& pieces,
                 const std::array<uint64_t, SymbolCount>& freq);

struct Prices {
  std::array<uint32_t, SymbolCount> symbol;
};
constexpr uint32_t NoPrice = 0x3FFFFFFF;

Prices MakePrices(const std::array<uint64_t, SymbolCount>& freq) {
  Prices prices;
  const std::array<uint8_t, SymbolCount> lengths = CodeLengths(freq);
  unsigned longest = 1;
  for (const uint8_t l : lengths) longest = std::max<unsigned>(longest, l);
  const std::array<bool, MaxMatch + 1> allowed = AllowedLengths(freq);
  for (unsigned sym = 0; sym < SymbolCount; ++sym) {
    const bool usable = sym < 256 || sym == EndSymbol || allowed[sym - 254];
    prices.symbol[sym] = !usable ? NoPrice : lengths[sym] != 0 ? lengths[sym] : longest + 1;
  }
  return prices;
}

class BlockParser {
 public:
  BlockParser(const uint8_t* data, size_t size, const Prices& prices)
      : data_(data), size_(size), prices_(prices), head_(size_t{1} << HashBits, -1),
        prev_(WindowSize, -1) {}

  void Parse(size_t begin, size_t end, Tokens& tokens) {
    std::fill(head_.begin(), head_.end(), -1);
    for (size_t i = begin >= WindowSize ? begin - WindowSize : 0; i < begin; ++i) Insert(i);
    const size_t count = end - begin;
    cost_.assign(count + 1, UINT32_MAX);
    step_.assign(count + 1, Step{});
    cost_[0] = 0;
    for (size_t i = begin; i < end; ++i) {
      const size_t at = i - begin;
      const uint32_t here = cost_[at];
      Relax(at + 1, here + prices_.symbol[data_[i]], 1, 0);
      if (i + MinMatch > size_) continue;
      const size_t reach = std::min<size_t>({i, MaxDistanceAt(i), WindowSize});
      const unsigned maxLength = static_cast<unsigned>(std::min<size_t>(MaxMatch, end - i));
      const unsigned n = LowBitsAt(i);
      const uint8_t* const cur = data_ + i;
      int32_t candidate = head_[Hash(i)];
      unsigned chain = BestChain;
      unsigned bestLength = MinMatch - 1;
      while (candidate >= 0 && i - static_cast<size_t>(candidate) <= reach && chain-- != 0 &&
             bestLength < maxLength) {
        const uint8_t* there = data_ + candidate;
        if (there[bestLength] == cur[bestLength] && there[0] == cur[0] && there[1] == cur[1]) {
          unsigned length = 2;
          while (length < maxLength && there[length] == cur[length]) ++length;
          if (length > bestLength) {
            const unsigned distance = static_cast<unsigned>(i - static_cast<size_t>(candidate));
            const unsigned high = (distance - 1) >> n;
            const uint32_t distanceBits = DistanceCodeLength[high] + n;
            for (unsigned l = bestLength + 1; l <= length; ++l) {
              const uint32_t price = prices_.symbol[l + 254];
              if (l >= MinMatch && price != NoPrice) {
                Relax(at + l, here + price + distanceBits, l, distance);
              }
            }
            bestLength = length;
          }
        }
        candidate = prev_[static_cast<size_t>(candidate) & (WindowSize - 1)];
      }
      Insert(i);
    }
    // The path, read backwards from the block's end.
    path_.clear();
    for (size_t at = count; at != 0;) {
      path_.push_back(step_[at]);
      at -= step_[at].length;
    }
    size_t i = begin;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (it->length == 1) {
        tokens.Literal(data_[i]);
      } else {
        tokens.Match(it->length, it->distance);
      }
      i += it->length;
    }
  }

 private:
  struct Step {
    uint16_t length = 1;
    uint16_t distance = 0;
  };

  void Relax(size_t at, uint32_t cost, unsigned length, unsigned distance) {
    if (cost < cost_[at]) {
      cost_[at] = cost;
      step_[at] = Step{static_cast<uint16_t>(length), static_cast<uint16_t>(distance)};
    }
  }

  uint32_t Hash(size_t i) const {
    const uint32_t v = data_[i] | uint32_t{data_[i + 1]} << 8 | uint32_t{data_[i + 2]} << 16;
    return (v * 2654435761u) >> (32 - HashBits);
  }

  void Insert(size_t i) {
    if (i + MinMatch > size_) return;
    const uint32_t h = Hash(i);
    prev_[i & (WindowSize - 1)] = head_[h];
    head_[h] = static_cast<int32_t>(i);
  }

  const uint8_t* data_;
  size_t size_;
  const Prices& prices_;
  std::vector<int32_t> head_;
  std::vector<int32_t> prev_;
  std::vector<uint32_t> cost_;
  std::vector<Step> step_;
  std::vector<Step> path_;
};

Tokens BestParse(const uint8_t* data, size_t size, const Prices& prices, unsigned threads,
                 const PackControl* control, size_t pass, size_t passes) {
  const size_t blocks = (size + BestBlock - 1) / BestBlock;
  std::vector<Tokens> parts(blocks);
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  auto work = [&] {
    BlockParser parser(data, size, prices);
    for (;;) {
      const size_t b = next.fetch_add(1);
      if (b >= blocks) return;
      parser.Parse(b * BestBlock, std::min(size, (b + 1) * BestBlock), parts[b]);
      const size_t done = finished.fetch_add(1) + 1;
      if (control != nullptr) {
        control->Done(static_cast<size_t>((pass + static_cast<double>(done) / blocks) /
                                          passes * static_cast<double>(size)));
      }
    }
  };
  threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, blocks)));
  if (threads == 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  }
  Tokens tokens;
  for (Tokens& part : parts) tokens.Append(std::move(part));
  return tokens;
}

}  // namespace

bool PackHuffmanLz(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                   const PackControl* control, bool best) {
  Tokens tokens = Parse(data, size, best ? nullptr : control);
  std::array<uint64_t, SymbolCount> freq;
  CountSymbols(tokens, Pieces(), freq);
  Pieces pieces = LimitLengths(tokens, freq);
  if (best && size != 0) {
    unsigned threads = control != nullptr ? control->threads : 1;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    size_t bestBits = ParseBits(tokens, pieces, freq);
    std::array<uint64_t, SymbolCount> counts = freq;
    for (size_t pass = 0; pass < BestPasses; ++pass) {
      const Prices prices = MakePrices(counts);
      Tokens trial = BestParse(data, size, prices, threads, control, pass, BestPasses);
      CountSymbols(trial, Pieces(), counts);
      const Pieces trialPieces = LimitLengths(trial, counts);
      const size_t bits = ParseBits(trial, trialPieces, counts);
      if (bits < bestBits) {
        bestBits = bits;
        tokens.Swap(trial);
        pieces = trialPieces;
        freq = counts;
      }
    }
  }
  out.clear();
  out.reserve(size / 2 + 64);
  Encode(tokens, pieces, freq, out, control != nullptr ? control->profile : nullptr);
  Tokens().Swap(tokens);
  return control == nullptr || !control->Exceeded(out.size());
}

namespace {

// The bits that Encode would write for tokens with the counts freq.
size_t ParseBits(const Tokens& tokens, const Pieces& pieces,
                 const std::array<uint64_t, SymbolCount>& freq) {
  unsigned leaves = 0;
  for (const uint64_t f : freq) leaves += f != 0;
  std::array<uint64_t, SymbolCount> f = freq;
  if (leaves < 2) {
    f[0] = 1;
    leaves = 2;
  }
  const std::array<uint8_t, SymbolCount> lengths = CodeLengths(f);
  unsigned maxSymbol = 0;
  size_t bits = 0;
  for (unsigned sym = 0; sym < SymbolCount; ++sym) {
    if (lengths[sym] == 0) continue;
    maxSymbol = sym;
    bits += f[sym] * lengths[sym];
  }
  const unsigned c = 2 * leaves - 2;
  bits += 24 + c * static_cast<unsigned>(std::bit_width(c + maxSymbol));
  size_t pos = 0;
  ForEachWritten(tokens, pieces, [&](unsigned, unsigned length, unsigned distance) {
    if (length == 0) {
      ++pos;
      return;
    }
    const unsigned n = LowBitsAt(pos);
    bits += DistanceCodeLength[(distance - 1) >> n] + n;
    pos += length;
  });
  return bits;
}

}  // namespace

}  // namespace sfx::builder
