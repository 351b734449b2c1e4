// The LZW decoder of methods 8 and 9 and its encoder: hand-built code streams
// with their expected bytes, every split of input and room against one call,
// damaged streams, and round trips through the encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/bit_writer.h"
#include "builder/pack.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"
#include "decoders/run_length.h"
#include "support/decoder_harness.h"

namespace {

using sfx::decoders::DecodeLzw;
using sfx::decoders::DecodeLzwHeld;
using sfx::decoders::InitLzw;
using sfx::decoders::WorkAreaSize;
using sfx::testing::Drive;
using sfx::testing::DrivePlan;
using sfx::testing::DriveResult;
using Bytes = std::vector<uint8_t>;

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

using sfx::testing::WorkArea;

// With its table of held strings, as the extractor runs it, unless held is
// false (the careful loop alone).
DriveResult Decode(const Bytes& stream, uint16_t maxWidth, uint8_t runLengthOn,
                   const DrivePlan& plan = {}, WorkArea* area = nullptr, bool held = true) {
  auto own = std::make_unique<WorkArea>();
  WorkArea* wa = area ? area : own.get();
  InitLzw(wa->bytes(), maxWidth, runLengthOn);
  uint8_t* const table = held ? wa->lzwHeld() : nullptr;
  return Drive(
      [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
        return DecodeLzwHeld(in, inCount, out, outCount, wa->bytes(), table, last);
      },
      stream, plan);
}

// Whether the stream, decoded under the plan, completes with exactly data.
::testing::AssertionResult ExpandsTo(const Bytes& stream, uint16_t maxWidth, uint8_t runLengthOn,
                                     const DrivePlan& plan, const Bytes& data) {
  const DriveResult r = Decode(stream, maxWidth, runLengthOn, plan);
  if (!r.completed) return ::testing::AssertionFailure() << "not completed";
  if (r.output != data)
    return ::testing::AssertionFailure() << "output differs (" << r.output.size() << " bytes)";
  return ::testing::AssertionSuccess();
}

// Writes codes the way the format packs them, with the group ends given
// explicitly, so that tests state every width change and every padding.
class StreamBuilder {
 public:
  StreamBuilder() = default;
  StreamBuilder(const StreamBuilder&) = delete;  // the writer points into out_
  // Adds one code of `width` bits; eight codes fill a group of `width` bytes.
  StreamBuilder& Code(uint32_t code, unsigned width) {
    writer_.Put(code, width);
    if (GroupBits() == width * 8) StartGroup();
    return *this;
  }
  StreamBuilder& Codes(const std::vector<uint32_t>& codes, unsigned width) {
    for (uint32_t c : codes) Code(c, width);
    return *this;
  }
  // Ends the group begun with codes of `width` bits, filling it with `fill`.
  StreamBuilder& EndGroup(unsigned width, uint8_t fill = 0) {
    if (GroupBits() == 0) return *this;
    if (const unsigned used = GroupBits() % 8) writer_.Put(fill >> used, 8 - used);
    while (GroupBits() < width * 8) writer_.Put(fill, 8);
    StartGroup();
    return *this;
  }
  Bytes Finish() const { return out_; }

 private:
  size_t GroupBits() const { return writer_.BitCount() - groupStart_; }
  void StartGroup() { groupStart_ = writer_.BitCount(); }
  Bytes out_;
  sfx::builder::BitWriter writer_{out_};
  size_t groupStart_ = 0;  // where the current group began, in bits
};

// Literal codes for the bytes of s.
std::vector<uint32_t> Literals(const Bytes& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Golden streams.

struct Golden {
  const char* name;
  Bytes stream;
  uint16_t maxWidth;
  uint8_t runLengthOn;
  Bytes expected;
};

std::vector<Golden> Goldens() {
  std::vector<Golden> g;
  g.push_back({"empty", {}, 13, 0, {}});
  g.push_back({"single byte: one code in a 2-byte short group", {0x41, 0x00}, 13, 0, Str("A")});
  // ABCDEFGH: eight 9-bit codes, exactly one 9-byte group.
  const Bytes abcdefgh = {0x41, 0x84, 0x0C, 0x21, 0x52, 0xC4, 0xC8, 0x11, 0x24};
  g.push_back({"ABCDEFGH fills one group", abcdefgh, 13, 0, Str("ABCDEFGH")});
  Bytes plusOne = abcdefgh;
  plusOne.push_back(0x55);
  g.push_back({"a single byte after the last group is ignored", plusOne, 13, 0, Str("ABCDEFGH")});
  Bytes plusTwo = abcdefgh;
  plusTwo.push_back(0x00);
  plusTwo.push_back(0x00);
  Bytes withZero = Str("ABCDEFGH");
  withZero.push_back(0x00);
  g.push_back({"two zero bytes form a short group holding code 0", plusTwo, 13, 0, withZero});
  // aaaa = 97, 257, 97: the second code names the entry being made.
  g.push_back({"aaaa", {0x61, 0x02, 0x86, 0x01}, 13, 0, Str("aaaa")});
  g.push_back({"code naming the entry being made, in a string",
               StreamBuilder().Codes({'a', 'b', 257, 259, 'c'}, 9).Finish(), 13, 0,
               Str("abababac")});
  {
    // Every code names the entry being made: strings of 1 to 20 bytes, across
    // the lengths where the decoder changes how it writes a string (4, 8, 15).
    std::vector<uint32_t> codes = {'a'};
    for (uint32_t c = 257; c < 276; ++c) codes.push_back(c);
    g.push_back({"a run of codes that each name the entry being made",
                 StreamBuilder().Codes(codes, 9).Finish(), 13, 0, Bytes(210, 'a')});
  }
  // A code above nextFree is taken as previousCode's string and first byte
  // (entry 257 then links to 300, which is not written); after a clear the
  // dictionary is sound again and decodes as usual.
  g.push_back({"code above nextFree, then a clear",
               StreamBuilder().Codes({'A', 300, 256}, 9).EndGroup(9, 0x5A)
                   .Codes({'a', 'b', 257, 259, 'c'}, 9).Finish(),
               13, 0, Str("AAAabababac")});
  {
    // 256 literal codes are read with 9 bits (they end a group: groups start
    // at the clear), then codes are 10 bits wide.
    Bytes lit;
    for (int i = 0; i < 256; ++i) lit.push_back(static_cast<uint8_t>('A' + i % 26));
    Bytes expected = lit;
    expected.push_back('Z');
    expected.push_back(lit[0]);
    expected.push_back(lit[1]);
    g.push_back({"256th code is the last 9-bit one",
                 StreamBuilder().Codes(Literals(lit), 9).Codes({'Z', 257}, 10).Finish(), 13, 0,
                 expected});
  }
  g.push_back({"clear in the middle of a group",
               StreamBuilder().Codes({'a', 'b', 'a', 256}, 9).EndGroup(9, 0xEE)
                   .Codes({'c', 'd', 257, 258}, 9).Finish(),
               13, 0, Str("abacdcddc")});
  {
    // maxWidth 9: the width still grows to 10 after entry 511, and no more
    // entries are made.
    Bytes lit;
    for (int i = 0; i < 256; ++i) lit.push_back(static_cast<uint8_t>('A' + i % 26));
    Bytes expected = lit;
    // entry 256 + j is lit[j-1] lit[j]
    for (int e : {300, 511}) {
      expected.push_back(lit[e - 257]);
      expected.push_back(lit[e - 256]);
    }
    expected.push_back('z');
    expected.push_back(lit[0]);
    expected.push_back(lit[1]);
    g.push_back({"maxWidth 9 widens to 10 and stays full",
                 StreamBuilder().Codes(Literals(lit), 9).Codes({300, 511, 'z', 257}, 10).Finish(), 9,
                 1, expected});
  }
  {
    // maxWidth 8: no entry is ever made, every code stays 9 bits wide; a
    // code above 255 repeats the previous string and its first byte.
    Bytes lit;
    for (int i = 0; i < 300; ++i) lit.push_back(static_cast<uint8_t>('a' + i % 20));
    Bytes expected = lit;
    expected.push_back(lit.back());
    expected.push_back(lit.back());
    g.push_back({"maxWidth 8 never adds an entry",
                 StreamBuilder().Codes(Literals(lit), 9).Codes({257}, 9).Finish(), 8, 1, expected});
  }
  {
    // The whole 13-bit dictionary from literal codes, without a clear: then
    // codes stay 13 bits wide and entries stay as they are.
    std::vector<uint32_t> codes;
    Bytes lit;
    StreamBuilder b;
    unsigned width = 9;
    for (int n : {256, 512, 1024, 2048, 4096}) {
      for (int i = 0; i < n; ++i) {
        const uint8_t byte = static_cast<uint8_t>((lit.size() * 7) % 251);
        lit.push_back(byte);
        b.Code(byte, width);
      }
      ++width;
    }
    Bytes expected = lit;
    b.Codes({8191, 'x', 8191, 300}, 13);
    for (int k = 0; k < 2; ++k) {
      if (k == 1) expected.push_back('x');
      expected.push_back(lit[8191 - 257]);
      expected.push_back(lit[8191 - 256]);
    }
    expected.push_back(lit[300 - 257]);
    expected.push_back(lit[300 - 256]);
    g.push_back({"full 13-bit dictionary without a clear", b.Finish(), 13, 0, expected});
  }
  // Method 8: a marker at the end of one code's string, its count in the next.
  g.push_back({"run-length marker and count in different codes",
               StreamBuilder().Codes({'A', 0x90, 0x03, 257, 0x05}, 9).Finish(), 13, 1,
               Str("AAAAAAAA")});
  g.push_back({"run-length literal 0x90 never becomes the repeated byte",
               StreamBuilder().Codes({'A', 0x90, 0x00, 0x90, 0x03}, 9).Finish(), 13, 1,
               {0x41, 0x90, 0x41, 0x41}});
  g.push_back({"a dangling marker at the end is dropped",
               StreamBuilder().Codes({'A', 0x90}, 9).Finish(), 13, 1, Str("A")});
  return g;
}

// Input chunkings and room sequences, each checked against one call with
// ample room.
const std::vector<DrivePlan>& Plans() {
  static const std::vector<DrivePlan> plans = [] {
    std::vector<DrivePlan> p;
    for (size_t chunk : {1, 2, 7, 13}) {
      for (std::vector<uint16_t> rooms : std::vector<std::vector<uint16_t>>{
               {1}, {2}, {3}, {1, 5, 2, 13}, {501}, {4096}}) {
        DrivePlan plan;
        plan.chunks = {chunk};
        plan.rooms = rooms;
        p.push_back(plan);
      }
    }
    DrivePlan uneven;
    uneven.chunks = {3, 1, 17, 9, 64, 2};
    uneven.rooms = {7, 1, 1000, 3};
    p.push_back(uneven);
    return p;
  }();
  return plans;
}

// One call with all input and rooms of 4096, then one plan per room sequence
// (input in `chunks`), then `last`.
std::vector<DrivePlan> PlansWith(const std::vector<std::vector<uint16_t>>& roomSequences,
                                 const std::vector<size_t>& chunks, const DrivePlan& last) {
  std::vector<DrivePlan> plans(1);
  for (const std::vector<uint16_t>& rooms : roomSequences) {
    DrivePlan plan;
    plan.chunks = chunks;
    plan.rooms = rooms;
    plans.push_back(plan);
  }
  plans.push_back(last);
  return plans;
}

TEST(LzwDecoder, GoldenStreams) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    DrivePlan ample;
    ample.rooms = {4096};
    const DriveResult r = Decode(g.stream, g.maxWidth, g.runLengthOn, ample);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, g.expected);
  }
}

TEST(LzwDecoder, GoldenStreamsInEverySplit) {
  for (const Golden& g : Goldens()) {
    for (const DrivePlan& plan : Plans()) {
      SCOPED_TRACE(std::string(g.name) + " chunk " + std::to_string(plan.chunks[0]) + " room " +
                   std::to_string(plan.rooms[0]));
      const DriveResult r = Decode(g.stream, g.maxWidth, g.runLengthOn, plan);
      ASSERT_TRUE(r.completed);
      ASSERT_FALSE(r.stalled);
      ASSERT_EQ(r.output, g.expected);
    }
  }
}

TEST(LzwDecoder, OneByteAtATimeEqualsOneCall) {
  // Enough data to pass through every width and several clears, for both
  // methods: the one-byte-per-call run takes the careful path everywhere.
  std::mt19937 rng(7);
  Bytes data;
  while (data.size() < 120000) {
    if (rng() % 3 == 0) {
      data.insert(data.end(), 20 + rng() % 300, static_cast<uint8_t>(rng()));
    } else {
      for (int i = 0; i < 200; ++i) data.push_back(static_cast<uint8_t>('a' + rng() % 8));
    }
  }
  Bytes m9;
  ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), m9));
  Bytes m8;
  ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 12));
  const Bytes m8codes(m8.begin() + 1, m8.end());

  DrivePlan tiny;
  tiny.chunks = {1};
  tiny.rooms = {1};
  DrivePlan mixed;
  mixed.chunks = {5, 1, 300, 13};
  mixed.rooms = {4096, 1, 7, 501};

  for (const DrivePlan& plan : {DrivePlan{}, tiny, mixed}) {
    ASSERT_TRUE(ExpandsTo(m9, 13, 0, plan, data));
    ASSERT_TRUE(ExpandsTo(m8codes, 12, 1, plan, data));
  }
}

// Well-formed streams large enough for the walk over whole groups, with what
// makes it hand a code back: codes that name the entry being made (runs),
// strings of 9 to 14 bytes and of 15 or more, markers (method 8), rooms that
// end inside a group, input chunks that end inside one, the width changes,
// a clear, and a full dictionary kept without a clear.
TEST(LzwDecoder, WholeGroupsGiveTheSameBytesInEveryPlan) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, Bytes>> inputs;
  Bytes mixed;
  while (mixed.size() < 300000) {
    switch (rng() % 6) {
      case 0:  // a run: codes naming the entry being made, markers in method 8
        mixed.insert(mixed.end(), 2 + rng() % 200, static_cast<uint8_t>(rng() % 4 == 0 ? 0x90 : rng()));
        break;
      case 1:  // a repeated phrase: long strings
        for (int i = 0; i < 8; ++i)
          for (const char* p = "a phrase that comes back again and again; "; *p; ++p) mixed.push_back(*p);
        break;
      default:
        for (int i = 0; i < 60; ++i) mixed.push_back(static_cast<uint8_t>("etaoinshrdlu \n"[rng() % 14]));
        break;
    }
  }
  inputs.push_back({"mixed", mixed});
  Bytes steady;  // packs well from start to end: the dictionary fills and stays
  while (steady.size() < 400000) steady.push_back(static_cast<uint8_t>('a' + (rng() % 3) * (rng() % 2)));
  inputs.push_back({"full dictionary", steady});
  Bytes noise(120000);  // clears
  for (auto& b : noise) b = static_cast<uint8_t>(rng() % 64 == 0 ? 0x90 : rng());
  inputs.push_back({"noise", noise});

  DrivePlan uneven;
  uneven.chunks = {16, 17, 23, 1000, 4099, 29};
  uneven.rooms = {4096, 520};
  const std::vector<DrivePlan> plans =
      PlansWith({{501}, {4096, 15, 16, 17, 700}, {3000, 1, 250}}, {65024}, uneven);

  for (const auto& [name, data] : inputs) {
    Bytes m9;
    ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), m9));
    for (size_t p = 0; p < plans.size(); ++p) {
      SCOPED_TRACE(name + " plan " + std::to_string(p));
      ASSERT_TRUE(ExpandsTo(m9, 13, 0, plans[p], data));
      for (unsigned width : {9u, 11u, 13u}) {
        Bytes m8;
        ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, width));
        const Bytes codes(m8.begin() + 1, m8.end());
        ASSERT_TRUE(ExpandsTo(codes, static_cast<uint16_t>(width), 1, plans[p], data)) << width;
      }
    }
  }
}

TEST(LzwDecoder, TheHeldTableChangesNoByte) {
  // The fast walk writes strings of up to 15 bytes from the table and leaves
  // longer ones to the careful loop; without the table the careful loop does
  // everything. A call that leaves the table out gives it up for the rest of
  // the entry, even when later calls bring it back.
  std::mt19937 rng(29);
  Bytes data;
  while (data.size() < 120000) {
    switch (rng() % 4) {
      case 0:
        data.insert(data.end(), 2 + rng() % 90, static_cast<uint8_t>(rng() % 3 == 0 ? 0x90 : rng()));
        break;
      case 1:  // strings through every length up to far past 15
        for (const char* p = "abcdefghijklmnopqrstuvwxyz0123456789"; *p; ++p) data.push_back(*p);
        break;
      default:
        for (int i = 0; i < 40; ++i) data.push_back(static_cast<uint8_t>("etaoin \n"[rng() % 8]));
        break;
    }
  }
  struct Stream {
    const char* name;
    Bytes codes;
    uint16_t width;
    uint8_t rle;
  };
  std::vector<Stream> streams;
  Bytes m9;
  ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), m9));
  streams.push_back({"method 9", m9, 13, 0});
  for (unsigned width : {9u, 13u}) {
    Bytes m8;
    ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, width));
    streams.push_back({"method 8", Bytes(m8.begin() + 1, m8.end()), static_cast<uint16_t>(width), 1});
  }
  DrivePlan uneven;
  uneven.chunks = {16, 1000, 4099, 29};
  uneven.rooms = {4096, 520, 17};
  for (const Stream& st : streams) {
    for (const DrivePlan& plan : {DrivePlan{{}, {4096}}, uneven}) {
      SCOPED_TRACE(std::string(st.name) + " width " + std::to_string(st.width));
      const DriveResult with = Decode(st.codes, st.width, st.rle, plan, nullptr, true);
      const DriveResult without = Decode(st.codes, st.width, st.rle, plan, nullptr, false);
      ASSERT_TRUE(with.completed && without.completed);
      EXPECT_EQ(with.output, data);
      EXPECT_EQ(without.output, data);
      // The table for the first call, then one call without it.
      WorkArea area;
      InitLzw(area.bytes(), st.width, st.rle);
      size_t calls = 0;
      const DriveResult dropped = Drive(
          [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
            uint8_t* table = ++calls == 2 ? nullptr : area.lzwHeld();
            return DecodeLzwHeld(in, inCount, out, outCount, area.bytes(), table, last);
          },
          st.codes, plan);
      ASSERT_GT(calls, 2u);
      EXPECT_EQ(dropped.output, data);
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged streams: the entry ends early (complete), nothing outside the
// tables is touched, whatever the WorkArea held before.

struct Damaged {
  const char* name;
  Bytes stream;
  Bytes expected;  // what comes out before the entry ends
};

std::vector<Damaged> DamagedStreams() {
  std::vector<Damaged> d;
  // 300 names the entry being made (its previous string and first byte);
  // then 400 is beyond nextFree with a previous code beyond it too.
  d.push_back({"impossible code", StreamBuilder().Codes({'A', 300, 400, 'B'}, 9).Finish(),
               Str("AAA")});
  // 258 read while nextFree is 257 becomes the previous code, so entry 258
  // links to itself; reading 258 then loops.
  d.push_back({"prefix chain that loops", StreamBuilder().Codes({'A', 258, 'B', 258, 'C'}, 9).Finish(),
               Str("AAAB")});
  // Entry 258 links to 300, which no code of this entry has written.
  d.push_back({"link to an unwritten entry",
               StreamBuilder().Codes({'A', 300, 'B', 'C', 258, 'D'}, 9).Finish(), Str("AAABC")});
  return d;
}

TEST(LzwDecoder, NeverWritesPastTheRoom) {
  // Strings are stored eight bytes at a time where the room allows: every
  // room size from 1 to 40 (and the loop's 4096), with guard bytes behind the
  // room, for text with runs through both methods.
  std::mt19937 rng(9);
  Bytes data;
  while (data.size() < 30000) {
    if (rng() % 4 == 0) {
      data.insert(data.end(), 1 + rng() % 40, static_cast<uint8_t>(rng() % 2 ? 0x90 : 'x'));
    } else {
      for (int i = 0; i < 50; ++i) data.push_back(static_cast<uint8_t>('a' + rng() % 6));
    }
  }
  Bytes m9;
  ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), m9));
  Bytes m8;
  ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 13));
  const Bytes m8codes(m8.begin() + 1, m8.end());
  constexpr uint8_t Guard = 0xC3;
  for (const auto& [stream, rle] : {std::pair<const Bytes*, uint8_t>{&m9, 0}, {&m8codes, 1}}) {
    SCOPED_TRACE(rle ? "method 8" : "method 9");
    auto area = std::make_unique<WorkArea>();
    InitLzw(area->bytes(), 13, rle);
    Bytes out;
    Bytes room(4096 + 16);
    size_t pos = 0;
    uint16_t size = 1;
    for (int calls = 0; calls < 1000000; ++calls) {
      const uint16_t roomSize = size <= 40 ? size : 4096;
      size = size == 41 ? 1 : static_cast<uint16_t>(size + 1);
      std::fill(room.begin(), room.end(), Guard);
      uint16_t inCount = static_cast<uint16_t>(std::min<size_t>(stream->size() - pos, 65535));
      uint16_t outCount = roomSize;
      const uint8_t last = pos + inCount == stream->size() ? 1 : 0;
      const uint8_t done = DecodeLzwHeld(stream->data() + pos, inCount, room.data(), outCount,
                                         area->bytes(), area->lzwHeld(), last);
      for (size_t i = roomSize; i < room.size(); ++i) {
        ASSERT_EQ(room[i], Guard) << "past the room";
      }
      out.insert(out.end(), room.begin(), room.begin() + outCount);
      if (done) break;
      pos += inCount;
    }
    EXPECT_EQ(out, data);
  }
}

TEST(LzwDecoder, StringsOfNineToFourteenBytes) {
  // A pattern repeated often enough that the strings grow through every
  // length from 1 to well past 15, the longest the fast walk writes from the
  // table; a marker in the pattern lands at every place of the 9 to 16 byte
  // strings. Rooms of 15 to 17 bytes sit on either side of the 16 bytes a
  // held string is written with.
  struct Case {
    const char* name;
    Bytes pattern;
  };
  const std::vector<Case> cases = {
      {"letters", Str("abcdefghijklmnopq")},
      {"one marker", Bytes{'a', 'b', 0x90, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}},
      {"marker and count", Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x90, 0x00, 'x', 'y', 'z'}},
  };
  DrivePlan small;
  small.chunks = {3, 1, 40};
  small.rooms = {16, 9, 1, 31};
  const std::vector<DrivePlan> plans = PlansWith({{15}, {16}, {17}, {23}}, {}, small);
  for (const Case& c : cases) {
    Bytes data;
    for (int i = 0; i < 400; ++i) data.insert(data.end(), c.pattern.begin(), c.pattern.end());
    Bytes m9;
    ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), m9));
    Bytes m8;
    ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 13));
    const Bytes m8codes(m8.begin() + 1, m8.end());
    for (const DrivePlan& plan : plans) {
      SCOPED_TRACE(std::string(c.name) + " room " +
                   std::to_string(plan.rooms.empty() ? 4096 : plan.rooms[0]));
      ASSERT_TRUE(ExpandsTo(m9, 13, 0, plan, data));
      ASSERT_TRUE(ExpandsTo(m8codes, 13, 1, plan, data));
    }
  }
}

TEST(LzwDecoder, RunsInShortStrings) {
  // Method 8 with short runs between short literals: after the run-length
  // coding the strings hold a marker and its count in every place, a literal
  // 0x90 (marker and zero), and strings that open with a marker, whose run
  // repeats the last literal of the string before. Rooms that end inside the
  // long runs (up to 255 bytes) and inside batches, and small ones.
  std::mt19937 rng(13);
  Bytes data;
  while (data.size() < 40000) {
    const uint8_t literal = static_cast<uint8_t>("abc\x90"[rng() % 4]);
    const size_t run = rng() % 3 == 0 ? 3 + rng() % 12 : 1;
    data.insert(data.end(), run, literal);
    if (rng() % 50 == 0) data.insert(data.end(), 200 + rng() % 56, 'z');
  }
  Bytes m8;
  ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 13));
  const Bytes codes(m8.begin() + 1, m8.end());
  DrivePlan small;
  small.chunks = {2, 1, 33};
  small.rooms = {1, 8, 16, 300};
  const std::vector<DrivePlan> plans = PlansWith({{271}, {272}, {273}, {300}}, {}, small);
  for (const DrivePlan& plan : plans) {
    SCOPED_TRACE(plan.rooms.empty() ? 4096 : plan.rooms[0]);
    const DriveResult r = Decode(codes, 13, 1, plan);
    ASSERT_TRUE(r.completed);
    ASSERT_EQ(r.output, data);
  }
}

// The run-length stage of method 8 (its batches in the fast walk and its
// careful step on decodeStack) must give what the method-3 decoder, the
// reference, gives for the same bytes: the same code stream decoded with the
// stage off and then through DecodeRunLength. Streams made by the encoder
// (markers everywhere, literal 0x90s, runs across strings) and arbitrary code
// streams, in several plans.
TEST(LzwDecoder, RunLengthStageEqualsTheRunLengthDecoder) {
  std::mt19937 rng(31);
  std::vector<Bytes> streams;
  for (int k = 0; k < 3; ++k) {
    Bytes data;
    while (data.size() < 30000) {
      const uint8_t literal = static_cast<uint8_t>("ab\x90\x90\x00"[rng() % 5]);
      data.insert(data.end(), rng() % 4 == 0 ? 2 + rng() % 300 : 1, literal);
    }
    Bytes m8;
    ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 12 + k % 2));
    streams.emplace_back(m8.begin() + 1, m8.end());
  }
  for (int k = 0; k < 20; ++k) {
    Bytes noise(50 + rng() % 3000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng() % 7 == 0 ? 0x90 : rng());
    streams.push_back(noise);
  }
  DrivePlan small;
  small.chunks = {3, 1, 700};
  small.rooms = {1, 17, 300, 4096};
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    const uint16_t width = i < 3 ? static_cast<uint16_t>(12 + i % 2) : 13;
    WorkArea plainArea(0);
    const DriveResult plain = Decode(streams[i], width, 0, {}, &plainArea);
    sfx::decoders::RunLengthDecoder reference;
    reference.lastByte = 0;  // as the zero-filled WorkArea gives the LZW stage
    reference.ResetRunLength();
    const DriveResult expected = Drive(
        [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
          return reference.DecodeRunLength(in, inCount, out, outCount, last);
        },
        plain.output, {});
    for (const DrivePlan& plan : {DrivePlan{}, small}) {
      WorkArea area(0);
      const DriveResult r = Decode(streams[i], width, 1, plan, &area);
      ASSERT_EQ(r.completed, plain.completed);
      ASSERT_EQ(r.output, expected.output);
    }
  }
}

TEST(LzwDecoder, DamagedStreamsEndEarly) {
  for (const Damaged& dmg : DamagedStreams()) {
    for (uint8_t fill : {0x00, 0xFF, 0x01}) {
      for (const DrivePlan& plan : {DrivePlan{}, Plans()[0]}) {
        SCOPED_TRACE(dmg.name);
        WorkArea area(fill);
        const DriveResult r = Decode(dmg.stream, 13, 0, plan, &area);
        EXPECT_TRUE(r.completed);
        EXPECT_FALSE(r.capped);
        EXPECT_EQ(r.output, dmg.expected);
      }
    }
  }
}

TEST(LzwDecoder, LeftoversOfAnEarlierEntryDoNotMatter) {
  // Decode one stream, then a second on the same WorkArea: the second gives
  // what it gives on a fresh one.
  std::mt19937 rng(3);
  Bytes a(50000), b(30000);
  for (auto& x : a) x = static_cast<uint8_t>('a' + rng() % 5);
  for (auto& x : b) x = static_cast<uint8_t>(rng() % 7);
  Bytes pa, pb;
  sfx::builder::PackLzw13(a.data(), a.size(), pa);
  sfx::builder::PackLzw13(b.data(), b.size(), pb);
  WorkArea area;
  ASSERT_EQ(Decode(pa, 13, 0, {}, &area).output, a);
  ASSERT_EQ(Decode(pb, 13, 0, {}, &area).output, b);
  // A damaged second stream on top of the first one's dictionary.
  const Bytes bad = StreamBuilder().Codes({'A', 300, 'B', 'C', 258, 'D'}, 9).Finish();
  const DriveResult r = Decode(bad, 13, 0, {}, &area);
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.output, Str("AAABC"));
}

TEST(LzwDecoder, ArbitraryBytesNeverHang) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Bytes junk(1 + rng() % 3000);
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    const uint16_t width = static_cast<uint16_t>(rng() % 16);
    const uint8_t rle = static_cast<uint8_t>(rng() & 1);
    DrivePlan cap;
    cap.outputCap = 1 << 20;
    const DriveResult one = Decode(junk, width, rle, cap);
    ASSERT_FALSE(one.stalled);
    DrivePlan split = cap;
    split.chunks = {1 + rng() % 20};
    split.rooms = {static_cast<uint16_t>(1 + rng() % 50)};
    const DriveResult many = Decode(junk, width, rle, split);
    ASSERT_FALSE(many.stalled);
    if (one.completed && many.completed) {
      ASSERT_EQ(one.output, many.output);
    }
  }
}

// ---------------------------------------------------------------------------
// The encoder, through the decoder.

TEST(LzwEncoder, SmallStreamsAreExact) {
  Bytes out;
  sfx::builder::EncodeLzwStream(nullptr, 0, 13, out);
  EXPECT_TRUE(out.empty());
  const Bytes a = Str("A");
  sfx::builder::EncodeLzwStream(a.data(), a.size(), 13, out);
  EXPECT_EQ(out, (Bytes{0x41, 0x00}));
  const Bytes aaaa = Str("aaaa");
  sfx::builder::EncodeLzwStream(aaaa.data(), aaaa.size(), 13, out);
  EXPECT_EQ(out, (Bytes{0x61, 0x02, 0x86, 0x01}));
  const Bytes abc = Str("ABCDEFGH");
  sfx::builder::EncodeLzwStream(abc.data(), abc.size(), 13, out);
  EXPECT_EQ(out, (Bytes{0x41, 0x84, 0x0C, 0x21, 0x52, 0xC4, 0xC8, 0x11, 0x24}));
}

TEST(LzwEncoder, RoundTrips) {
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.push_back({"empty", {}});
  inputs.push_back({"one byte", {0x90}});
  inputs.push_back({"markers", Bytes(1000, 0x90)});
  Bytes text;
  const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps\n", "over ", "lazy ", "dogs "};
  while (text.size() < 200000) {
    const char* w = words[rng() % 8];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  inputs.push_back({"text", text});
  Bytes random(150000);
  for (auto& x : random) x = static_cast<uint8_t>(rng());
  inputs.push_back({"random (forces clears)", random});
  Bytes runs;
  while (runs.size() < 100000) runs.insert(runs.end(), rng() % 700, static_cast<uint8_t>(rng() % 3 + 0x8F));
  inputs.push_back({"runs", runs});
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    Bytes packed;
    ASSERT_TRUE(sfx::builder::PackLzw13(data.data(), data.size(), packed));
    EXPECT_EQ(Decode(packed, 13, 0).output, data);
    for (unsigned width : {9u, 10u, 12u, 13u}) {
      SCOPED_TRACE(width);
      ASSERT_TRUE(sfx::builder::PackLzwRunLength(data.data(), data.size(), packed, width));
      ASSERT_FALSE(packed.empty());
      EXPECT_EQ(packed[0], width);
      const Bytes codes(packed.begin() + 1, packed.end());
      EXPECT_EQ(Decode(codes, static_cast<uint16_t>(width), 1).output, data);
    }
  }
}

TEST(LzwEncoder, RefusesWidthsMethod8CannotCarry) {
  const Bytes a = Str("abc");
  Bytes out;
  EXPECT_FALSE(sfx::builder::PackLzwRunLength(a.data(), a.size(), out, 8));
  EXPECT_FALSE(sfx::builder::PackLzwRunLength(a.data(), a.size(), out, 14));
}

}  // namespace
