// Runs the LZW decoder over arbitrary data and checks that decoding in
// chunks with small rooms gives the same bytes as one call with all the data.
// Byte 0 picks the maximum width (0 to 13) and the run-length stage; bytes 1
// and 2 pick the chunk and room sizes; the rest is the code stream. The split
// run cycles between the chosen small chunks and rooms (one byte among them)
// and a large step, which keeps every small step's checks and moves through a
// long stream in far fewer calls.
//
// For one input in 8, picked by a hash of the whole input, the rest is data
// instead: it is packed by the builder's encoder (so that the decoder meets
// well-formed streams, which take its fastest paths) and both decodings must
// give it back. The data is repeated to 2 KB, or for one such input in 8 to
// 50 KB, so that the dictionary fills. A hash and not a byte picks them: each
// such run takes about 3 ms (the encoder's table of 2 MB, mapped afresh at
// every call under AddressSanitizer) or 10 ms, ten to a hundred times an
// arbitrary stream, and with a byte the corpus would fill with them (they
// reach the most code) until they were most of the runs; with the hash they
// stay one run in 8 whatever the corpus holds, and an input found still
// repeats its run (the hash is of its bytes).
//
// With bits 5 to 7 of byte 0 at 011 and bit 0 of byte 1 clear (one input in
// 16), the code stream follows one that has widened up to the maximum width
// (9 to 13) and filled the dictionary: the builder's packing of a fixed text.
// That stream is decoded once per width and run-length choice, at the first
// input that needs it, up to its last TailBytes bytes: in one go and over
// four fixed splits of small chunks and rooms (one byte per call among them),
// keeping the WorkArea and output of each. Such an input then starts its
// one-go run from the first and its split run from the one that bits 1 and 2
// of byte 1 pick, and decodes only the last bytes of that stream and the
// arbitrary codes behind it, over its own split.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "../tests/support/decoder_harness.h"
#include "kept_starts.h"
#include "builder/pack.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"

namespace {

using sfx::testing::DrivePlan;
using sfx::testing::DriveResult;
using sfx::testing::WorkArea;
using sfx::fuzzing::CheckSameOutput;
using sfx::fuzzing::GoOn;
using sfx::fuzzing::FullStream;
using sfx::fuzzing::KeepStarts;
using sfx::fuzzing::Snapshot;
using sfx::fuzzing::SnapshotOf;

constexpr size_t OutputCap = 1 << 18;  // well past every stream the inputs make
// Output of a run that goes on from a kept start: the stream's last bytes
// expand to a few KB; what arbitrary codes behind them make with a full
// dictionary is cut here, since it would take most of the run's time.
constexpr size_t TailOutputCap = 1 << 16;
constexpr size_t TailBytes = 512;

// With the decoder's table of held strings unless held is false (the careful
// loop alone).
DriveResult Run(WorkArea& area, const std::vector<uint8_t>& stream, const DrivePlan& plan,
                bool lastAtEnd = true, bool withHeld = true) {
  uint8_t* state = area.bytes();
  uint8_t* held = withHeld ? area.lzwHeld() : nullptr;
  const sfx::testing::DecodeFn decode = [state, held](const uint8_t* in, uint16_t& inCount,
                                                      uint8_t* out, uint16_t& outCount,
                                                      uint8_t last) -> uint8_t {
    return sfx::decoders::DecodeLzwHeld(in, inCount, out, outCount, state, held, last);
  };
  return sfx::testing::Drive(lastAtEnd ? decode : sfx::testing::StartOfStream(decode), stream,
                             plan);
}

// Run with the table, as GoOn calls it.
DriveResult RunHeld(WorkArea& area, const std::vector<uint8_t>& stream, const DrivePlan& plan,
                    bool lastAtEnd) {
  return Run(area, stream, plan, lastAtEnd);
}

DriveResult RunFresh(const std::vector<uint8_t>& stream, uint16_t maxWidth, uint8_t rle,
                     const DrivePlan& plan, uint8_t fill, bool withHeld = true) {
  WorkArea area(fill);  // leftovers of another entry must not matter
  sfx::decoders::InitLzw(area.bytes(), maxWidth, rle);
  return Run(area, stream, plan, true, withHeld);
}

// A WorkArea and the output so far, part of the way through a stream.
// Where the classic greedy LZW parse of data makes its last entry below
// 2^maxWidth: the byte after which the dictionary is full; 0 if it never is.
size_t FillPoint(const std::vector<uint8_t>& data, unsigned maxWidth) {
  std::map<uint32_t, uint32_t> dict;
  uint32_t next = 257;
  uint32_t ent = data[0];
  for (size_t i = 1; i < data.size(); ++i) {
    const uint32_t key = (ent << 8) | data[i];
    const auto it = dict.find(key);
    if (it != dict.end()) {
      ent = it->second;
      continue;
    }
    dict.emplace(key, next++);
    if (next == (1u << maxWidth)) return i;
    ent = data[i];
  }
  return 0;
}

// The builder's packing of a text that fills the dictionary of maxWidth bits
// and ends 6000 coded bytes later (before the encoder's second look at the
// ratio, so no clear code comes), and its start decoded.
FullStream MakeFull(uint16_t maxWidth, uint8_t rle) {
  const std::vector<uint8_t> text = sfx::testing::FillerText(60000);
  // What the LZW stage codes: the text, or its run-length coding.
  auto coded = [&](size_t length) {
    if (!rle) return std::vector<uint8_t>(text.begin(), text.begin() + static_cast<long>(length));
    std::vector<uint8_t> c;
    sfx::builder::PackRuns(text.data(), length, 3, c);
    return c;
  };
  const size_t fill = FillPoint(coded(text.size()), maxWidth);
  if (fill == 0) std::abort();  // the text no longer fills the dictionary
  size_t low = 1;
  size_t high = text.size();
  while (low < high) {  // the shortest text coded to fill + 6000 bytes
    const size_t mid = (low + high) / 2;
    if (coded(mid).size() >= fill + 6000) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  if (coded(low).size() < fill + 6000) std::abort();
  std::vector<uint8_t> stream;
  if (rle) {
    if (!sfx::builder::PackLzwRunLength(text.data(), low, stream, maxWidth)) std::abort();
    stream.erase(stream.begin());  // the width byte, read by the expansion loop
  } else if (!sfx::builder::EncodeLzwStream(text.data(), low, maxWidth, stream)) {
    std::abort();
  }
  if (stream.size() < 4 * TailBytes) std::abort();
  const std::vector<uint8_t> head(stream.begin(), stream.end() - static_cast<long>(TailBytes));

  FullStream f;
  f.tail.assign(stream.end() - static_cast<long>(TailBytes), stream.end());
  auto take = [&](const DrivePlan& plan, uint8_t fillByte) {
    WorkArea area(fillByte);
    sfx::decoders::InitLzw(area.bytes(), maxWidth, rle);
    DriveResult r = Run(area, head, plan, false);
    if (r.stalled || r.capped) std::abort();
    return SnapshotOf(area, std::move(r), true);
  };
  KeepStarts(f, take);
  return f;
}

const FullStream& Full(uint16_t maxWidth, uint8_t rle) {
  static std::array<std::unique_ptr<FullStream>, 10> made;
  std::unique_ptr<FullStream>& f = made[(maxWidth - 9) * 2 + rle];
  if (!f) f = std::make_unique<FullStream>(MakeFull(maxWidth, rle));
  return *f;
}


uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  // The low bits of the product hang on the low bits of the bytes alone.
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  return h ^ (h >> 15);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint16_t maxWidth = data[0] % 14;
  const uint8_t rle = (data[0] >> 4) & 1;
  const uint32_t hash = Hash(data, size);
  const bool packed = hash % 8 == 0;
  const bool afterFull = !packed && (data[0] & 0xE0) == 0x60 && (data[1] & 1) == 0;

  DrivePlan split;
  split.chunks = {static_cast<size_t>(1 + data[1] % 17), static_cast<size_t>(1 + data[1] / 17),
                  2000};
  split.rooms = {static_cast<uint16_t>(1 + data[2] % 31), static_cast<uint16_t>(1 + data[2] * 3),
                 4096};
  split.outputCap = afterFull ? TailOutputCap : OutputCap;
  DrivePlan whole;
  whole.rooms = {4096};
  whole.outputCap = split.outputCap;

  if (afterFull) {
    maxWidth = static_cast<uint16_t>(9 + data[0] % 5);
    const FullStream& full = Full(maxWidth, rle);
    std::vector<uint8_t> stream = full.tail;
    stream.insert(stream.end(), data + 3, data + size);
    const Snapshot& startA = full.whole;
    const Snapshot& startB = full.splits[(data[1] >> 1) & 3];
    const DriveResult a = GoOn(startA, stream, whole, RunHeld);
    const DriveResult b = GoOn(startB, stream, split, RunHeld);
    if (a.stalled || b.stalled) std::abort();
    const size_t sizeA = startA.output.size() + a.output.size();
    const size_t sizeB = startB.output.size() + b.output.size();
    if (a.completed && b.completed && sizeA != sizeB) std::abort();
    if (a.completed && !b.capped && !b.completed) std::abort();
    CheckSameOutput(startA, a, startB, b);
    return 0;
  }

  std::vector<uint8_t> stream(data + 3, data + size);
  std::vector<uint8_t> expected;  // with packed: what the stream holds
  if (packed) {
    // The input repeated, so that strings grow long and the dictionary fills.
    // At most 1 KB of the data, so that a run stays short whatever the
    // fuzzer makes the input grow to.
    if (stream.size() > 1024) stream.resize(1024);
    std::vector<uint8_t> input;
    const size_t length = (hash >> 3) % 8 == 0 ? 50000 : 2000;
    while (input.size() < length && !stream.empty()) input.insert(input.end(), stream.begin(), stream.end());
    input.insert(input.end(), stream.begin(), stream.end());
    stream.clear();
    if (rle) {
      maxWidth = static_cast<uint16_t>(9 + data[0] % 5);
      if (!sfx::builder::PackLzwRunLength(input.data(), input.size(), stream, maxWidth)) std::abort();
      stream.erase(stream.begin());
    } else {
      maxWidth = 13;
      if (!sfx::builder::PackLzw13(input.data(), input.size(), stream)) std::abort();
    }
    expected = input;
  }

  const auto one = RunFresh(stream, maxWidth, rle, whole, 0x00);
  // One run in four splits the input without the table: the careful loop
  // alone must give what the fast walk gives.
  const auto many = RunFresh(stream, maxWidth, rle, split, 0xFF, (hash >> 6) % 4 != 0);

  if (one.stalled || many.stalled) std::abort();
  // Compare what both produced up to the shorter one (a cap may cut either).
  const size_t n = one.output.size() < many.output.size() ? one.output.size() : many.output.size();
  for (size_t i = 0; i < n; ++i)
    if (one.output[i] != many.output[i]) std::abort();
  if (one.completed && many.completed && one.output.size() != many.output.size()) std::abort();
  if (one.completed && !many.capped && !many.completed) std::abort();
  if (packed && (!one.completed || !many.completed || one.output != expected)) std::abort();
  return 0;
}
