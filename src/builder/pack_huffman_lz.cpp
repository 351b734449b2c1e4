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

// A token: a literal byte, or a match (MatchFlag | length << 13 | distance - 1).
constexpr uint32_t MatchFlag = 0x80000000u;
constexpr uint32_t MakeMatch(unsigned length, unsigned distance) {
  return MatchFlag | length << 13 | (distance - 1);
}
constexpr unsigned TokenLength(uint32_t t) { return (t >> 13) & 0xFF; }
constexpr unsigned TokenDistance(uint32_t t) { return (t & 0x1FFF) + 1; }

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

std::vector<uint32_t> Parse(const uint8_t* data, size_t size) {
  std::vector<uint32_t> tokens;
  tokens.reserve(size / 2 + 16);
  MatchFinder finder(data, size);
  size_t i = 0;
  bool haveCurrent = false;
  Match current;
  while (i < size) {
    if (!haveCurrent) current = finder.FindAndInsert(i);
    haveCurrent = false;
    if (current.length < MinMatch) {
      tokens.push_back(data[i]);
      ++i;
      continue;
    }
    size_t insertFrom = i + 1;
    if (current.length < LazyLimit && i + 1 < size) {
      const Match next = finder.FindAndInsert(i + 1);
      if (next.length > current.length) {
        tokens.push_back(data[i]);
        ++i;
        current = next;
        haveCurrent = true;
        continue;
      }
      insertFrom = i + 2;
    }
    tokens.push_back(MakeMatch(current.length, current.distance));
    for (size_t k = insertFrom; k < i + current.length; ++k) finder.Insert(k);
    i += current.length;
  }
  return tokens;
}

unsigned SymbolOf(uint32_t token) {
  return (token & MatchFlag) ? TokenLength(token) + 254 : token;
}

void CountSymbols(const std::vector<uint32_t>& tokens, std::array<uint64_t, SymbolCount>& freq) {
  freq.fill(0);
  for (const uint32_t t : tokens) ++freq[SymbolOf(t)];
  freq[EndSymbol] = 1;
}

// Keeps the total of used symbols within what the tree can hold by giving
// symbols only to the most used match lengths.
void LimitLengths(std::vector<uint32_t>& tokens, std::array<uint64_t, SymbolCount>& freq) {
  unsigned used = 0;
  for (const uint64_t f : freq) used += f != 0;
  if (used <= MaxLeaves) return;
  unsigned fixedUsed = 0;
  for (unsigned s = 0; s <= EndSymbol; ++s) fixedUsed += freq[s] != 0;
  const unsigned budget = MaxLeaves - fixedUsed;  // at least 58
  std::array<bool, MaxMatch + 1> allowed{};
  allowed[3] = allowed[4] = allowed[5] = true;
  std::vector<unsigned> byUse;
  for (unsigned length = 6; length <= MaxMatch; ++length) {
    if (freq[length + 254] != 0) byUse.push_back(length);
  }
  std::stable_sort(byUse.begin(), byUse.end(), [&](unsigned a, unsigned b) {
    return freq[a + 254] * a > freq[b + 254] * b;
  });
  for (size_t k = 0; k < byUse.size() && k + 3 < budget; ++k) allowed[byUse[k]] = true;
  // piece[r]: the longest kept length for r bytes that leaves 0 or at least 3.
  std::array<uint8_t, MaxMatch + 1> piece{};
  for (unsigned r = MinMatch; r <= MaxMatch; ++r) {
    for (unsigned a = r; a >= MinMatch; --a) {
      if (allowed[a] && (a == r || r - a >= MinMatch)) {
        piece[r] = static_cast<uint8_t>(a);
        break;
      }
    }
  }
  std::vector<uint32_t> cut;
  cut.reserve(tokens.size() + tokens.size() / 8);
  for (const uint32_t t : tokens) {
    if (!(t & MatchFlag) || allowed[TokenLength(t)]) {
      cut.push_back(t);
      continue;
    }
    const unsigned distance = TokenDistance(t);
    for (unsigned rest = TokenLength(t); rest != 0;) {
      const unsigned a = piece[rest];
      cut.push_back(MakeMatch(a, distance));
      rest -= a;
    }
  }
  tokens.swap(cut);
  CountSymbols(tokens, freq);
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

}  // namespace

bool PackHuffmanLz(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  std::vector<uint32_t> tokens = Parse(data, size);
  std::array<uint64_t, SymbolCount> freq;
  CountSymbols(tokens, freq);
  LimitLengths(tokens, freq);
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
  out.reserve(size / 2 + 64);
  out.push_back(static_cast<uint8_t>(c));
  out.push_back(static_cast<uint8_t>(c >> 8));
  out.push_back(static_cast<uint8_t>(width));
  BitWriter bits(out);
  for (const uint16_t e : entries) bits.Put(e, width);
  static const std::array<uint8_t, 64> highCodes = HighPartCodes();
  size_t pos = 0;
  for (const uint32_t t : tokens) {
    const unsigned s = SymbolOf(t);
    bits.Put(codes[s], lengths[s]);
    if (!(t & MatchFlag)) {
      ++pos;
      continue;
    }
    const uint32_t p = pos >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(pos + 60);
    const unsigned n = HuffmanLzLowBitCount(p);
    const unsigned d = TokenDistance(t) - 1;
    const unsigned high = d >> n;
    bits.Put(highCodes[high], DistanceCodeLength[high]);
    bits.Put(d & ((1u << n) - 1), n);
    pos += TokenLength(t);
  }
  bits.Put(codes[EndSymbol], lengths[EndSymbol]);
  bits.Flush();
  return true;
}

}  // namespace sfx::builder
