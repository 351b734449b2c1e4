// Method 10: the adaptive LZW decoder and its encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/bit_writer.h"
#include "builder/pack.h"
#include "decoders/adaptive_lzw.h"
#include "support/decoder_harness.h"

namespace {

using sfx::builder::PackAdaptiveLzw;
using sfx::decoders::AdaptiveLzwState;
using sfx::decoders::AdaptiveLzwStateSize;
using sfx::decoders::DecodeAdaptiveLzw;
using sfx::decoders::InitAdaptiveLzw;
using sfx::testing::Drive;
using sfx::testing::DrivePlan;
using sfx::testing::DriveResult;
using Bytes = std::vector<uint8_t>;

using sfx::testing::WorkArea;

sfx::testing::DecodeFn Decoder(WorkArea& area) {
  return [&area](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                 uint8_t last) {
    return DecodeAdaptiveLzw(in, inCount, out, outCount, area.bytes(), last);
  };
}

DriveResult Expand(const Bytes& packed, const DrivePlan& plan = {}, uint8_t fill = 0xA5) {
  WorkArea area(fill);
  InitAdaptiveLzw(area.bytes());
  return Drive(Decoder(area), packed, plan);
}

const DrivePlan OneByOne{{1}, {1}, 64u << 20, 50'000'000};
const DrivePlan Ragged{{1, 2, 3, 5, 7, 11, 600, 4000}, {1, 2, 501, 3, 4096, 17}, 64u << 20,
                       50'000'000};

// Builds hand-made streams, LSB first.
class Bits {
 public:
  Bits() = default;
  Bits(const Bits&) = delete;  // the writer points into bytes_
  Bits& operator=(const Bits&) = delete;
  Bits& Put(uint32_t value, unsigned width) {
    writer_.Put(value, width);
    return *this;
  }
  // Selector mode items.
  Bits& Literal(uint8_t b) { return Put(0, 1).Put(b, 8); }
  Bits& Slot(unsigned s, unsigned width) { return Put(1, 1).Put(s, width); }
  // Packed mode items.
  Bits& PackedLiteral(uint8_t b, unsigned width) { return Put(255u - b, width); }
  Bits& PackedSlot(unsigned s, unsigned width) { return Put(s + 256, width); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  sfx::builder::BitWriter writer_{bytes_};
};

struct Golden {
  const char* name;
  Bytes packed;
  Bytes expanded;
};

// Hand-made streams with the bytes they must expand to, each expanded in one
// call and one byte per call with one byte of room.
TEST(AdaptiveLzwTest, GoldenStreams) {
  const std::vector<Golden> cases = {
      {"end code only", {0x01}, {}},
      {"one literal", {0x82, 0x02}, {0x41}},
      {"two literals then slot 1", {0x82, 0x08, 0x1D}, {0x41, 0x42, 0x41, 0x42}},
      {"run of five", {0x82, 0x40, 0x2A, 0x08}, {0x41, 0x41, 0x41, 0x41, 0x41}},
      {"literal marker", {0x82, 0x40, 0x02, 0x08}, {0x41, 0x90}},
      {"count of one", {0x82, 0x40, 0x0A, 0x20, 0x14}, {0x41, 0x42}},
      {"slot not made yet", {0x82, 0x0E}, {0x41, 0xFF}},
      {"bytes after the end code", {0x82, 0x02, 0x55, 0x66}, {0x41}},
      {"no end code", {0x82, 0x08}, {0x41}},
      {"empty", {}, {}},
      // A run before any literal repeats the byte 0, not what the WorkArea
      // held before (these WorkAreas are filled with 0xA5).
      {"opening run", Bits().Literal(0x90).Literal(0x05).Slot(0, 1).bytes(), Bytes(4, 0x00)},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint8_t last : {0, 1}) {
      if (c.packed.empty() && last == 0) continue;
      WorkArea area;
      InitAdaptiveLzw(area.bytes());
      Bytes out(8192);
      uint16_t inCount = static_cast<uint16_t>(c.packed.size());
      uint16_t outCount = 4096;
      const uint8_t done =
          DecodeAdaptiveLzw(c.packed.data(), inCount, out.data(), outCount, area.bytes(), last);
      out.resize(outCount);
      EXPECT_EQ(out, c.expanded);
      if (last) {
        EXPECT_EQ(done, 1);
      }
    }
    const DriveResult split = Expand(c.packed, OneByOne);
    EXPECT_TRUE(split.completed);
    EXPECT_EQ(split.output, c.expanded);
  }
}

// Streams that end with the end code, followed by enough bytes for the fast
// loop: its steps, and those it hands to the item-by-item ones, give the same
// bytes as the short streams and everything offered counts as consumed.
TEST(AdaptiveLzwTest, FastLoopOverHandMadeStreams) {
  const std::vector<Golden> cases = {
      {"end code only", {0x01}, {}},
      {"one literal", {0x82, 0x02}, {0x41}},
      {"two literals then slot 1", {0x82, 0x08, 0x1D}, {0x41, 0x42, 0x41, 0x42}},
      {"run of five", {0x82, 0x40, 0x2A, 0x08}, {0x41, 0x41, 0x41, 0x41, 0x41}},
      {"literal marker", {0x82, 0x40, 0x02, 0x08}, {0x41, 0x90}},
      {"count of one", {0x82, 0x40, 0x0A, 0x20, 0x14}, {0x41, 0x42}},
      {"slot not made yet", Bits().Literal(0x41).Slot(1, 1).Slot(0, 1).bytes(), {0x41, 0xFF}},
      {"marker at the end of one string, count in the next",
       Bits().Literal('a').Literal('b').Literal(0x90).Literal(0x03).Slot(2, 2).Literal(0x04)
           .Slot(0, 3).bytes(),
       {'a', 'b', 'b', 'b', 'b', 'b', 'b', 'b'}},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packed = c.packed;
    packed.resize(packed.size() + 24, 0x5A);
    for (const uint16_t room : {4096, 16, 3}) {
      WorkArea area;
      InitAdaptiveLzw(area.bytes());
      Bytes out;
      uint8_t done = 0;
      size_t at = 0;
      while (done == 0 && out.size() < 64) {
        uint8_t buf[4096];
        uint16_t inCount = static_cast<uint16_t>(packed.size() - at);
        uint16_t outCount = room;
        done = DecodeAdaptiveLzw(packed.data() + at, inCount, buf, outCount, area.bytes(), 1);
        out.insert(out.end(), buf, buf + outCount);
        if (done != 0) {
          EXPECT_EQ(inCount, packed.size() - at);
        }
        at += inCount;
      }
      EXPECT_EQ(done, 1);
      EXPECT_EQ(out, c.expanded);
    }
  }
}

TEST(AdaptiveLzwTest, EndCodeConsumesEverythingOffered) {
  const Bytes packed = {0x82, 0x02, 0x55, 0x66};
  for (const uint8_t last : {0, 1}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    uint8_t out[16];
    uint16_t inCount = 4, outCount = 16;
    EXPECT_EQ(DecodeAdaptiveLzw(packed.data(), inCount, out, outCount, area.bytes(), last), 1);
    EXPECT_EQ(inCount, 4);
    EXPECT_EQ(outCount, 1);
  }
}

TEST(AdaptiveLzwTest, StopsInsideAValueAndGoesOn) {
  // 0x82 0x08: the literal 0x41, then a selector 0 and 6 bits of the next one.
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  const uint8_t first[] = {0x82, 0x08};
  uint8_t out[16];
  uint16_t inCount = 2, outCount = 16;
  EXPECT_EQ(DecodeAdaptiveLzw(first, inCount, out, outCount, area.bytes(), 0), 0);
  EXPECT_EQ(inCount, 2);
  ASSERT_EQ(outCount, 1);
  EXPECT_EQ(out[0], 0x41);
  const AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
  EXPECT_EQ(+st.resumeState, 6);
  EXPECT_EQ(+st.bitsNeeded, 6);  // bits gathered
  EXPECT_EQ(+st.bitOffset, 2);   // bits still wanted
  // The rest of the 0x42 literal, then slot 1 and the end code.
  const uint8_t rest[] = {0x1D};
  inCount = 1;
  outCount = 16;
  EXPECT_EQ(DecodeAdaptiveLzw(rest, inCount, out, outCount, area.bytes(), 1), 1);
  EXPECT_EQ(Bytes(out, out + outCount), (Bytes{0x42, 0x41, 0x42}));
}

TEST(AdaptiveLzwTest, ThirteenBitCodeOverThreeBytes) {
  // Hand state: 13-bit codes in selector mode, slot 4100 = 'x' 'y'. The item
  // starts at bit 6 of a byte: the selector takes bit 6, the value takes bit 7,
  // all of the next byte and 4 bits of the third.
  for (const DrivePlan& plan : {DrivePlan{}, OneByOne, Ragged}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
    st.codeWidth = 13;
    st.widthLimit = 8192;
    st.highestSlot = 4100;
    for (unsigned s = 1; s <= 4100; ++s) {
      st.prefixCode[s] = -1 - 'x';
      st.suffixByte[s] = 'y';
    }
    st.previousCode = -1 - 'q';
    Bits bits;
    bits.Put(0, 6).Slot(4100, 13).Slot(0, 13);
    // Prime bitOffset = 6 as if six bits had been taken already.
    st.bitOffset = 6;
    const DriveResult r = Drive(Decoder(area), bits.bytes(), plan);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, (Bytes{'x', 'y'}));
  }
}

// Fed one byte per call, a call that runs out of input inside an item stops at
// the state of the bit it waits for, with the fields that state carries: the
// selector, the value's low bits gathered so far and their count, the bits
// still wanted. Hand state as above (13-bit codes, slot 4100 = 'x' 'y'); each
// stream starts at bit offset of its first byte.
TEST(AdaptiveLzwTest, EveryStopInsideAnItemCarriesItsFields) {
  struct Stop {
    unsigned resume, selector, bitsNeeded, bitOffset, currentCode;
  };
  constexpr unsigned Any = ~0u;  // a field the state does not carry
  struct Case {
    const char* name;
    bool packed;
    unsigned offset;
    std::vector<Stop> stops;  // after each call but the last, which ends the entry
    Bytes expanded;
  };
  Bits selector6, selector7, literal7, packed3;
  selector6.Put(0, 6).Slot(4100, 13).Slot(0, 13);
  selector7.Put(0, 7).Slot(4100, 13).Slot(0, 13);
  literal7.Put(0, 7).Literal('A').Slot(4100, 13).Slot(0, 13);
  packed3.Put(0, 3).PackedSlot(4100, 13).PackedSlot(0, 13);
  const std::vector<std::pair<Case, const Bits*>> cases = {
      {{"selector and one value bit, then 8 more, then the end code's first 3",
        false, 6,
        {{5, 1, 1, 12, 0}, {6, 1, 9, 4, 4100 & 511}, {5, 1, 3, 10, 0}, {6, 1, 11, 2, 0}},
        {'x', 'y'}},
       &selector6},
      {{"the selector alone, then 8 value bits", false, 7,
        {{2, 1, 13, 0, Any}, {6, 1, 8, 5, 4100 & 255}, {5, 1, 2, 11, 0}, {6, 1, 10, 3, 0}},
        {'x', 'y'}},
       &selector7},
      {{"a literal's selector, then a stop before the next selector", false, 7,
        {{2, 0, 8, 0, Any}, {1, Any, 13, 0, Any}, {6, 1, 7, 6, 4100 & 127}, {5, 1, 1, 12, 0},
         {6, 1, 9, 4, 0}},
        {'A', 'x', 'y'}},
       &literal7},
      {{"packed mode: 5 bits, the rest and a stop before the end code, then 8 of its bits",
        true, 3,
        {{5, 1, 5, 8, (4100 + 256) & 31}, {2, 1, 13, 0, Any}, {6, 1, 8, 5, 256 & 255}},
        {'x', 'y'}},
       &packed3},
  };
  for (const auto& [c, bits] : cases) {
    SCOPED_TRACE(c.name);
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
    st.codeWidth = 13;
    st.selectorMode = c.packed ? 0 : 1;
    st.widthLimit = c.packed ? 8192 - 256 : 8192;
    st.highestSlot = 4100;
    for (unsigned s = 1; s <= 4100; ++s) {
      st.prefixCode[s] = -1 - 'x';
      st.suffixByte[s] = 'y';
    }
    if (c.packed) {
      std::memset(st.codeHistory, 1, sizeof st.codeHistory);
      st.historyCount = 500;  // packed mode stays
    }
    st.previousCode = -1 - 'q';
    st.bitOffset = static_cast<uint16_t>(c.offset);
    const Bytes& packed = bits->bytes();
    Bytes output;
    size_t pos = 0;
    size_t call = 0;
    for (;; ++call) {
      ASSERT_LT(pos, packed.size());
      uint8_t out[64];
      uint16_t inCount = 1, outCount = sizeof out;
      const uint8_t done =
          DecodeAdaptiveLzw(packed.data() + pos, inCount, out, outCount, area.bytes(), 0);
      output.insert(output.end(), out, out + outCount);
      pos += inCount;
      if (done != 0) break;
      ASSERT_EQ(inCount, 1u) << "call " << call;
      ASSERT_LT(call, c.stops.size());
      const Stop& want = c.stops[call];
      EXPECT_EQ(+st.resumeState, want.resume) << "call " << call;
      if (want.selector != Any) {
        EXPECT_EQ(+st.selector, want.selector) << "call " << call;
      }
      EXPECT_EQ(+st.bitsNeeded, want.bitsNeeded) << "call " << call;
      EXPECT_EQ(+st.bitOffset, want.bitOffset) << "call " << call;
      if (want.currentCode != Any) {
        EXPECT_EQ(st.currentCode, static_cast<int>(want.currentCode)) << "call " << call;
      }
    }
    EXPECT_EQ(call, c.stops.size());
    EXPECT_EQ(output, c.expanded);
  }
}

// A state in the middle of an entry: slots 1..highest made from literals, the
// given number of slot codes among the last 500 items.
void Prime(AdaptiveLzwState& st, unsigned highest, unsigned width, bool selector,
           unsigned historyCount) {
  st.codeWidth = static_cast<uint8_t>(width);
  st.selectorMode = selector ? 1 : 0;
  st.widthLimit = static_cast<uint16_t>((1u << width) - (selector ? 0 : 256));
  st.highestSlot = static_cast<uint16_t>(highest);
  for (unsigned s = 1; s <= highest; ++s) {
    st.prefixCode[s] = static_cast<int16_t>(-1 - static_cast<int>('a' + s % 26));
    st.suffixByte[s] = static_cast<uint8_t>('A' + s % 26);
    st.slotAge[s] = 2;
  }
  for (unsigned i = 0; i < 500; ++i) st.codeHistory[i] = i < historyCount ? 1 : 0;
  st.historyCount = static_cast<uint16_t>(historyCount);
  st.historyIndex = static_cast<uint16_t>(historyCount % 500);
  st.previousCode = -1 - 'z';
}

TEST(AdaptiveLzwTest, SwitchesToPackedModeAt375) {
  // 374 slot codes in the history; one more slot code switches to packed mode.
  // widthLimit drops to 2^9 - 256 before the width test, so the same update
  // widens the codes to 10 bits.
  Bits bits;
  bits.Slot(1, 9).PackedLiteral(0x41, 10).PackedSlot(0, 10);
  // The literal 0x41 as the 10-bit value 190.
  for (const DrivePlan& plan : {DrivePlan{}, OneByOne}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    Prime(area.state<AdaptiveLzwState>(), 400, 9, true, 374);
    const DriveResult r = Drive(Decoder(area), bits.bytes(), plan);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, (Bytes{'b', 'B', 0x41}));
  }
  EXPECT_EQ(255 - 0x41, 190);
}

TEST(AdaptiveLzwTest, SwitchesBackToSelectorModeBelow375) {
  // Packed mode with 375 slot codes, the oldest flag (at historyIndex) a slot
  // code: a literal drops the count to 374, selector bits return, width stays.
  Bits bits;
  bits.PackedLiteral(0x41, 11).Literal(0x42).Slot(5, 11).Slot(0, 11);
  for (const DrivePlan& plan : {DrivePlan{}, OneByOne}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
    Prime(st, 1000, 11, false, 375);
    st.historyIndex = 0;  // the oldest flag is a 1
    const DriveResult r = Drive(Decoder(area), bits.bytes(), plan);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, (Bytes{0x41, 0x42, 'f', 'F'}));
  }
  // Stopped inside the item after the literal: the state shows the switch.
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  Prime(area.state<AdaptiveLzwState>(), 1000, 11, false, 375);
  area.state<AdaptiveLzwState>().historyIndex = 0;
  const Bytes two = Bits().PackedLiteral(0x41, 11).Put(0, 5).bytes();
  uint8_t out[16];
  uint16_t inCount = 2, outCount = 16;
  EXPECT_EQ(DecodeAdaptiveLzw(two.data(), inCount, out, outCount, area.bytes(), 0), 0);
  const AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
  EXPECT_EQ(+st.selectorMode, 1);
  EXPECT_EQ(+st.codeWidth, 11);
  EXPECT_EQ(+st.widthLimit, 2048);
  EXPECT_EQ(+st.historyCount, 374);
}

TEST(AdaptiveLzwTest, CodeAboveHighestSlotIsTheByteFF) {
  // 'A', then slot 1 while highestSlot is 0: 0xFF, and slot 1 becomes 'A' 0xFF.
  const Bytes packed = Bits().Literal('A').Slot(1, 1).Slot(1, 1).Slot(0, 2).bytes();
  EXPECT_EQ(Expand(packed).output, (Bytes{'A', 0xFF, 'A', 0xFF}));
  EXPECT_EQ(Expand(packed, OneByOne).output, (Bytes{'A', 0xFF, 'A', 0xFF}));

  // It counts as a slot code and becomes the prefix of the next entry.
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
  Prime(st, 10, 4, true, 0);
  const Bytes head = Bits().Slot(14, 4).Literal('B').Put(0, 2).bytes();
  uint8_t out[16];
  uint16_t inCount = static_cast<uint16_t>(head.size()), outCount = 16;
  EXPECT_EQ(DecodeAdaptiveLzw(head.data(), inCount, out, outCount, area.bytes(), 0), 0);
  EXPECT_EQ(Bytes(out, out + outCount), (Bytes{0xFF, 'B'}));
  EXPECT_EQ(+st.historyCount, 1);
  EXPECT_EQ(+st.suffixByte[11], 0xFF);
  EXPECT_EQ(+st.prefixCode[12], 14);
  EXPECT_EQ(+st.suffixByte[12], 'B');
}

TEST(AdaptiveLzwTest, WidthsGrowInSelectorMode) {
  // highestSlot reaching 2, 4, 8 widens the codes; one new slot per update.
  struct Step {
    unsigned highest, width;
  };
  const std::vector<Step> steps = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}};
  for (const Step& s : steps) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    const unsigned before = s.highest - 1;
    Prime(area.state<AdaptiveLzwState>(), before, before < 2 ? 1 : 32 - __builtin_clz(before), true, 0);
    const Bytes lit = Bits().Literal('k').bytes();
    uint16_t inCount = static_cast<uint16_t>(lit.size()), outCount = 16;
    uint8_t out[16];
    DecodeAdaptiveLzw(lit.data(), inCount, out, outCount, area.bytes(), 0);
    EXPECT_EQ(+area.state<AdaptiveLzwState>().highestSlot, s.highest);
    EXPECT_EQ(+area.state<AdaptiveLzwState>().codeWidth, s.width) << "highestSlot " << s.highest;
  }
}

// All 7935 slots made, ages 2 and 4: the next new entry runs the reuse search
// from slot 2 round to slot 1, lowers every age and takes the first slot with
// the lowest age. Slots extending the reused slot then extend its new string.
TEST(AdaptiveLzwTest, FullDictionaryAfterACodeAboveTheLastSlot) {
  // The loop for a full dictionary taking over right after a code above 7935
  // (selector mode): that code was the one byte 0xFF, and the entry it
  // starts is made as any other.
  for (const DrivePlan& plan : {DrivePlan{}, OneByOne}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
    Prime(st, 7935, 13, true, 0);
    st.previousCode = 8191;
    Bits bits;
    for (int i = 0; i < 40; ++i) bits.Literal('B');
    bits.Slot(0, 13);
    const DriveResult r = Drive(Decoder(area), bits.bytes(), plan);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, Bytes(40, 'B'));
  }
}

TEST(AdaptiveLzwTest, FirstReuseRunsAFullCycle) {
  for (const DrivePlan& plan : {DrivePlan{}, OneByOne}) {
    WorkArea area;
    InitAdaptiveLzw(area.bytes());
    AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
    Prime(st, 7934, 13, true, 0);
    for (unsigned s = 1; s <= 7934; ++s) st.slotAge[s] = (s % 7 == 3) ? 2 : 4;
    st.prefixCode[100] = 3;  // slot 100 extends slot 3
    st.suffixByte[100] = 'Q';
    // 'm' makes slot 7935 (age 2, from the primed previous code); 'n' reuses.
    // Then slot 100: its chain now runs through the new slot 3 = 'm' 'n'.
    Bits bits;
    bits.Literal('m').Literal('n');
    // The same run, stopped inside the item after 'n', shows the search.
    WorkArea probe;
    std::memcpy(probe.bytes(), area.bytes(), 40214);
    const Bytes head = bits.bytes();
    uint8_t out[16];
    uint16_t inCount = static_cast<uint16_t>(head.size()), outCount = 16;
    EXPECT_EQ(DecodeAdaptiveLzw(head.data(), inCount, out, outCount, probe.bytes(), 0), 0);
    bits.Slot(100, 13).Slot(0, 13);
    const AdaptiveLzwState& p = probe.state<AdaptiveLzwState>();
    EXPECT_EQ(+p.highestSlot, 7935);
    EXPECT_EQ(+p.lastReused, 1);
    EXPECT_EQ(+p.prefixCode[3], -1 - 'm');
    EXPECT_EQ(+p.suffixByte[3], 'n');
    EXPECT_EQ(+p.slotAge[3], 2);
    EXPECT_EQ(+p.slotAge[2], 3);
    EXPECT_EQ(+p.slotAge[10], 1);     // 10 % 7 == 3: age 2 lowered
    EXPECT_EQ(+p.slotAge[7935], 1);   // made with age 2, lowered
    EXPECT_EQ(+p.slotAge[1], 3);

    const DriveResult r = Drive(Decoder(area), bits.bytes(), plan);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.output, (Bytes{'m', 'n', 'm', 'n', 'Q'}));
  }
}

TEST(AdaptiveLzwTest, ReuseSearchStopsAtTheFirstAgeOne) {
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
  Prime(st, 7935, 13, true, 0);
  for (unsigned s = 1; s <= 7935; ++s) st.slotAge[s] = 3;
  st.lastReused = 7930;
  st.slotAge[7933] = 2;
  st.slotAge[5] = 1;
  st.slotAge[6] = 1;
  const Bytes lit = Bits().Literal('m').Put(0, 7).bytes();
  uint16_t inCount = static_cast<uint16_t>(lit.size()), outCount = 16;
  uint8_t out[16];
  DecodeAdaptiveLzw(lit.data(), inCount, out, outCount, area.bytes(), 0);
  EXPECT_EQ(+st.lastReused, 5);  // 7931 .. 7935, 1 .. 5
  EXPECT_EQ(+st.prefixCode[5], -1 - 'z');
  EXPECT_EQ(+st.suffixByte[5], 'm');
  EXPECT_EQ(+st.slotAge[5], 2);
  EXPECT_EQ(+st.slotAge[6], 1);
  EXPECT_EQ(+st.slotAge[7933], 1);
  EXPECT_EQ(+st.slotAge[7931], 2);
  EXPECT_EQ(+st.slotAge[4], 2);
  EXPECT_EQ(+st.slotAge[7930], 3);
}

// Damaged chains end the entry without reading outside the tables or looping.
TEST(AdaptiveLzwTest, DamagedChainsEndTheEntry) {
  struct Damage {
    const char* name;
    int16_t link3;  // prefixCode of slot 3
  };
  const std::vector<Damage> cases = {
      {"link above the last slot", 8000},
      {"link to a slot never made", 60},
      {"link to slot 0", 0},
      {"cycle", 2},  // 2 -> 3 -> 2
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Bytes after the end code make the stream long enough for the fast loop.
    for (const size_t pad : {0, 24})
    for (const DrivePlan& plan : {DrivePlan{}, OneByOne}) {
      WorkArea area(0xFF);
      InitAdaptiveLzw(area.bytes());
      AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
      Prime(st, 50, 6, true, 0);
      st.prefixCode[2] = 3;
      st.prefixCode[3] = d.link3;
      Bytes packed = Bits().Literal('x').Slot(2, 6).Literal('y').Slot(0, 6).bytes();
      packed.resize(packed.size() + pad, 0x00);
      const DriveResult r = Drive(Decoder(area), packed, plan);
      EXPECT_TRUE(r.completed);
      EXPECT_EQ(r.output, (Bytes{'x'}));
    }
  }
}

TEST(AdaptiveLzwTest, LongestChainFitsTheStack) {
  // A chain through all 7935 slots gives 7936 bytes; one more link is refused.
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
  Prime(st, 7935, 13, true, 0);
  st.prefixCode[1] = -1 - 'a';
  for (unsigned s = 2; s <= 7935; ++s) st.prefixCode[s] = static_cast<int16_t>(s - 1);
  const Bytes packed = Bits().Slot(7935, 13).Slot(0, 13).bytes();
  WorkArea copy;
  std::memcpy(copy.bytes(), area.bytes(), 40214);
  const DriveResult r = Drive(Decoder(area), packed, Ragged);
  EXPECT_TRUE(r.completed);
  ASSERT_EQ(r.output.size(), 7936u);
  EXPECT_EQ(r.output[0], 'a');
  copy.state<AdaptiveLzwState>().prefixCode[1] = 7935;  // now a cycle
  const DriveResult c = Drive(Decoder(copy), packed, Ragged);
  EXPECT_TRUE(c.completed);
  EXPECT_TRUE(c.output.empty());
}

// ---------------------------------------------------------------------------
// Round trips through the encoder.

Bytes Text(size_t size, uint32_t seed) {
  static const char* const words[] = {
      "the ",   "archive ", "entry ",  "of ",     "and ",   "a ",      "file ",  "to ",
      "decoder ", "slot ",  "code ",   "width ",  "\r\n",   "header ", "CRC ",   "bytes ",
      "output ", "input ",  "run ",    "mode ",   "1990 ",  "DOS ",    "table ", "is "};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    if (rng() % 50 == 0) out.push_back(static_cast<uint8_t>(rng()));
  }
  out.resize(size);
  return out;
}

// Lines of words, about half of them earlier lines again.
Bytes Lines(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> lines;
  Bytes out;
  while (out.size() < size) {
    Bytes line;
    if (!lines.empty() && rng() % 2 == 0) {
      line = lines[rng() % lines.size()];
    } else {
      line = Text(20 + rng() % 60, rng());
      line.push_back('\n');
      lines.push_back(line);
    }
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(size);
  return out;
}

Bytes Noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Stretches of noise (literals: selector mode) and of one repeated phrase
// (long slot codes: packed mode), with runs and 0x90 bytes for the run-length
// stage.
Bytes Mixed(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    const Bytes noise = Noise(3000 + rng() % 3000, rng());
    out.insert(out.end(), noise.begin(), noise.end());
    const Bytes text = Text(20000 + rng() % 20000, rng() % 3);
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), 300 + rng() % 700, static_cast<uint8_t>(rng()));
    out.insert(out.end(), 5, 0x90);
  }
  out.resize(size);
  return out;
}

struct Observed {
  size_t toPacked = 0, toSelector = 0, reuses = 0;
  unsigned maxWidth = 0;
};

// Expands with small rooms and watches the state between calls.
DriveResult ExpandWatching(const Bytes& packed, Observed& seen) {
  WorkArea area;
  InitAdaptiveLzw(area.bytes());
  unsigned mode = 1, lastReused = 1;
  auto decode = [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                    uint8_t last) {
    const uint8_t done = DecodeAdaptiveLzw(in, inCount, out, outCount, area.bytes(), last);
    if (!done) {
      const AdaptiveLzwState& st = area.state<AdaptiveLzwState>();
      if (st.selectorMode != mode) ++(st.selectorMode ? seen.toSelector : seen.toPacked);
      mode = st.selectorMode;
      if (st.lastReused != lastReused) ++seen.reuses;
      lastReused = st.lastReused;
      seen.maxWidth = std::max<unsigned>(seen.maxWidth, st.codeWidth);
    }
    return done;
  };
  return Drive(decode, packed, DrivePlan{{4096}, {1}, 64u << 20, 50'000'000});
}

TEST(AdaptiveLzwTest, RoundTripsFillTheDictionaryAndSwitchModes) {
  struct Input {
    const char* name;
    Bytes data;
  };
  const std::vector<Input> inputs = {
      {"text", Text(300000, 1)},
      {"noise", Noise(60000, 2)},
      {"mixed", Mixed(400000, 3)},
      {"runs", Bytes(70000, 0x90)},
      {"all bytes", [] {
         Bytes b;
         for (int r = 0; r < 40; ++r)
           for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i * 7 + r));
         return b;
       }()},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    Bytes packed;
    ASSERT_TRUE(PackAdaptiveLzw(in.data.data(), in.data.size(), packed));
    const DriveResult whole = Expand(packed);
    EXPECT_TRUE(whole.completed);
    EXPECT_TRUE(whole.output == in.data);
    const DriveResult ragged = Expand(packed, Ragged);
    EXPECT_TRUE(ragged.completed);
    EXPECT_TRUE(ragged.output == in.data);
  }

  // The mixed input makes the dictionary full many times over and moves
  // between the two modes in both directions.
  Bytes packed;
  const Bytes& mixed = inputs[2].data;
  ASSERT_TRUE(PackAdaptiveLzw(mixed.data(), mixed.size(), packed));
  Observed seen;
  const DriveResult r = ExpandWatching(packed, seen);
  EXPECT_TRUE(r.output == mixed);
  EXPECT_GE(seen.toPacked, 2u);
  EXPECT_GE(seen.toSelector, 2u);
  EXPECT_GT(seen.reuses, 3u * 7935u);
  EXPECT_EQ(seen.maxWidth, 13u);
}

// The packer's parse, made the plain way: every walk done afresh from the
// literal through a std::map of the keys, every reach worked out in full by
// recursion, nothing kept from one step to the next. The packer keeps walks
// and reaches and brings them up to date as the dictionary changes; whatever
// it keeps must give exactly these bytes. (The constants are the packer's:
// runs of 12 copies or more coded in front, two shorter strings weighed
// besides the longest, three strings ahead.)
class PlainParse {
 public:
  Bytes Pack(const Bytes& data) {
    Bytes runs;
    sfx::builder::PackRuns(data.data(), data.size(), 12, runs);
    d_ = runs.data();
    n_ = runs.size();
    int previous = 0;
    size_t pos = 0;
    while (pos < n_) {
      const uint8_t first = d_[pos];
      std::vector<int> path;  // the longest string's codes, literal first
      path.push_back(-static_cast<int>(first) - 1);
      while (pos + path.size() < n_) {
        const auto it = child_.find(Key(path.back(), d_[pos + path.size()]));
        if (it == child_.end()) break;
        path.push_back(it->second);
      }
      size_t len = path.size();
      if (len > 1) {
        size_t bestLen = len;
        size_t bestReach = len + Reach(pos + len, 3);
        for (size_t l = len - 1; l >= 1 && l + 2 >= len; --l) {
          const size_t reach = l + Reach(pos + l, 3);
          if (reach > bestReach) {
            bestReach = reach;
            bestLen = l;
          }
        }
        len = bestLen;
      }
      const int code = path[len - 1];
      Send(code);
      for (size_t i = 1; i < len; ++i) age_[path[i]] = 4;
      pos += len;
      if (previous != 0) Update(code, previous, first);
      previous = code;
    }
    Send(0);
    if (held_ != 0) out_.push_back(static_cast<uint8_t>(acc_));
    return out_;
  }

 private:
  static uint32_t Key(int prefix, uint8_t byte) {
    return static_cast<uint32_t>(prefix + 256) << 8 | byte;
  }
  size_t Longest(size_t at) const {
    int code = -static_cast<int>(d_[at]) - 1;
    size_t len = 1;
    while (at + len < n_) {
      const auto it = child_.find(Key(code, d_[at + len]));
      if (it == child_.end()) break;
      code = it->second;
      ++len;
    }
    return len;
  }
  size_t Reach(size_t at, unsigned strings) const {
    if (at >= n_) return 0;
    const size_t m = Longest(at);
    if (strings == 1 || at + m >= n_) return m;
    size_t best = 0;
    for (size_t l = m; l >= 1 && l + 2 >= m; --l) best = std::max(best, l + Reach(at + l, strings - 1));
    return best;
  }
  void Put(uint32_t value, unsigned width) {
    acc_ |= static_cast<uint64_t>(value) << held_;
    for (held_ += width; held_ >= 8; held_ -= 8, acc_ >>= 8) out_.push_back(static_cast<uint8_t>(acc_));
  }
  void Send(int code) {
    if (!selector_) {
      Put(static_cast<uint32_t>(code + 256), width_);
    } else if (code < 0) {
      Put(static_cast<uint32_t>(-code - 1) << 1, 9);
    } else {
      Put(1u | static_cast<uint32_t>(code) << 1, 1 + width_);
    }
  }
  unsigned Limit() const { return (1u << width_) - (selector_ ? 0u : 256u); }
  void Update(int code, int previous, uint8_t first) {
    count_ += (code > 0) - history_[index_];
    history_[index_] = code > 0;
    index_ = (index_ + 1) % 500;
    if ((count_ < 375) != selector_) {
      selector_ = count_ < 375;
      limit_ = Limit();
    }
    unsigned slot;
    if (highest_ < 7935) {
      slot = ++highest_;
      if (highest_ >= limit_) {
        ++width_;
        limit_ = Limit();
      }
    } else {
      unsigned s = lastReused_, best = s, bestAge = 257;
      for (;;) {
        s = s == 7935 ? 1 : s + 1;
        const unsigned age = age_[s]--;
        if (age < bestAge) {
          best = s;
          bestAge = age;
        }
        if (age == 1 || s == lastReused_) break;
      }
      lastReused_ = s;
      slot = best;
      const auto it = child_.find(Key(prefix_[slot], suffix_[slot]));
      if (it != child_.end() && it->second == static_cast<int>(slot)) child_.erase(it);
    }
    prefix_[slot] = previous;
    suffix_[slot] = first;
    age_[slot] = 2;
    child_.emplace(Key(previous, first), static_cast<int>(slot));  // the first one stays
  }

  const uint8_t* d_ = nullptr;
  size_t n_ = 0;
  std::map<uint32_t, int> child_;
  int prefix_[7936] = {};
  uint8_t suffix_[7936] = {};
  uint8_t age_[7936] = {};
  uint8_t history_[500] = {};
  unsigned count_ = 0, index_ = 0, highest_ = 0, lastReused_ = 1;
  unsigned width_ = 1, limit_ = 2;
  bool selector_ = true;
  Bytes out_;
  uint64_t acc_ = 0;
  unsigned held_ = 0;
};

// Inputs that fill the dictionary and reuse its slots many times over, with
// strings that come back (walks kept, lengthened and cut short again), long
// strings of a repeated pattern (reaches over more than the positions the
// packer keeps walks for), and a switch between the two kinds.
TEST(AdaptiveLzwTest, PackerGivesThePlainParse) {
  Bytes pattern;
  for (size_t i = 0; i < 120000; ++i) pattern.push_back(i % 2 ? 'a' : 'b');
  Bytes alternating = Mixed(60000, 31);
  const Bytes text = Text(80000, 32);
  alternating.insert(alternating.end(), pattern.begin(), pattern.begin() + 40000);
  alternating.insert(alternating.end(), text.begin(), text.end());
  struct Input {
    const char* name;
    Bytes data;
  };
  const std::vector<Input> inputs = {
      {"text", Text(200000, 33)},
      // A key added under the end of a kept walk that a kept reach rests on.
      {"lines", Lines(100000, 18)},
      {"mixed", Mixed(200000, 34)},
      {"pattern", pattern},
      {"mixed, pattern, text", alternating},
      {"noise", Noise(30000, 35)},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    Bytes packed;
    ASSERT_TRUE(PackAdaptiveLzw(in.data.data(), in.data.size(), packed));
    EXPECT_TRUE(packed == PlainParse().Pack(in.data));
    EXPECT_TRUE(Expand(packed).output == in.data);
  }
}

TEST(AdaptiveLzwTest, OneBytePerCallMatchesOneShot) {
  const Bytes data = Mixed(120000, 9);
  Bytes packed;
  ASSERT_TRUE(PackAdaptiveLzw(data.data(), data.size(), packed));
  const DriveResult one = Expand(packed, OneByOne);
  EXPECT_TRUE(one.completed);
  EXPECT_TRUE(one.output == data);
}

// The dictionary tables and the history of two decodes are the same.
void ExpectSameDictionary(const AdaptiveLzwState& f, const AdaptiveLzwState& s) {
  EXPECT_EQ(0, std::memcmp(f.slotAge + 1, s.slotAge + 1, 7935));
  EXPECT_EQ(0, std::memcmp(f.prefixCode + 1, s.prefixCode + 1, 7935 * 2));
  EXPECT_EQ(0, std::memcmp(f.suffixByte + 1, s.suffixByte + 1, 7935));
  EXPECT_EQ(0, std::memcmp(f.codeHistory, s.codeHistory, sizeof f.codeHistory));
}

// The fast loop keeps the dictionary as the item-by-item steps do: after a
// stream that fills the dictionary and reuses slots many times over, the
// tables are the same whether the stream came in one call or a byte at a time.
TEST(AdaptiveLzwTest, FastLoopKeepsTheSameDictionary) {
  const Bytes data = Mixed(60000, 5);
  Bytes packed;
  ASSERT_TRUE(PackAdaptiveLzw(data.data(), data.size(), packed));
  WorkArea fast(0x11);
  WorkArea slow(0x22);
  InitAdaptiveLzw(fast.bytes());
  InitAdaptiveLzw(slow.bytes());
  const DriveResult a = Drive(Decoder(fast), packed);
  const DriveResult b = Drive(Decoder(slow), packed, OneByOne);
  ASSERT_TRUE(a.completed && b.completed);
  EXPECT_TRUE(a.output == data);
  EXPECT_TRUE(b.output == data);
  ExpectSameDictionary(fast.state<AdaptiveLzwState>(), slow.state<AdaptiveLzwState>());
}

// Between calls decodeStack holds nothing unless a string is pending (states
// 3 and 4). Whatever else lies there, written over it before every call,
// must change neither the bytes nor the dictionary.
TEST(AdaptiveLzwTest, WhatLiesInDecodeStackChangesNothing) {
  const Bytes data = Mixed(300000, 21);
  Bytes packed;
  ASSERT_TRUE(PackAdaptiveLzw(data.data(), data.size(), packed));
  WorkArea clean(0x11);
  WorkArea scribbled(0x22);
  InitAdaptiveLzw(clean.bytes());
  InitAdaptiveLzw(scribbled.bytes());
  uint32_t seed = 7;
  size_t scribbles = 0;
  auto decode = [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount,
                    uint8_t last) {
    AdaptiveLzwState& st = scribbled.state<AdaptiveLzwState>();
    if (st.resumeState != 3 && st.resumeState != 4) {
      // Mostly small values, the rest any byte.
      for (uint8_t& b : st.decodeStack) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>((seed >> 16) % 4 == 0 ? seed >> 24 : 1 + (seed >> 24) % 9);
      }
      ++scribbles;
    }
    return DecodeAdaptiveLzw(in, inCount, out, outCount, scribbled.bytes(), last);
  };
  const DrivePlan plan{{4096}, {501, 4096, 777}, 64u << 20, 50'000'000};
  const DriveResult a = Drive(Decoder(clean), packed, plan);
  const DriveResult b = Drive(decode, packed, plan);
  ASSERT_TRUE(a.completed && b.completed);
  EXPECT_GT(scribbles, 50u);
  EXPECT_TRUE(a.output == data);
  EXPECT_TRUE(b.output == data);
  ExpectSameDictionary(clean.state<AdaptiveLzwState>(), scribbled.state<AdaptiveLzwState>());
}

TEST(AdaptiveLzwTest, EncoderGoldenStreams) {
  struct Case {
    Bytes data, packed;
  };
  const std::vector<Case> cases = {
      {{}, {0x01}},
      {{0x41}, {0x82, 0x02}},
      {{0x41, 0x42, 0x41, 0x42}, {0x82, 0x08, 0x1D}},
      // Runs of fewer than 12 copies go to the LZW stage as they are...
      {Bytes(5, 0x41), Bits().Literal(0x41).Literal(0x41).Slot(1, 1).Literal(0x41).Slot(0, 2).bytes()},
      // ...longer ones become a marker and a count.
      {Bytes(20, 0x41), Bits().Literal(0x41).Literal(0x90).Literal(20).Slot(0, 2).bytes()},
      {{0x41, 0x90}, {0x82, 0x40, 0x02, 0x08}},
      // BBBBABBBAAA: at position 5 the longest string is BB (slot 1), which
      // leaves B, A, A, A. The literal B instead leaves BBA (slot 3), A, A:
      // one code fewer.
      {{'B', 'B', 'B', 'B', 'A', 'B', 'B', 'B', 'A', 'A', 'A'},
       Bits()
           .Literal('B')
           .Literal('B')
           .Slot(1, 1)
           .Literal('A')
           .Literal('B')
           .Slot(3, 3)
           .Literal('A')
           .Literal('A')
           .Slot(0, 3)
           .bytes()},
  };
  for (const Case& c : cases) {
    Bytes packed;
    ASSERT_TRUE(PackAdaptiveLzw(c.data.data(), c.data.size(), packed));
    EXPECT_EQ(packed, c.packed);
    EXPECT_EQ(Expand(packed).output, c.data);
  }
}

TEST(AdaptiveLzwTest, NothingDependsOnAnEarlierEntry) {
  // Two WorkAreas, one cleared and one left by a different entry; the same
  // stream expands the same, also when it names slots beyond highestSlot.
  const Bytes data = Mixed(50000, 4);
  Bytes packed;
  ASSERT_TRUE(PackAdaptiveLzw(data.data(), data.size(), packed));
  Bytes damaged = packed;
  for (size_t i = 100; i < damaged.size(); i += 997) damaged[i] ^= 0x24;
  for (const Bytes* p : {&packed, &damaged}) {
    const DriveResult a = Expand(*p, {}, 0x00);
    WorkArea used(0xFF);
    InitAdaptiveLzw(used.bytes());
    const Bytes other = Noise(5000, 8);
    Bytes otherPacked;
    PackAdaptiveLzw(other.data(), other.size(), otherPacked);
    Drive(Decoder(used), otherPacked);
    InitAdaptiveLzw(used.bytes());
    const DriveResult b = Drive(Decoder(used), *p, Ragged);
    EXPECT_TRUE(a.completed && b.completed);
    EXPECT_TRUE(a.output == b.output);
  }
}

}  // namespace
