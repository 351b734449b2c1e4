// Method-11 decoder and encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "builder/bit_writer.h"
#include "builder/pack.h"
#include "decoders/huffman_lz.h"
#include "support/decoder_harness.h"

namespace {

using namespace sfx::decoders;
using sfx::testing::Drive;
using sfx::testing::DrivePlan;
using sfx::testing::DriveResult;
using Bytes = std::vector<uint8_t>;

struct Decoder {
  sfx::testing::WorkArea area;
  uint8_t* const work = area.bytes();
  Decoder() { InitHuffmanLz(work); }
  HuffmanLzState& state() { return area.state<HuffmanLzState>(); }
  sfx::testing::DecodeFn fn() {
    return [this](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                  uint8_t last) { return DecodeHuffmanLz(in, inCount, out, outCount, work, last); };
  }
};

DriveResult Decode(const Bytes& data, const DrivePlan& plan = {}) {
  auto d = std::make_unique<Decoder>();
  return Drive(d->fn(), data, plan);
}

Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The splits every stream is decoded in; the room is always greater than the
// longest match (255).
std::vector<DrivePlan> Splits() {
  return {
      DrivePlan{{1}, {256}},
      DrivePlan{{1}, {4096}},
      DrivePlan{{3}, {256, 300, 4096, 257}},
      DrivePlan{{500}, {501, 4096}},
      DrivePlan{{2, 7, 1}, {256, 511, 999}},
      DrivePlan{{}, {4096}},
      // The rooms the expansion loop offers: all the OutputBuffer has left.
      DrivePlan{{}, {65024}},
      DrivePlan{{7000, 3}, {65024, 300, 30000}},
  };
}

void ExpectSameInEverySplit(const Bytes& packed, const Bytes& expected) {
  for (const DrivePlan& plan : Splits()) {
    const DriveResult r = Decode(packed, plan);
    ASSERT_TRUE(r.completed) << "chunk " << (plan.chunks.empty() ? 0 : plan.chunks[0]);
    ASSERT_EQ(r.output, expected) << "chunk " << (plan.chunks.empty() ? 0 : plan.chunks[0]);
  }
}

// Builds method-11 streams by hand: a four-leaf tree with 2-bit codes
// (symbols a: 00, b: 10, c: 01, d: 11 in bit order) and explicit distances.
class StreamBuilder {
 public:
  StreamBuilder(const StreamBuilder&) = delete;  // the writer points into bytes_
  StreamBuilder(unsigned a, unsigned b, unsigned c, unsigned d) {
    // c = 6; pair 4/5 is the root: 4 -> pair 0/1, 5 -> pair 2/3.
    const unsigned count = 6;
    const unsigned width = 10;
    writer_.Put(count, 16).Put(width, 8);
    const unsigned entries[6] = {count + a, count + c, count + b, count + d, 0, 2};
    for (const unsigned e : entries) Put(e, width);
    symbols_[0] = a;
    symbols_[1] = b;
    symbols_[2] = c;
    symbols_[3] = d;
  }
  StreamBuilder& Symbol(unsigned s) {
    for (unsigned k = 0; k < 4; ++k) {
      if (symbols_[k] == s) {
        Put(k & 1, 1);   // first bit: which pair below the root
        Put(k >> 1, 1);  // second bit: which entry of the pair
        return *this;
      }
    }
    ADD_FAILURE() << "symbol not in the tree";
    return *this;
  }
  // The distance of a match with n low bits.
  StreamBuilder& Distance(unsigned distance, unsigned n) {
    const unsigned d = distance - 1;
    const unsigned high = d >> n;
    unsigned code = 0;
    while (DistanceCodeTable[code] != high) ++code;
    Put(code, DistanceCodeLength[high]);
    Put(d & ((1u << n) - 1), n);
    return *this;
  }
  StreamBuilder& Put(unsigned value, unsigned count) {
    writer_.Put(value, count);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  sfx::builder::BitWriter writer_{bytes_};
  unsigned symbols_[4];
};

constexpr unsigned Len3 = 257;
constexpr unsigned End = 256;

// ---------------------------------------------------------------------------

// The distance tables, rebuilt from the canonical-code rule: codewords of the
// canonical code for the lengths (first 000, then +1 with a 0 appended per
// length step, sent from the most significant bit); within one length the
// high parts in increasing order take the codewords in increasing order of
// their bit-reversed value.
TEST(HuffmanLzTables, DistanceCodeFollowsTheCanonicalRule) {
  unsigned lengths[64];
  for (unsigned h = 0; h < 64; ++h) {
    lengths[h] = h < 1 ? 3 : h < 4 ? 4 : h < 12 ? 5 : h < 24 ? 6 : h < 48 ? 7 : 8;
    EXPECT_EQ(DistanceCodeLength[h], lengths[h]) << h;
  }
  uint8_t table[256];
  std::fill(std::begin(table), std::end(table), 0xFF);
  unsigned code = 0, previous = 3, h = 0;
  while (h < 64) {
    const unsigned length = lengths[h];
    std::vector<unsigned> reversed;
    for (unsigned k = h; k < 64 && lengths[k] == length; ++k) {
      code <<= length - previous;
      previous = length;
      unsigned r = 0;
      for (unsigned b = 0; b < length; ++b) r |= ((code >> (length - 1 - b)) & 1) << b;
      reversed.push_back(r);
      ++code;
    }
    std::sort(reversed.begin(), reversed.end());
    for (const unsigned r : reversed) {
      for (unsigned i = r; i < 256; i += 1u << length) {
        ASSERT_EQ(table[i], 0xFF) << "index claimed twice";
        table[i] = static_cast<uint8_t>(h);
      }
      ++h;
    }
  }
  for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(DistanceCodeTable[i], table[i]) << "index " << i;
}

TEST(HuffmanLzTables, LowBitCountThresholds) {
  const std::pair<uint32_t, unsigned> cases[] = {
      {60, 0}, {63, 0}, {64, 1}, {127, 1}, {128, 2}, {255, 2}, {256, 3}, {511, 3}, {512, 4},
      {1023, 4}, {1024, 5}, {2047, 5}, {2048, 6}, {4095, 6}, {4096, 7}, {65535, 7}, {70000, 7}};
  for (const auto& [p, n] : cases) EXPECT_EQ(HuffmanLzLowBitCount(p), n) << p;
}

// Golden streams, each decoded in every split.
TEST(HuffmanLzDecoder, GoldenStreams) {
  const struct {
    const char* packed;
    Bytes expected;
  } cases[] = {
      // c 2, w 9: leaves 0x41 and the end; codes 0, 0, 1.
      {"02 00 09 43 04 12", Hex("41 41")},
      // 0x41, a match of 3 at distance 1, the end.
      {"04 00 09 04 0B 16 01 60 04", Hex("41 41 41 41")},
      // A match before any byte reaches into the spaces.
      {"04 00 09 04 0B 16 01 30 04", Hex("20 20 20 41")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packed);
    ExpectSameInEverySplit(Hex(c.packed), c.expected);
  }
}

// Truncated data whose last match leaves zero bits standing in for the missing
// ones: they serve that distance only, so the decoder ends instead of taking
// them as codes of further matches that append zeros again.
TEST(HuffmanLzDecoder, StandInBitsServeOnlyTheirMatch) {
  Bytes packed = Hex("04 00 0a 01 12 04 40 11 03");
  packed.insert(packed.end(), 20, 0x00);
  for (const DrivePlan& plan : Splits()) {
    DrivePlan capped = plan;
    capped.outputCap = 1 << 20;
    const DriveResult r = Decode(packed, capped);
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.capped);
    EXPECT_LT(r.output.size(), 20u * 8 * 255);
  }
}

TEST(HuffmanLzDecoder, StandInBitsCompleteTheLastDistance) {
  // Two 'x', then a match of 3 at distance 1 whose length code and high-part
  // codeword 000 are in the last byte: fewer than 8 bits are left for the high
  // part, zeros stand in, the match is written, and the real padding bits after
  // it decode as the end (code 00).
  StreamBuilder b(End, 'x', Len3, 'y');
  b.Symbol('x').Symbol('x').Symbol(Len3).Distance(1, 0);
  ASSERT_EQ(b.bytes().size(), 12u);
  ExpectSameInEverySplit(b.bytes(), Text("xxxxx"));
}

// The low-bit count follows the bytes written before the match.
TEST(HuffmanLzDecoder, LowBitCountFollowsTheOutput) {
  const struct {
    size_t before;  // literals before the match
    unsigned n;
  } cases[] = {{3, 0}, {4, 1}, {67, 1}, {68, 2}, {4035, 6}, {4036, 7}, {70000, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    StreamBuilder b(End, 'x', Len3, 'y');
    Bytes expected;
    for (size_t i = 0; i < c.before; ++i) {
      const unsigned s = (i % 3 == 1) ? 'y' : 'x';
      b.Symbol(s);
      expected.push_back(static_cast<uint8_t>(s));
    }
    const unsigned distance = 2;  // wrong n gives another distance
    b.Symbol(Len3).Distance(distance, c.n).Symbol('y').Symbol(End);
    for (int k = 0; k < 3; ++k) expected.push_back(expected[expected.size() - distance]);
    expected.push_back('y');
    const DriveResult r = Decode(b.bytes());
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.output, expected);
    if (c.before < 5000) ExpectSameInEverySplit(b.bytes(), expected);
  }
}

TEST(HuffmanLzDecoder, PositionCounterSaturates) {
  StreamBuilder b(End, 'x', Len3, 'y');
  for (int i = 0; i < 70000; ++i) b.Symbol('x');
  b.Symbol(End);
  Decoder d;
  const Bytes& packed = b.bytes();
  size_t at = 0;
  std::vector<uint8_t> room(4096);
  uint8_t done = 0;
  size_t total = 0;
  while (!done) {
    uint16_t in = static_cast<uint16_t>(std::min<size_t>(packed.size() - at, 1000));
    uint16_t out = 4096;
    done = DecodeHuffmanLz(packed.data() + at, in, room.data(), out, d.work,
                           at + in == packed.size());
    at += in;
    total += out;
    EXPECT_EQ(d.state().positionCounter, std::min<size_t>(60 + total, 65535));
  }
  EXPECT_EQ(total, 70000u);
}

// A long match near the end of the room whose first bytes come from before the
// call's output (here the spaces before the entry's first byte) and whose last
// few from the call's own output: what is left after the window part is short,
// but it must still be copied without writing past the room. With the room
// of 4096 the fast loop takes the match as late as it may (262 bytes before
// the end), with up to 254 bytes from the window and 1 from the output.
TEST(HuffmanLzDecoder, MatchFromTheWindowEndsInsideTheRoom) {
  constexpr unsigned Len255 = 509;
  const struct {
    size_t before;  // literals before the match, each an 'x'
    unsigned fromWindow;
  } cases[] = {{3834, 254}, {3834, 245}, {3830, 250}, {3825, 254}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    SCOPED_TRACE(c.fromWindow);
    StreamBuilder b(End, 'x', Len255, 'y');
    Bytes expected(c.before, 'x');
    for (size_t i = 0; i < c.before; ++i) b.Symbol('x');
    const unsigned distance = static_cast<unsigned>(c.before) + c.fromWindow;
    const unsigned n = HuffmanLzLowBitCount(HuffmanLzPositionStart + static_cast<uint32_t>(c.before));
    b.Symbol(Len255).Distance(distance, n);
    expected.insert(expected.end(), c.fromWindow, ' ');
    expected.insert(expected.end(), 255 - c.fromWindow, 'x');
    // Enough code after the match for the fast loop's input margin.
    for (int i = 0; i < 100; ++i) b.Symbol('y');
    b.Symbol(End);
    expected.insert(expected.end(), 100, 'y');
    ExpectSameInEverySplit(b.bytes(), expected);
  }
}

// A match that finds the room left exactly equal to its length waits whole for
// the next call; a literal that fills the room ends the call at a new symbol.
TEST(HuffmanLzDecoder, RoomBoundaries) {
  const Bytes packed = Hex("04 00 09 04 0B 16 01 60 04");
  Decoder d;
  uint8_t out[16];
  uint16_t in = static_cast<uint16_t>(packed.size());
  uint16_t room = 1;
  ASSERT_EQ(DecodeHuffmanLz(packed.data(), in, out, room, d.work, 1), 0);
  EXPECT_EQ(room, 1);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(d.state().resumePoint, HuffmanLzResume::Symbol);
  size_t at = in;
  in = static_cast<uint16_t>(packed.size() - at);
  room = 3;
  ASSERT_EQ(DecodeHuffmanLz(packed.data() + at, in, out, room, d.work, 1), 0);
  EXPECT_EQ(room, 0);
  EXPECT_EQ(d.state().resumePoint, HuffmanLzResume::MatchRoom);
  at += in;
  in = static_cast<uint16_t>(packed.size() - at);
  room = 4;
  ASSERT_EQ(DecodeHuffmanLz(packed.data() + at, in, out, room, d.work, 1), 1);
  EXPECT_EQ(room, 3);
  EXPECT_EQ(Bytes(out, out + 3), Hex("41 41 41"));
}

// An entry that straddles the offered input: all of it is consumed and kept,
// and the next calls complete the entry.
TEST(HuffmanLzDecoder, TreeEntryAcrossCalls) {
  const Bytes packed = Hex("04 00 09 04 0B 16 01 60 04");
  Decoder d;
  uint8_t out[300];
  for (size_t at = 0; at < 5; ++at) {  // header and the first entry's first byte
    uint16_t in = 1, room = 300;
    ASSERT_EQ(DecodeHuffmanLz(packed.data() + at, in, out, room, d.work, 0), 0);
    EXPECT_EQ(in, 1);
    EXPECT_EQ(room, 0);
  }
  EXPECT_EQ(d.state().resumePoint, HuffmanLzResume::Entry);
  EXPECT_EQ(EntriesLeft(d.state()), 3);  // the first entry is complete, 3 to go
  EXPECT_EQ(d.state().tree[0], 260);
}

// Input running out with lastInput 1: the bytes decoded so far, complete.
// Tree of the golden streams: 0x41 is 0, a match of 3 is 1 1, the end 1 0; the
// code stream starts at bit 4 of the eighth byte.
TEST(HuffmanLzDecoder, EndOfInput) {
  const struct {
    const char* what;
    const char* packed;
    Bytes expected;
  } cases[] = {
      {"inside the count", "04", {}},
      {"inside a tree entry", "04 00 09 04 0B", {}},
      {"at the start of a symbol", "04 00 09 04 0B 16 01 00", Hex("41 41 41 41")},
      {"inside a code", "04 00 09 04 0B 16 01 80", Hex("41 41 41")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameInEverySplit(Hex(c.packed), c.expected);
  }
}

// c 2, w 16: the table ends on a byte boundary, and the code stream starts
// with the next byte taken alone (0x41 is 0, the end is 1). The golden streams
// above cover a table that ends inside a byte.
TEST(HuffmanLzDecoder, CodeStreamAfterATableOnAByteBoundary) {
  ExpectSameInEverySplit(Hex("02 00 10 43 00 02 01 02"), Hex("41"));
  ExpectSameInEverySplit(Hex("02 00 10 43 00 02 01 00 02"), Hex("41 41 41 41 41 41 41 41 41"));
}

// Data outside the format's limits is refused at once, whatever the split.
TEST(HuffmanLzDecoder, RefusesDataOutsideTheLimits) {
  const struct {
    const char* what;
    const char* packed;
  } cases[] = {
      {"count 0", "00 00 09 00 00 00 00"},
      {"count 1", "01 00 09 43 00 00 00"},
      {"count 630", "76 02 0B 00 00 00 00"},
      {"width 0", "02 00 00 43 04 12"},
      {"width 17", "02 00 11 43 04 12 00 00"},
      // c 2, w 9: entry 0 is 1, naming the pair 1/2, past the table.
      {"pair past the table", "02 00 09 01 04 00 00 00"},
      // entry 1 is the leaf for symbol 510.
      {"symbol 510", "02 00 09 43 00 04 00 00"},
      // w 16: a leaf whose symbol would overflow the leaf mark (0x8000 + 2).
      {"symbol above 0x7FFF", "02 00 10 43 00 04 80 00 00"},
      // entry 0 is 0: the pair 0/1 contains itself.
      {"cycle", "02 00 09 00 04 12 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const DrivePlan& plan : Splits()) {
      const DriveResult r = Decode(Hex(c.packed), plan);
      EXPECT_TRUE(r.completed);
      EXPECT_TRUE(r.output.empty());
    }
  }
}

TEST(HuffmanLzDecoder, LongerCycleIsRefused) {
  // c 4, w 9: root pair 2/3; entry 2 -> pair 0/1, entry 0 -> pair 2/3 again.
  Bytes packed = {4, 0, 9};
  const unsigned entries[4] = {2, 4 + 'x', 0, 4 + End};
  unsigned acc = 0, fill = 0;
  for (const unsigned e : entries) {
    acc |= e << fill;
    fill += 9;
    while (fill >= 8) {
      packed.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      fill -= 8;
    }
  }
  packed.push_back(static_cast<uint8_t>(acc));
  packed.insert(packed.end(), 8, 0x00);
  const DriveResult r = Decode(packed);
  EXPECT_TRUE(r.completed);
  EXPECT_TRUE(r.output.empty());
}

// Arbitrary bytes: any split gives the one-shot output, within bounds.
TEST(HuffmanLzDecoder, ArbitraryDataSplitsAgree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Bytes data(3 + rng() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // A plausible header makes the code stream reachable.
    const unsigned c = 2 + rng() % 40;
    data[0] = static_cast<uint8_t>(c);
    data[1] = 0;
    data[2] = static_cast<uint8_t>(8 + rng() % 3);
    DrivePlan whole;
    whole.outputCap = 1 << 20;
    const DriveResult one = Decode(data, whole);
    ASSERT_TRUE(one.completed);
    for (const DrivePlan& plan : Splits()) {
      DrivePlan p = plan;
      p.outputCap = 1 << 20;
      const DriveResult r = Decode(data, p);
      ASSERT_TRUE(r.completed) << round;
      ASSERT_EQ(r.output, one.output) << round;
    }
  }
}

// ---------------------------------------------------------------------------
// Encoder round trips.

Bytes Pack(const Bytes& data) {
  Bytes packed;
  EXPECT_TRUE(sfx::builder::PackHuffmanLz(data.data(), data.size(), packed));
  return packed;
}

Bytes SampleText(size_t size) {
  static const char* words[] = {"the ", "archive ", "entry ", "of ", "a ", "decoder ",
                                "tree ", "window\n", "match ", "length, ", "distance. "};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % 11];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(size);
  return out;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The stored tree: 2 to 629 entries, in the smallest width that holds them.
void CheckStoredTree(const Bytes& packed) {
  ASSERT_GE(packed.size(), 3u);
  const unsigned c = packed[0] | packed[1] << 8;
  const unsigned w = packed[2];
  EXPECT_GE(c, 2u);
  EXPECT_LE(c, 629u);
  ASSERT_GE(w, 1u);
  ASSERT_LE(w, 16u);
  unsigned largest = 0;
  for (size_t e = 0; e < c; ++e) {
    unsigned v = 0;
    for (unsigned b = 0; b < w; ++b) {
      const size_t bit = 24 + e * w + b;
      ASSERT_LT(bit / 8, packed.size());
      v |= ((packed[bit / 8] >> (bit % 8)) & 1u) << b;
    }
    largest = std::max(largest, v);
  }
  EXPECT_EQ(w, static_cast<unsigned>(std::bit_width(largest)));
}

// Depth of the deepest leaf of a decoded (rewritten) tree.
unsigned TreeDepth(const HuffmanLzState& s, uint16_t position, unsigned depth) {
  unsigned deepest = 0;
  for (unsigned k = 0; k < 2; ++k) {
    const uint16_t e = s.tree[position + k];
    deepest = std::max(deepest, (e & 0x8000) ? depth : TreeDepth(s, e, depth + 1));
  }
  return deepest;
}

TEST(HuffmanLzEncoder, RoundTrips) {
  Bytes runs;
  for (int i = 0; i < 3000; ++i) runs.insert(runs.end(), 1 + i % 300, static_cast<uint8_t>(i));
  Bytes allLengths;  // every byte value and matches of many lengths
  std::mt19937 rng(3);
  for (unsigned len = 3; len < 400; ++len) {
    const Bytes piece = RandomBytes(len, len);
    allLengths.insert(allLengths.end(), piece.begin(), piece.end());
    allLengths.insert(allLengths.end(), piece.begin(), piece.end());
  }
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x00, 0xFF}},
      {"spaces", Bytes(1000, ' ')},
      {"text", SampleText(20000)},
      {"random", RandomBytes(20000, 1)},
      {"runs", runs},
      {"all lengths", allLengths},
      {"long text", SampleText(200000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes packed = Pack(c.data);
    CheckStoredTree(packed);
    const DriveResult whole = Decode(packed);
    ASSERT_TRUE(whole.completed);
    ASSERT_EQ(whole.output, c.data);
    if (c.data.size() <= 20000) ExpectSameInEverySplit(packed, c.data);
  }
}

TEST(HuffmanLzEncoder, LongInputInSmallPieces) {
  // Past 65,535 bytes, fed in odd chunks with varying rooms.
  Bytes data = SampleText(90000);
  const Bytes noise = RandomBytes(9000, 5);
  data.insert(data.begin() + 30000, noise.begin(), noise.end());
  const Bytes packed = Pack(data);
  EXPECT_LT(packed.size(), data.size() / 2);
  const DriveResult r = Decode(packed, DrivePlan{{7, 1, 300}, {256, 4096, 700}});
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.output, data);
}

// The fast path resolves up to HuffmanLzLookupBits bits from a table and walks
// the tree for longer codes; the careful path, the only one taken with one
// input byte per call, walks the tree bit by bit. Skewed symbol counts give
// codes far longer than the table, so both meet every kind of code.
TEST(HuffmanLzEncoder, LookupAndWalkAgree) {
  Bytes data;
  std::mt19937 rng(9);
  uint64_t weight = 1;
  for (unsigned symbol = 0; symbol < 40; ++symbol) {
    for (uint64_t k = 0; k < weight && data.size() < 300000; ++k) data.push_back(static_cast<uint8_t>(symbol));
    if (weight < 100000) weight = weight * 3 / 2 + 1;
  }
  std::shuffle(data.begin(), data.end(), rng);
  const Bytes packed = Pack(data);
  CheckStoredTree(packed);
  auto d = std::make_unique<Decoder>();
  const DriveResult whole = Drive(d->fn(), packed, DrivePlan{});
  ASSERT_TRUE(whole.completed);
  ASSERT_EQ(whole.output, data);
  const HuffmanLzState& s = d->state();
  EXPECT_GT(TreeDepth(s, static_cast<uint16_t>(s.treeCount - 2), 1), HuffmanLzLookupBits);
  const DriveResult bytewise = Decode(packed, DrivePlan{{1}, {256}});
  ASSERT_TRUE(bytewise.completed);
  EXPECT_EQ(bytewise.output, data);
}


// The lookup built when the tree is complete must say, for every index, what
// the bit-by-bit walk from the root says: the leaf reached within the table's
// bits with its code length, or the position after all of them. Trees packed
// from skewed data (codes longer than the table) and random sound trees,
// which may share subtrees between parents.
uint32_t WalkFromRoot(const HuffmanLzState& s, uint32_t index) {
  uint16_t position = static_cast<uint16_t>(s.treeCount - 2);
  for (unsigned length = 1; length <= HuffmanLzLookupBits; ++length) {
    const uint16_t entry = s.tree[position + ((index >> (length - 1)) & 1)];
    if (entry & 0x8000) return HuffmanLzLookupLeaf | length << 16 | (entry & 0x7FFF);
    position = entry;
  }
  return position;
}

void ExpectLookupIsTheWalk(const HuffmanLzState& s) {
  for (uint32_t index = 0; index < (1u << HuffmanLzLookupBits); ++index) {
    ASSERT_EQ(s.lookup[index], WalkFromRoot(s, index)) << "index " << index;
  }
}

TEST(HuffmanLzDecoder, LookupEqualsTheBitWalk) {
  Bytes skewed;
  for (unsigned symbol = 0; symbol < 30; ++symbol) skewed.insert(skewed.end(), 1u << (symbol % 16), static_cast<uint8_t>(symbol));
  for (const Bytes& data : {SampleText(5000), RandomBytes(3000, 4), skewed}) {
    auto d = std::make_unique<Decoder>();
    ASSERT_TRUE(Drive(d->fn(), Pack(data)).completed);
    ExpectLookupIsTheWalk(d->state());
  }
  std::mt19937 rng(21);
  unsigned checked = 0;
  for (int round = 0; round < 2000 && checked < 200; ++round) {
    // Random entries in a tree of c entries: each a leaf or a pair below it.
    const unsigned c = 2 + 2 * (rng() % 60);
    const unsigned width = 10;
    Bytes data;
    sfx::builder::BitWriter bits(data);
    bits.Put(c, 16).Put(width, 8);
    for (unsigned e = 0; e < c; ++e) bits.Put(rng() % 3 == 0 ? c + rng() % 256 : rng() % (c - 1), width);
    data.push_back(0);  // one code-stream byte, so the tree is taken up
    auto d = std::make_unique<Decoder>();
    uint16_t in = static_cast<uint16_t>(data.size());
    uint8_t room[512];
    uint16_t out = sizeof room;
    DecodeHuffmanLz(data.data(), in, room, out, d->work, 0);
    if (d->state().resumePoint < HuffmanLzResume::CodeBit) continue;  // refused or waiting
    ++checked;
    ExpectLookupIsTheWalk(d->state());
  }
  EXPECT_GT(checked, 20u);
}

}  // namespace
