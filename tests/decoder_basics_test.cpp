// CRC-16, the progress bar and the run-length decoder and encoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "builder/pack.h"
#include "decoders/run_length.h"
#include "extract/crc16.h"
#include "extract/progress.h"
#include "support/decoder_harness.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace sfx {
namespace {

using testing::Bytes;
using ByteString = std::vector<uint8_t>;

// --- CRC-16 ---------------------------------------------------------------

TEST(Crc16, TableFollowsFromThePolynomial) {
  // Eight shifts to the right, with 0xA001 mixed in whenever the bit shifted out is 1. For i = 1
  // the value goes A001, F001, D801, CC01, C601, C301, C181, C0C1, and the last is entry 1.
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0xA001 : v >> 1;
    ASSERT_EQ(extract::Crc16Table[i], v) << i;
  }
  EXPECT_EQ(extract::Crc16Table[1], 0xC0C1);
  EXPECT_EQ(extract::Crc16Table[255], 0x4040);
}

// The running value is passed in and returned, so an empty range gives it back unchanged: 0x1234
// stays 0x1234, and with length 0 even a null pointer is accepted.
TEST(Crc16, CheckValues) {
  const auto digits = Bytes("123456789");
  EXPECT_EQ(extract::UpdateCrc16(0, digits.data(), digits.size()), 0xBB3D);
  const auto abc = Bytes("abc");
  EXPECT_EQ(extract::UpdateCrc16(0, abc.data(), abc.size()), 0x9738);
  EXPECT_EQ(extract::UpdateCrc16(0, nullptr, 0), 0);
  EXPECT_EQ(extract::UpdateCrc16(0x1234, abc.data(), 0), 0x1234);
}

TEST(Crc16, PiecesGiveTheSameValueAsTheWhole) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // The bytewise rule, one table look-up per byte, is the reference.
  uint16_t reference = 0;
  for (uint8_t b : data) reference = (reference >> 8) ^ extract::Crc16Table[(reference ^ b) & 0xFF];
  EXPECT_EQ(extract::UpdateCrc16(0, data.data(), data.size()), reference);
  // Pieces of 1 to 9 bytes lie around a step of eight; 4096 splits the 5000 bytes into 4096 and
  // 904.
  for (size_t step : {1u, 3u, 7u, 8u, 9u, 4096u}) {
    uint16_t v = 0;
    for (size_t at = 0; at < data.size(); at += step)
      v = extract::UpdateCrc16(v, data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(v, reference) << step;
  }
}

TEST(Crc16, LongRangesAgreeWithTheTableForAnyStartAndLength) {
  // Long ranges take a faster way where the processor allows; it must give
  // exactly what the table gives, from any running value.
  std::mt19937 rng(3);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (int trial = 0; trial < 300; ++trial) {
    // The first 100 trials take the even lengths 60 to 258, and the rest take random ones below
    // 70000. The start is then drawn so that the range still fits in the data, at whatever
    // alignment that gives.
    const size_t length = trial < 100 ? 60 + 2 * static_cast<size_t>(trial) : rng() % 70000;
    const size_t at = rng() % (data.size() - length + 1);
    const uint16_t start = static_cast<uint16_t>(rng());
    uint16_t reference = start;
    for (size_t i = 0; i < length; ++i)
      reference = (reference >> 8) ^ extract::Crc16Table[(reference ^ data[at + i]) & 0xFF];
    ASSERT_EQ(extract::UpdateCrc16(start, data.data() + at, length), reference)
        << "length " << length << " start " << start;
    // Each way is also called by name, so all three are compared with the table rule whichever one
    // UpdateCrc16 picks for a length.
    for (auto way : {extract::CrcWay::Table, extract::CrcWay::Narrow, extract::CrcWay::Wide})
      ASSERT_EQ(extract::UpdateCrc16With(way, start, data.data() + at, length), reference)
          << "way " << static_cast<int>(way) << " length " << length;
  }
}

// --- Progress bar ---------------------------------------------------------

struct Bar {
  // The platform must be declared before the services, which are built from it: members are
  // initialised in the order of declaration.
  testing::ScriptedPlatform platform;
  sys::Services services{platform};
  uint16_t drawn = 0;
  // Returns only what this call drew, because the console is cleared first. `drawn` lives on
  // between calls, and the flush is needed before the platform's text is read.
  std::string Update(uint32_t done, uint32_t total) {
    platform.clearConsole();
    extract::UpdateProgress(services, done, total, 10, drawn);
    services.console.Flush();
    return platform.console();
  }
};

// The cells are done * 10 / total, rounded down and capped at 10, and a total of 0 counts as full.
// 99 of 100 gives 9. For 3000000000 of 4000000000 the share is 7.5, so 7 cells; the product
// 30000000000 does not fit in 32 bits, so the sum needs wider numbers or another order.
TEST(Progress, CellsFollowTheShareProduced) {
  struct Case {
    uint32_t done, total;
    uint16_t cells;
  };
  for (const Case& c : {Case{0, 0, 10}, Case{5, 0, 10}, Case{0, 100, 0}, Case{50, 100, 5},
                        Case{99, 100, 9}, Case{100, 100, 10}, Case{1000000, 100, 10},
                        Case{50000, 100000, 5}, Case{0xFFFFFFFF, 0xFFFFFFFF, 10},
                        Case{0xFFFFFFFF, 1, 10}, Case{1, 0xFFFFFFFF, 0},
                        Case{3000000000u, 4000000000u, 7}}) {
    Bar bar;
    EXPECT_EQ(bar.Update(c.done, c.total), testing::Cells(c.cells)) << c.done << "/" << c.total;
    EXPECT_EQ(bar.drawn, c.cells);
  }
}

// At 75 of 100 seven cells are due and three stand already, so four are drawn. Falling back to 10
// draws nothing and leaves `drawn` at 7, the count EndProgress then steps back over.
TEST(Progress, DrawsOnlyNewCellsAndNeverErases) {
  Bar bar;
  EXPECT_EQ(bar.Update(30, 100), testing::Cells(3));
  EXPECT_EQ(bar.Update(30, 100), "");
  EXPECT_EQ(bar.Update(75, 100), testing::Cells(4));
  EXPECT_EQ(bar.Update(10, 100), "");
  EXPECT_EQ(bar.drawn, 7);
  bar.platform.clearConsole();
  extract::EndProgress(bar.services, bar.drawn);
  bar.services.console.Flush();
  EXPECT_EQ(bar.platform.console(), testing::Backs(7));
}

// There is no flush here, unlike in the other tests: BeginProgress has to bring its output to the
// platform by itself.
TEST(Progress, BeginDrawsTheEmptyBarAndStepsBack) {
  Bar bar;
  extract::BeginProgress(bar.services);
  EXPECT_EQ(bar.platform.console(), testing::BarStart());
}

// --- Run-length decoding --------------------------------------------------

std::vector<uint8_t> DecodeRle(const std::vector<uint8_t>& data, const testing::DrivePlan& plan,
                               decoders::RunLengthDecoder& d) {
  // Resets the decoder as at the start of an entry. The caller's decoder is used, so a test can
  // see what survives the reset from one entry to the next.
  d.ResetRunLength();
  auto result = testing::Drive(
      [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
        return d.DecodeRunLength(in, inCount, out, outCount, last);
      },
      data, plan);
  EXPECT_TRUE(result.completed);
  return result.output;
}

std::vector<uint8_t> DecodeRle(const std::vector<uint8_t>& data,
                               const testing::DrivePlan& plan = {}) {
  decoders::RunLengthDecoder d;
  return DecodeRle(data, plan, d);
}

TEST(RunLength, GoldenVectors) {
  struct Case {
    std::vector<uint8_t> in, out;
  };
  // A count includes the literal before the marker, so 41 90 05 is five bytes, not six, and a
  // count of 1 adds nothing. Count 0 means a literal 0x90, which does not become the byte to
  // repeat: in 41 90 00 90 03 the run copies 0x41 twice.
  const std::vector<Case> cases = {
      {{0x41, 0x90, 0x05}, std::vector<uint8_t>(5, 0x41)},
      {{0x90, 0x00}, {0x90}},
      {{0x41, 0x90, 0x00, 0x90, 0x03}, {0x41, 0x90, 0x41, 0x41}},
      {{0x41, 0x90, 0x01}, {0x41}},
      {{0x41, 0x90}, {0x41}},  // a dangling marker is dropped
      {{}, {}},
      {{0x41, 0x90, 0xFF}, std::vector<uint8_t>(255, 0x41)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeRle(c.in), c.out);
    // One byte in and one byte out at a time, so a marker and its count arrive in different calls
    // and the decoder must remember the marker.
    testing::DrivePlan tiny;
    tiny.chunks = {1};
    tiny.rooms = {1};
    EXPECT_EQ(DecodeRle(c.in, tiny), c.out);
  }
}

TEST(RunLength, ARunCutByTheRoomFinishesFirstInTheNextCall) {
  decoders::RunLengthDecoder d;
  d.ResetRunLength();
  const uint8_t in[] = {0x41, 0x90, 0xFF, 0x42};
  uint8_t out[300];
  uint16_t inCount = 4, outCount = 100;
  // The literal and 99 copies fill the room of 100, so 255 - 100 = 155 copies are still due. The
  // marker and count are taken, but 0x42 is not, and the result is 0 although this was the last
  // input.
  EXPECT_EQ(d.DecodeRunLength(in, inCount, out, outCount, 1), 0);
  EXPECT_EQ(inCount, 3);
  EXPECT_EQ(outCount, 100);
  EXPECT_EQ(d.repeatLeft, 155);
  // The rest of the run, then the literal.
  inCount = 1;
  outCount = 300;
  EXPECT_EQ(d.DecodeRunLength(in + 3, inCount, out, outCount, 1), 1);
  EXPECT_EQ(outCount, 156);
  EXPECT_EQ(out[154], 0x41);
  EXPECT_EQ(out[155], 0x42);
  // No input left and a run still due: written, then complete.
  d.ResetRunLength();
  inCount = 3;
  outCount = 10;
  EXPECT_EQ(d.DecodeRunLength(in, inCount, out, outCount, 1), 0);
  inCount = 0;
  outCount = 4096;
  // Ten of the 255 bytes went out before, so 245 remain.
  EXPECT_EQ(d.DecodeRunLength(in, inCount, out, outCount, 1), 1);
  EXPECT_EQ(outCount, 245);
}

// ResetRunLength leaves the last byte alone. The second entry begins with a marker and count 4, so
// it yields three copies of 0x37, the byte that ended the first.
TEST(RunLength, TheLastByteCarriesOverFromTheEntryBefore) {
  decoders::RunLengthDecoder d;
  DecodeRle({0x37}, {}, d);
  EXPECT_EQ(DecodeRle({0x90, 0x04}, {}, d), std::vector<uint8_t>(3, 0x37));
}

std::vector<std::vector<uint8_t>> Inputs() {
  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.push_back({});
  inputs.push_back({0x90});
  inputs.push_back(std::vector<uint8_t>(1000, 0x90));
  inputs.push_back(std::vector<uint8_t>(70000, 0x00));
  std::vector<uint8_t> mixed;
  // Runs of 1 to 300 bytes, some longer than the 255 a single count can express, and about a
  // quarter of them made of the marker byte itself.
  for (int i = 0; i < 20000; ++i) {
    const uint8_t b = (rng() % 4 == 0) ? 0x90 : static_cast<uint8_t>(rng() % 3);
    mixed.insert(mixed.end(), rng() % 300 + 1, b);
  }
  inputs.push_back(mixed);
  std::vector<uint8_t> noise(30000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  inputs.push_back(noise);
  // A run right after a literal 0x90 repeats the literal before the marker.
  inputs.push_back({0x41, 0x90, 0x41, 0x41, 0x41, 0x41, 0x41});
  return inputs;
}

TEST(RunLength, RoundTripsThroughEverySplit) {
  for (const auto& input : Inputs()) {
    std::vector<uint8_t> packed;
    ASSERT_TRUE(builder::PackRunLength(input.data(), input.size(), packed));
    EXPECT_EQ(DecodeRle(packed), input);
    for (const auto& plan : {testing::DrivePlan{{1}, {1}}, testing::DrivePlan{{3, 1, 7}, {501, 2}},
                             testing::DrivePlan{{65024}, {4096, 600}}}) {
      EXPECT_EQ(DecodeRle(packed, plan), input) << input.size();
    }
  }
}

TEST(RunLength, NeverWritesPastTheRoom) {
  // The fast loop stores whole blocks; they must stay inside the room.
  std::vector<uint8_t> data;
  for (int i = 0; i < 3000; ++i) {
    data.insert(data.end(), static_cast<size_t>(i % 37 + 1), static_cast<uint8_t>(i * 7));
    if (i % 5 == 0) data.push_back(0x90);
  }
  std::vector<uint8_t> packed;
  ASSERT_TRUE(builder::PackRunLength(data.data(), data.size(), packed));
  for (uint16_t room : {uint16_t{1}, uint16_t{15}, uint16_t{16}, uint16_t{17}, uint16_t{271},
                        uint16_t{272}, uint16_t{273}, uint16_t{288}, uint16_t{289}, uint16_t{501},
                        uint16_t{4096}}) {
    decoders::RunLengthDecoder d;
    d.ResetRunLength();
    // 64 guard bytes lie behind the room. They are refilled before each call and must still hold
    // 0xEE after it, whatever the count reported.
    std::vector<uint8_t> area(room + 64, 0xEE);
    std::vector<uint8_t> out;
    size_t at = 0;
    for (;;) {
      uint16_t in = static_cast<uint16_t>(std::min<size_t>(packed.size() - at, 65024));
      uint16_t o = room;
      std::fill(area.begin(), area.end(), 0xEE);
      // The last-piece flag is worked out before the decoder changes `in` to the count it took.
      const uint8_t done = d.DecodeRunLength(packed.data() + at, in, area.data(), o,
                                             at + in == packed.size() ? 1 : 0);
      for (size_t i = room; i < area.size(); ++i) ASSERT_EQ(area[i], 0xEE) << "room " << room;
      out.insert(out.end(), area.begin(), area.begin() + o);
      at += in;
      if (done) break;
    }
    EXPECT_EQ(out, data) << room;
  }
}

// The stage's two forms, the careful one (the reference) and the batch of
// the LZW decoder's fast walk: pieces of input (batches) go out through rooms
// of the given sizes in turn; with `batch`, each room is first filled by
// RunLengthBatch (when no copies are due) and then by the careful form, as
// the LZW decoder does. A piece lies in a buffer with markers behind it,
// where the batch may read but must not take anything from.
struct StageResult {
  // The output with the state left at its end. The tests compare the state too, because a
  // difference there would spoil the next piece even when the bytes so far agree.
  ByteString out;
  uint16_t markerSeen;
  uint8_t lastByte;
};

StageResult RunStage(const std::vector<ByteString>& pieces, const std::vector<uint16_t>& rooms, bool batch,
                     uint8_t lastByte) {
  StageResult r{{}, 0, lastByte};
  // Copies still due when a room fills up. The inner loop goes on until they are written, even
  // with no input left, so a new piece starts with none due.
  uint16_t repeatLeft = 0;
  size_t call = 0;
  for (const ByteString& piece : pieces) {
    ByteString buffer(piece);
    buffer.resize(piece.size() + decoders::BatchReadPast, decoders::RunMarker);
    const uint8_t* in = buffer.data();
    auto avail = static_cast<uint16_t>(piece.size());
    while (avail != 0 || repeatLeft != 0) {
      // The index runs on across pieces, so the rooms repeat in turn over the whole input. At
      // least one room is needed, since the index is taken modulo their number.
      const uint16_t room = rooms[call++ % rooms.size()];
      ByteString area(room + 32u, 0xEE);
      uint8_t* out = area.data();
      if (batch && repeatLeft == 0) {
        // The batch takes its state in wider types, so it works on copies that are narrowed and
        // stored back afterwards for the careful form to continue from.
        unsigned seen = r.markerSeen;
        uint16_t last = r.lastByte;
        const unsigned taken = decoders::RunLengthBatch(in, avail, out, area.data() + room, seen, last);
        EXPECT_LE(taken, avail);
        in += taken;
        avail = static_cast<uint16_t>(avail - taken);
        r.markerSeen = static_cast<uint16_t>(seen);
        r.lastByte = static_cast<uint8_t>(last);
      }
      // The careful form gets what the batch left free: a room of 100 with 60 bytes written offers
      // it 40.
      auto left = static_cast<uint16_t>(room - (out - area.data()));
      decoders::RunLengthCareful(in, avail, out, left, r.markerSeen, r.lastByte, repeatLeft);
      for (size_t i = room; i < area.size(); ++i) {
        if (area[i] != 0xEE) {
          ADD_FAILURE() << "written past a room of " << room;
          // One report per room is enough; otherwise a single overrun could give up to 32.
          break;
        }
      }
      r.out.insert(r.out.end(), area.data(), out);
    }
  }
  return r;
}

// The method-3 decoder over all the pieces at once, with the same lastByte.
ByteString DecodeRleFrom(const std::vector<ByteString>& pieces, uint8_t lastByte) {
  ByteString all;
  for (const ByteString& p : pieces) all.insert(all.end(), p.begin(), p.end());
  decoders::RunLengthDecoder d;
  // Works because the reset inside DecodeRle keeps lastByte, as the carry-over test shows.
  d.lastByte = lastByte;
  return DecodeRle(all, {}, d);
}

TEST(RunLength, TheBatchGivesWhatTheCarefulFormGives) {
  auto abc = [](size_t n) {
    ByteString b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>('a' + i % 26));
    return b;
  };
  // The letters end in t, the twentieth. The literal 0x90 does not replace it, so the run with
  // count 3 adds two more: 0x90, t, t.
  ByteString longWithLiteralMarker = abc(20);
  longWithLiteralMarker.insert(longWithLiteralMarker.end(), {0x90, 0x00, 0x90, 0x03});
  ByteString longExpected = abc(20);
  longExpected.insert(longExpected.end(), {0x90, 't', 't'});
  ByteString cut(255, 0x41);
  cut.push_back(0x42);
  struct Case {
    const char* name;
    std::vector<ByteString> pieces;
    std::vector<uint16_t> rooms;
    uint8_t lastByte;
    ByteString expected;
  };
  const std::vector<Case> cases = {
      {"a run", {{0x41, 0x90, 0x05}}, {4096}, 0, ByteString(5, 0x41)},
      {"a marker followed by 0 is a literal 0x90", {{0x90, 0x00}}, {4096}, 0, {0x90}},
      {"a run after a literal 0x90 repeats the byte before it",
       {{0x41, 0x90, 0x00, 0x90, 0x03}}, {4096}, 0, {0x41, 0x90, 0x41, 0x41}},
      {"the same with a marker at the end of each piece",
       {{0x41, 0x90}, {0x00, 0x90}, {0x03}}, {4096}, 0, {0x41, 0x90, 0x41, 0x41}},
      {"a run of the byte before the data, after a literal 0x90",
       {{0x90, 0x00, 0x90, 0x04}}, {4096}, 0x37, {0x90, 0x37, 0x37, 0x37}},
      {"a marker at the end of the room", {{0x41, 0x42, 0x90, 0x00, 0x90, 0x02}}, {2, 4096}, 0,
       {0x41, 0x42, 0x90, 0x42}},
      {"a literal 0x90 as the last byte of the room", {{0x41, 0x90, 0x00, 0x90, 0x02}}, {2, 1, 4096}, 0,
       {0x41, 0x90, 0x41}},
      {"a run cut by the room", {{0x41, 0x90, 0xFF, 0x42}}, {17, 4096}, 0, cut},
      {"a count of 1 writes nothing", {{0x41, 0x90, 0x01, 0x90, 0x00}}, {4096}, 0, {0x41, 0x90}},
      {"a literal 0x90 inside a long literal span", {longWithLiteralMarker}, {4096}, 0, longExpected},
      {"the same through small rooms", {longWithLiteralMarker}, {20, 1, 4096}, 0, longExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StageResult careful = RunStage(c.pieces, c.rooms, false, c.lastByte);
    // The careful form is checked against the bytes written out by hand and against the method-3
    // decoder first; only then does it serve as the measure for the batch.
    EXPECT_EQ(careful.out, c.expected);
    EXPECT_EQ(DecodeRleFrom(c.pieces, c.lastByte), c.expected);
    const StageResult batch = RunStage(c.pieces, c.rooms, true, c.lastByte);
    EXPECT_EQ(batch.out, careful.out);
    EXPECT_EQ(batch.markerSeen, careful.markerSeen);
    EXPECT_EQ(batch.lastByte, careful.lastByte);
  }
}

TEST(RunLength, TheBatchGivesWhatTheCarefulFormGivesOnRandomPieces) {
  std::mt19937 rng(90);
  const uint16_t roomChoices[] = {1, 2, 15, 16, 17, 31, 100, 270, 4096};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<ByteString> pieces(1 + rng() % 8);
    for (ByteString& p : pieces) {
      p.resize(rng() % 400);
      for (uint8_t& b : p) {
        const unsigned pick = rng() % 10;
        // Three in ten bytes are markers, two are 0 and one is 1, so literal markers, empty runs
        // and markers in a row come up often; the other four are random.
        b = pick < 3 ? decoders::RunMarker : pick < 5 ? 0x00 : pick < 6 ? 0x01 : static_cast<uint8_t>(rng());
      }
    }
    std::vector<uint16_t> rooms(1 + rng() % 4);
    for (uint16_t& r : rooms) r = roomChoices[rng() % std::size(roomChoices)];
    const auto lastByte = static_cast<uint8_t>(rng());
    const StageResult careful = RunStage(pieces, rooms, false, lastByte);
    const StageResult batch = RunStage(pieces, rooms, true, lastByte);
    ASSERT_EQ(batch.out, careful.out);
    ASSERT_EQ(batch.markerSeen, careful.markerSeen);
    ASSERT_EQ(batch.lastByte, careful.lastByte);
    ASSERT_EQ(careful.out, DecodeRleFrom(pieces, lastByte));
  }
}

// Long literal spans go through the batch in 32-byte blocks and then in
// 16-byte steps: a pair at every place around the blocks' halves and ends
// (in the low or the high half of a block, at its last byte, in the bytes
// after the last whole block) must be found where it is.
TEST(RunLength, TheBatchFindsAMarkerAnywhereInALongSpan) {
  for (const size_t span : {31u, 32u, 33u, 47u, 48u, 63u, 64u, 65u, 100u}) {
    // The pair goes before the letter at `at`, and `span` itself puts it at the very end. Count 3
    // adds two copies of the byte before it; at 0 that is the 0x37 handed in. The first room of 40
    // cuts the output from span 47 on, while the shorter spans fit.
    for (size_t at = 0; at <= span; ++at) {
      ByteString piece;
      for (size_t i = 0; i < span; ++i) piece.push_back(static_cast<uint8_t>('a' + i % 26));
      const ByteString pair = {decoders::RunMarker, 0x03};
      piece.insert(piece.begin() + static_cast<ptrdiff_t>(at), pair.begin(), pair.end());
      for (const std::vector<uint16_t>& rooms : {std::vector<uint16_t>{4096}, std::vector<uint16_t>{40, 4096}}) {
        SCOPED_TRACE(::testing::Message() << "span " << span << ", pair at " << at << ", first room " << rooms[0]);
        const StageResult careful = RunStage({piece}, rooms, false, 0x37);
        const StageResult batch = RunStage({piece}, rooms, true, 0x37);
        ASSERT_EQ(careful.out, DecodeRleFrom({piece}, 0x37));
        ASSERT_EQ(batch.out, careful.out);
        ASSERT_EQ(batch.markerSeen, careful.markerSeen);
        ASSERT_EQ(batch.lastByte, careful.lastByte);
      }
    }
  }
}

TEST(RunLength, PacksRunsSmall) {
  const std::vector<uint8_t> zeros(100000, 0);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(builder::PackRunLength(zeros.data(), zeros.size(), packed));
  // After one literal zero, each marker with count 255 adds 254 more: 99999 zeros need 394 pairs,
  // or 789 bytes in all. Starting a new literal for each run would take three bytes per 255 zeros,
  // about 1177, and miss the limit.
  EXPECT_LT(packed.size(), 1000u);
}

}  // namespace
}  // namespace sfx
