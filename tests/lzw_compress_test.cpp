// Cross-check of the LZW decoder and encoder with the classic compress program
// (ncompress), whose block-mode .Z stream behind its 3-byte header is the code
// stream of methods 8 and 9. Skipped where /usr/bin/compress is missing.
//
// DISABLED_Benchmark (run with --gtest_also_run_disabled_tests) times the
// decoder in-process against `compress -d` on the benchmark corpus
// (SFX_CORPUS, default /work/corpus) and prints the ratios; nothing is
// asserted about speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/pack.h"
#include "decoders/decode_call.h"
#include "decoders/lzw.h"
#include "extract/crc16.h"
#include "support/decoder_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;
// An absolute path, because execv does no PATH search. HaveCompress tests this same string, so the
// program whose presence decides the skip is the one that gets run.
constexpr const char* CompressPath = "/usr/bin/compress";

bool HaveCompress() { return access(CompressPath, X_OK) == 0; }

// A fresh directory from mkdtemp, emptied and removed at the end.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal. On failure dir_ stays empty, which ok() reports and the destructor reads as nothing
    // to remove.
    char pattern[] = "/tmp/lzw-compress-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made != nullptr) dir_ = made;
  }
  ~Scratch() {
    // rmdir only removes an empty directory, so the files go first. A name asked for several
    // times, such as "in" for each input, is listed several times; the later unlink calls fail and
    // their result is ignored.
    for (const std::string& f : files_) unlink(f.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  // Only builds and records the path; the file comes into being when WriteAll or the child process
  // opens it. The name is returned by value, so it outlives later growth of files_.
  std::string File(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return files_.back();
  }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The stream closes when the function returns, so the data is in the file before a child process
// opens it. Truncation matters because tests reuse one name for inputs of different sizes.
void WriteAll(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty result, the same as an empty file; the benchmark
// relies on this to notice a missing corpus.
Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs compress with the given options, stdin from inPath and stdout to
// outPath; returns its exit status (-1 if it could not run).
int RunCompress(const std::vector<std::string>& options, const std::string& inPath,
                const std::string& outPath) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves through _exit, so it neither flushes output buffers copied from the parent
    // nor runs the destructor that would delete the scratch files. A failed open, dup2 or execv
    // reaches the caller as status 127; -1 is left for a failed fork or wait and for a child ended
    // by a signal.
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
    // The pointers refer to the strings in options, which stay alive until execv replaces the
    // process image. execv needs the null pointer as the end mark.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("compress"));
    for (const std::string& o : options) argv.push_back(const_cast<char*>(o.c_str()));
    argv.push_back(nullptr);
    execv(CompressPath, argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// compress -b bits -c, with the 3-byte header checked and removed.
Bytes PeerCompress(Scratch& dir, const Bytes& data, unsigned bits) {
  const std::string in = dir.File("in"), out = dir.File("out.Z");
  WriteAll(in, data);
  const int rc = RunCompress({"-b", std::to_string(bits), "-c"}, in, out);
  EXPECT_TRUE(rc == 0 || rc == 2) << "compress exit status " << rc;  // 2: no savings
  const Bytes z = ReadAll(out);
  EXPECT_GE(z.size(), 3u);
  // The EXPECT above does not stop the function, and without this return z.begin() + 3 would lie
  // past the end of a shorter file.
  if (z.size() < 3) return {};
  EXPECT_EQ(z[0], 0x1F);
  EXPECT_EQ(z[1], 0x9D);
  // The top bit marks block mode and the low bits hold the largest code width: 13 gives 0x8D.
  EXPECT_EQ(z[2], 0x80 | bits);
  return Bytes(z.begin() + 3, z.end());
}

// compress -d -c of a bare code stream behind the header for maxWidth bits.
bool PeerDecompress(Scratch& dir, const Bytes& stream, unsigned bits, Bytes& result) {
  Bytes z = {0x1F, 0x9D, static_cast<uint8_t>(0x80 | bits)};
  z.insert(z.end(), stream.begin(), stream.end());
  const std::string in = dir.File("in.Z"), out = dir.File("out");
  WriteAll(in, z);
  const int rc = RunCompress({"-d", "-c"}, in, out);
  // Read even when the exit status is bad, so the caller's comparison still shows how far the
  // output got.
  result = ReadAll(out);
  return rc == 0;
}


sfx::testing::DriveResult Decode(const Bytes& stream, uint16_t maxWidth, uint8_t runLengthOn,
                                 const sfx::testing::DrivePlan& plan = {}) {
  // Each call gets its own work area, initialised before the first byte is fed, so a split run
  // inherits nothing from the whole run before it. The lambda holds the area by reference, which
  // works because Drive finishes before the area is destroyed.
  auto area = std::make_unique<sfx::testing::WorkArea>(0x5A);
  sfx::decoders::InitLzw(area->bytes(), maxWidth, runLengthOn);
  return sfx::testing::Drive(
      [&](const uint8_t* in, uint16_t& inCount, uint8_t* out, uint16_t& outCount, uint8_t last) {
        return sfx::decoders::DecodeLzwHeld(in, inCount, out, outCount, area->bytes(), area->lzwHeld(), last);
      },
      stream, plan);
}

struct Input {
  std::string name;
  Bytes data;
};

std::vector<Input> Inputs() {
  // The fixed seed repeats the same data on each run. All inputs draw from this one generator in
  // turn, so a new draw placed in the middle changes the inputs built after it.
  std::mt19937 rng(2024);
  std::vector<Input> v;
  v.push_back({"empty", {}});
  v.push_back({"one byte", {0x90}});
  v.push_back({"two bytes", {'a', 'a'}});
  Bytes text;
  const char* words[] = {"archive ", "entry ", "header ", "code ", "group\n", "width ",
                         "clear ", "dictionary ", "the ", "of "};
  while (text.size() < 150000) {
    const char* w = words[rng() % 10];
    text.insert(text.end(), w, w + std::strlen(w));
  }
  v.push_back({"text", text});
  Bytes binary(100000);
  // Every fourth byte is random; the others follow a ramp that repeats every 2048 positions, for
  // example i = 9 gives 333 >> 3 = 41. The data is thus partly compressible.
  for (size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<uint8_t>(i % 4 == 0 ? rng() : (i * 37) >> 3);
  v.push_back({"binary", binary});
  // Runs of 1 to 600 equal bytes with values 0x8E to 0x91, so 0x90, the byte of the one-byte
  // input, occurs here both in runs and next to its neighbours.
  Bytes runs;
  while (runs.size() < 80000) runs.insert(runs.end(), 1 + rng() % 600, static_cast<uint8_t>(rng() % 4 + 0x8E));
  v.push_back({"runs", runs});
  // Text, then noise, then text again: the dictionary fills, the ratio falls
  // in the noise and clears follow.
  Bytes mixed = text;
  for (int i = 0; i < 120000; ++i) mixed.push_back(static_cast<uint8_t>(rng()));
  mixed.insert(mixed.end(), text.begin(), text.begin() + 60000);
  v.push_back({"long with clears", mixed});
  return v;
}

TEST(LzwWithCompress, DecoderReadsCompressOutput) {
  if (!HaveCompress()) GTEST_SKIP() << CompressPath << " is missing";
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const Input& in : Inputs()) {
    SCOPED_TRACE(in.name);
    const Bytes stream = PeerCompress(dir, in.data, 13);
    const auto whole = Decode(stream, 13, 0);
    EXPECT_TRUE(whole.completed);
    EXPECT_EQ(whole.output, in.data);
    sfx::testing::DrivePlan split;
    split.chunks = {13, 1, 700};
    // A string of several bytes cannot fit in a room of 1, so its output has to spread over calls
    // and still match the input.
    split.rooms = {3, 501, 1};
    EXPECT_EQ(Decode(stream, 13, 0, split).output, in.data);
  }
}

TEST(LzwWithCompress, Method8ReadsCompressOutputOfRunLengthData) {
  if (!HaveCompress()) GTEST_SKIP() << CompressPath << " is missing";
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const Input& in : Inputs()) {
    Bytes runs;
    // Two layers: the run-length form is what compress packs, and the decoder, with runLengthOn
    // set to 1, must undo both. The result is therefore compared with in.data and not with runs.
    ASSERT_TRUE(sfx::builder::PackRunLength(in.data.data(), in.data.size(), runs));
    for (unsigned bits : {10u, 12u, 13u}) {
      SCOPED_TRACE(in.name + " -b " + std::to_string(bits));
      const Bytes stream = PeerCompress(dir, runs, bits);
      EXPECT_EQ(Decode(stream, static_cast<uint16_t>(bits), 1).output, in.data);
    }
  }
}

TEST(LzwWithCompress, CompressReadsEncoderOutput) {
  if (!HaveCompress()) GTEST_SKIP() << CompressPath << " is missing";
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const Input& in : Inputs()) {
    for (unsigned bits : {9u, 10u, 12u, 13u, 14u, 16u}) {
      SCOPED_TRACE(in.name + " maxWidth " + std::to_string(bits));
      Bytes stream;
      sfx::builder::EncodeLzwStream(in.data.data(), in.data.size(), bits, stream);
      Bytes back;
      // The width in the rebuilt header must be the one the encoder was given, since the decoder
      // changes code widths by it. Only exit status 0 passes here; the status 2 that PeerCompress
      // accepts belongs to compressing.
      EXPECT_TRUE(PeerDecompress(dir, stream, bits, back));
      EXPECT_EQ(back, in.data);
    }
  }
}

TEST(LzwWithCompress, EncoderKeepsUpWithCompress) {
  // Same rules, so the same size give or take the clear points: a check
  // that the checkpoint rule and the group padding are not wasting bytes.
  if (!HaveCompress()) GTEST_SKIP() << CompressPath << " is missing";
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  for (const Input& in : Inputs()) {
    if (in.data.size() < 1000) continue;
    SCOPED_TRACE(in.name);
    const Bytes peer = PeerCompress(dir, in.data, 13);
    Bytes ours;
    sfx::builder::EncodeLzwStream(in.data.data(), in.data.size(), 13, ours);
    // The bound is one-sided: a smaller stream passes. The slack is 2 percent plus 16 bytes, so a
    // peer stream of 50000 bytes allows 51016.
    EXPECT_LE(ours.size(), peer.size() + peer.size() / 50 + 16);
  }
}

// ---------------------------------------------------------------------------

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Drives the decoder as the expansion loop does: chunks of up to 65024 bytes,
// at most 4096 bytes of room per call, the output buffer flushed (dropped)
// when 500 bytes of room or fewer are left. Returns the bytes produced.
size_t ExpandLikeTheLoop(const Bytes& stream, uint16_t maxWidth, uint8_t rle, sfx::testing::WorkArea& area,
                         bool withCrc, uint16_t& crc) {
  constexpr size_t BufferSize = 65024;
  static uint8_t outBuf[BufferSize];
  sfx::decoders::InitLzw(area.bytes(), maxWidth, rle);
  size_t produced = 0, pos = 0, pending = 0;
  crc = 0;
  for (;;) {
    // At most 65024, so the cast of left to uint16_t below cannot truncate. An empty stream gives
    // a chunk of 0 with last already 1, and the decoder is still called once.
    const size_t chunk = std::min(BufferSize, stream.size() - pos);
    const uint8_t* in = stream.data() + pos;
    pos += chunk;
    const uint8_t last = pos == stream.size() ? 1 : 0;
    size_t left = chunk;
    for (;;) {
      // When 4096 bytes are written per call, 15 calls leave 3584 bytes, which the next call is
      // offered; once that is filled, the buffer starts over at 0.
      size_t room = BufferSize - pending;
      if (room <= 500) {
        pending = 0;
        room = BufferSize;
      }
      if (room > 4096) room = 4096;
      // Both counts work in two directions: they go in as the bytes offered and the room, and come
      // back as the bytes consumed and written.
      uint16_t inCount = static_cast<uint16_t>(left);
      uint16_t outCount = static_cast<uint16_t>(room);
      const uint8_t done =
          sfx::decoders::DecodeLzwHeld(in, inCount, outBuf + pending, outCount, area.bytes(), area.lzwHeld(), last);
      // The checksum is taken per call because the bytes are lost when pending returns to 0.
      if (withCrc) crc = sfx::extract::UpdateCrc16(crc, outBuf + pending, outCount);
      pending += outCount;
      produced += outCount;
      // The only way out. If the input is used up while the decoder still has output to give, the
      // outer loop comes round with an empty chunk and last set until done is reported.
      if (done) return produced;
      in += inCount;
      left -= inCount;
      if (left == 0) break;
    }
  }
}

double TimePeer(Scratch& dir, const std::string& zPath) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto a = std::chrono::steady_clock::now();
    const int rc = RunCompress({"-d", "-c"}, zPath, "/dev/null");
    const auto b = std::chrono::steady_clock::now();
    EXPECT_EQ(rc, 0);
    // The fastest of three runs, to damp noise from the machine. This time includes starting the
    // process and reading the file, which the in-process figures do not.
    best = std::min(best, Seconds(a, b));
  }
  (void)dir;
  return best;
}

TEST(LzwWithCompress, DISABLED_Benchmark) {
  if (!HaveCompress()) GTEST_SKIP() << CompressPath << " is missing";
  const char* env = std::getenv("SFX_CORPUS");
  const std::string corpus = env ? env : "/work/corpus";
  Scratch dir;
  ASSERT_TRUE(dir.ok());
  auto area = std::make_unique<sfx::testing::WorkArea>(0x5A);
  for (const char* name : {"text.bin", "bin.bin"}) {
    const Bytes data = ReadAll(corpus + "/" + name);
    if (data.empty()) GTEST_SKIP() << "no corpus at " << corpus;
    const std::string raw = dir.File(std::string(name) + ".raw");
    const std::string z = dir.File(std::string(name) + ".Z");
    WriteAll(raw, data);
    // Status 2, no savings, is not accepted here, so a corpus file that does not shrink ends the
    // benchmark.
    ASSERT_EQ(RunCompress({"-b", "13", "-c"}, raw, z), 0);
    const Bytes zBytes = ReadAll(z);
    const Bytes peerStream(zBytes.begin() + 3, zBytes.end());
    const double peer = TimePeer(dir, z);

    Bytes m8;
    auto e0 = std::chrono::steady_clock::now();
    sfx::builder::PackLzwRunLength(data.data(), data.size(), m8, 13);
    auto e1 = std::chrono::steady_clock::now();
    // The first byte is not part of the code stream, so it is cut off and the width is passed as
    // an argument instead. This copy falls between e1 and e2 and so counts towards the m9 encoding
    // time.
    const Bytes m8codes(m8.begin() + 1, m8.end());
    Bytes m9;
    sfx::builder::PackLzw13(data.data(), data.size(), m9);
    auto e2 = std::chrono::steady_clock::now();
    const uint16_t want = sfx::extract::UpdateCrc16(0, data.data(), data.size());

    struct Case {
      const char* label;
      const Bytes* stream;
      uint8_t rle;
    } cases[] = {{"method 9 (compress -b 13 stream)", &peerStream, 0},
                 {"method 9 (our encoder)", &m9, 0},
                 {"method 8 (our encoder, width 13)", &m8codes, 1}};
    std::printf("%s: %zu bytes; compress -b 13: %zu bytes, ours m9 %zu, m8 %zu; encode m8 %.3f s, m9 %.3f s\n",
                name, data.size(), peerStream.size(), m9.size(), m8.size(), Seconds(e0, e1),
                Seconds(e1, e2));
    std::printf("  compress -d -c > /dev/null: %.3f s\n", peer);
    for (const Case& c : cases) {
      for (bool withCrc : {false, true}) {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
          uint16_t crc = 0;
          const auto a = std::chrono::steady_clock::now();
          // One work area serves all runs; ExpandLikeTheLoop initialises it anew each time, inside
          // the measured interval.
          const size_t n = ExpandLikeTheLoop(*c.stream, 13, c.rle, *area, withCrc, crc);
          const auto b = std::chrono::steady_clock::now();
          EXPECT_EQ(n, data.size());
          if (withCrc) {
            EXPECT_EQ(crc, want);
          }
          best = std::min(best, Seconds(a, b));
        }
        // A ratio below 1 means the decoder took less time than compress -d. The method 8 rows are
        // also measured against the peer's plain 13-bit file, and MB/s counts unpacked bytes in
        // units of 1e6.
        std::printf("  %-34s %s %.3f s  %.0f MB/s  ratio to compress -d %.2f\n", c.label,
                    withCrc ? "+CRC " : "     ", best, data.size() / best / 1e6, best / peer);
      }
    }
  }
}

}  // namespace
