// Packing on many threads: the choice of method, its independence of the
// number of threads, giving up early, the pieces of the run-length coding,
// counted LZW sizes, method 11's slower parse, and mksfx's -j and --best.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/archive_writer.h"
#include "builder/pack.h"
#include "builder/pack_choice.h"
#include "builder/verify.h"

namespace sfx::builder {
namespace {

using Bytes = std::vector<uint8_t>;

// Text of words in a random order: matches of every length and distance.
Bytes Words(size_t size, uint32_t seed) {
  static const char* const words[] = {
      "the ",   "archive ", "file ",  "of ",     "and ",   "self-extracting ", "a ",
      "method ", "packed ", "bytes ", "to ",     "decoder ", "in ",   "with ",   "is ",
      "entry ",  "run ",    "length ", "code ",  "tree ",   "window ", "\n",     ". ",
      "Huffman ", "LZW ",   "stub ",  "0x90 ",   "table ",  "for ",   "each "};
  // The seed is fixed and the standard defines what mt19937 yields, so each run packs the same
  // bytes.
  std::mt19937 rng(seed);
  Bytes out;
  // The inner loop checks the size too, so the last word is cut and exactly size bytes come out; a
  // size of 0 gives no bytes.
  while (out.size() < size) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    while (*w && out.size() < size) out.push_back(static_cast<uint8_t>(*w++));
  }
  return out;
}

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // The low byte of each draw, with no pattern for a method to use: the case where packing has
  // little to gain.
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Every byte value, short repeats and runs (with 0x90 among them): more
// symbols than method 11's tree can hold.
Bytes Mixed(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    // Each kind is equally likely. Kind 1 falls through to the last branch, a lone letter, while
    // there are 300 bytes or fewer to copy from.
    const unsigned kind = rng() % 4;
    if (kind == 0) {
      out.push_back(static_cast<uint8_t>(rng()));
    } else if (kind == 1 && out.size() > 300) {
      // The source starts 1 to 300 bytes back from the end. With 301 bytes out and the largest
      // draw, from is 300 - 299 = 1, so the guard above keeps it inside the data.
      const size_t from = out.size() - 1 - rng() % 300;
      const size_t len = 3 + rng() % 200;
      // Copied byte by byte because the source may overlap what is being appended: from the last
      // byte with len 5, that byte is repeated five times.
      for (size_t k = 0; k < len; ++k) out.push_back(out[from + k]);
    } else if (kind == 2) {
      // Runs of 1 to 600 bytes; about half are of 0x90, the others of a random value drawn once
      // for the whole run.
      out.insert(out.end(), 1 + rng() % 600, static_cast<uint8_t>(rng() % 2 ? 0x90 : rng()));
    } else {
      out.push_back(static_cast<uint8_t>('a' + rng() % 26));
    }
  }
  // The last copy or run may overshoot n by hundreds of bytes, so the surplus is cut.
  out.resize(n);
  return out;
}

struct Case {
  const char* what;
  Bytes data;
};

// Builds the data anew on each call. A test that keeps pointers into the cases has to hold the
// returned vector for as long as it uses them.
std::vector<Case> Cases() {
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"words", Words(40000, 1)},
      {"random", Random(20000, 2)},
      {"mixed", Mixed(60000, 3)},
      {"one long run", Bytes(70000, 0x90)},
  };
}

// Sets just the two options that these tests vary; the others keep their defaults.
PackOptions Options(unsigned threads, bool best = false) {
  PackOptions o;
  o.threads = threads;
  o.best = best;
  return o;
}

TEST(PackFiles, TheSameBytesWhateverTheNumberOfThreads) {
  // The inputs hold pointers to the data in this vector, so it must outlive them and must not grow
  // once they are taken.
  const std::vector<Case> cases = Cases();
  std::vector<PackInput> inputs;
  for (const Case& c : cases) inputs.push_back({c.what, &c.data});
  // More than one block of method 11's slower parse.
  const Bytes big = Words(300000, 9);
  inputs.push_back({"big", &big});
  for (const bool best : {false, true}) {
    std::vector<Packed> one;
    std::vector<uint8_t> oneOk;
    // One thread gives the reference that every other thread count is compared with, once for each
    // parse.
    PackFiles(inputs, Options(1, best), one, oneOk);
    for (const unsigned threads : {2u, 3u, 8u, 0u}) {
      std::vector<Packed> many;
      std::vector<uint8_t> manyOk;
      PackFiles(inputs, Options(threads, best), many, manyOk);
      ASSERT_EQ(many.size(), one.size());
      for (size_t i = 0; i < inputs.size(); ++i) {
        // Results stand at the index of their input, so the three lists are read side by side.
        ASSERT_TRUE(oneOk[i] && manyOk[i]) << inputs[i].name;
        EXPECT_EQ(many[i].method, one[i].method) << inputs[i].name << " threads " << threads;
        EXPECT_EQ(many[i].bytes, one[i].bytes) << inputs[i].name << " threads " << threads;
      }
    }
    // Equal output could still be equally wrong, so the reference itself is expanded and compared
    // with the input.
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_TRUE(PackedExpandsTo(one[i].method, one[i].bytes, *inputs[i].data))
          << inputs[i].name;
    }
  }
}

// Every method forced alone, without any limit, against the choice made on
// many threads with methods giving up as soon as they are beaten.
TEST(PackFiles, TheChoiceIsTheSmallestMethodAndTiesGoLow) {
  for (const Case& c : Cases()) {
    std::vector<Packed> chosen;
    std::vector<uint8_t> ok;
    // The input is packed alone, so the eight threads have one entry's methods to work on.
    PackFiles({{c.what, &c.data}}, Options(8), chosen, ok);
    ASSERT_TRUE(ok[0]) << c.what;
    size_t smallest = SIZE_MAX;
    int method = -1;
    // Methods are tried in rising order and replaced only by a strictly smaller size. If 9 and 10
    // both gave 500 bytes, 9 would stay, which is the tie rule that the choice must follow.
    for (const int m : {2, 3, 8, 9, 10, 11}) {
      Packed forced;
      ASSERT_TRUE(PackSmallest(c.data, m, forced)) << c.what << " method " << m;
      if (forced.bytes.size() < smallest) {
        smallest = forced.bytes.size();
        method = m;
      }
    }
    EXPECT_EQ(chosen[0].method, method) << c.what;
    EXPECT_EQ(chosen[0].bytes.size(), smallest) << c.what;
  }
}

TEST(PackFiles, UnknownForcedMethodPacksNothing) {
  const Bytes data = Words(1000, 4);
  PackOptions o = Options(4);
  // 7 is not among the methods that the test above forces one by one.
  o.forcedMethod = 7;
  std::vector<Packed> out;
  std::vector<uint8_t> ok;
  PackFiles({{"x", &data}}, o, out, ok);
  // The braces make a list of one element with the value 0: one input, not packed.
  EXPECT_EQ(ok, std::vector<uint8_t>{0});
}

// A limit equal to the real size lets the method finish with the same bytes
// (on a tie the lower method must still be able to win); one byte less makes
// it give up.
TEST(PackControl, LimitMakesAMethodGiveUpOnlyWhenExceeded) {
  const Bytes data = Mixed(300000, 5);
  using Packer = bool (*)(const Bytes&, Bytes&, const PackControl*);
  // Lambdas without captures convert to plain function pointers, which gives packers with
  // different parameters one common signature.
  const std::pair<int, Packer> packers[] = {
      {8, [](const Bytes& d, Bytes& o, const PackControl* c) {
         return PackLzwRunLength(d.data(), d.size(), o, 13, c);
       }},
      {9, [](const Bytes& d, Bytes& o, const PackControl* c) {
         return PackLzw13(d.data(), d.size(), o, c);
       }},
      {10, [](const Bytes& d, Bytes& o, const PackControl* c) {
         return PackAdaptiveLzw(d.data(), d.size(), o, c);
       }},
      {11, [](const Bytes& d, Bytes& o, const PackControl* c) {
         return PackHuffmanLz(d.data(), d.size(), o, c);
       }},
  };
  for (const auto& [method, pack] : packers) {
    Bytes free;
    // A null control means no limit, so this gives the true size and the reference bytes.
    ASSERT_TRUE(pack(data, free, nullptr)) << method;
    std::atomic<size_t> limit{free.size()};
    PackControl control;
    // The control holds a pointer to the limit, so the later change to limit takes effect without
    // setting up the control again.
    control.limit = &limit;
    Bytes out;
    EXPECT_TRUE(pack(data, out, &control)) << method;
    EXPECT_EQ(out, free) << method;
    // With a real size of 1000, a limit of 1000 must pass and 999 must fail. What out holds after
    // the failure is not checked.
    limit = free.size() - 1;
    EXPECT_FALSE(pack(data, out, &control)) << method;
  }
}

TEST(RunCoder, PiecesMakeTheWholeCoding) {
  std::vector<Case> cases = Cases();
  Bytes runs;
  // Sizes just below, at and just above both minCopies values used below (2 and 3, then 11, 12 and
  // 13), along with longer runs.
  for (size_t n : {1, 2, 3, 11, 12, 13, 254, 255, 256, 509, 1000}) {
    // The run's byte is the low byte of its size: 256 gives 0x00, 509 gives 0xFD and 1000 gives
    // 0xE8, so neighbouring runs differ.
    runs.insert(runs.end(), n, static_cast<uint8_t>(n));
    // Between 0 and 4 bytes of 0x90 follow each run: 4 after 254, none after 255, where the next
    // run follows directly.
    runs.insert(runs.end(), n % 5, 0x90);
  }
  cases.push_back({"runs of every size", runs});
  for (const Case& c : cases) {
    for (const size_t minCopies : {3, 12}) {
      Bytes whole;
      PackRuns(c.data.data(), c.data.size(), minCopies, whole);
      for (const size_t room : {64, 65, 100, 4096}) {
        // A coder goes through its data once and keeps its place between calls, so each buffer
        // size needs a new one.
        RunCoder coder(c.data.data(), c.data.size(), minCopies);
        Bytes pieces;
        Bytes buffer(room);
        // Next returns 0 at the end of the data, so the empty case ends on its first call and
        // leaves pieces empty.
        for (size_t n; (n = coder.Next(buffer.data(), room)) != 0;) {
          // Checked before the copy: a larger n would make the insert below read past the buffer,
          // and a failed ASSERT leaves the test at once.
          ASSERT_LE(n, room);
          pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(pieces, whole) << c.what << " minCopies " << minCopies << " room " << room;
        EXPECT_EQ(coder.Consumed(), c.data.size());
      }
      // RunLengthSize takes no minCopies; its count is that of the coding with 3.
      if (minCopies == 3) {
        EXPECT_EQ(RunLengthSize(c.data.data(), c.data.size()), whole.size());
      }
    }
  }
}

// Method 10 takes its run-length coded input through a window of about a
// MiB that moves on as it goes (its kept walks let go at each move): data
// over two windows long, with long strings and runs, still comes back.
TEST(AdaptiveLzw, InputLongerThanTheWindowComesBack) {
  // The two parts make 2,700,000 bytes before run-length coding: first runs and copies of any
  // byte, then plain words.
  Bytes data = Mixed(1500000, 11);
  const Bytes words = Words(1200000, 12);
  data.insert(data.end(), words.begin(), words.end());
  Bytes packed;
  ASSERT_TRUE(PackAdaptiveLzw(data.data(), data.size(), packed));
  EXPECT_TRUE(PackedExpandsTo(10, packed, data));
}

TEST(LzwPackedSize, CountsWhatPackingWrites) {
  for (const Case& c : Cases()) {
    Bytes lzw, lzwRle;
    ASSERT_TRUE(PackLzw13(c.data.data(), c.data.size(), lzw));
    ASSERT_TRUE(PackLzwRunLength(c.data.data(), c.data.size(), lzwRle));
    // The flag says whether run-length coding comes before LZW: false must match method 9, true
    // method 8. The count has to be exact, not an estimate.
    EXPECT_EQ(LzwPackedSize(c.data.data(), c.data.size(), false), lzw.size()) << c.what;
    EXPECT_EQ(LzwPackedSize(c.data.data(), c.data.size(), true), lzwRle.size()) << c.what;
  }
}

TEST(HuffmanLzBest, ExpandsToTheDataAndIsNeverLarger) {
  std::vector<Case> cases = Cases();
  cases.push_back({"words over several blocks", Words(400000, 6)});
  cases.push_back({"mixed over several blocks", Mixed(300000, 7)});
  for (const Case& c : cases) {
    Bytes lazy, best;
    ASSERT_TRUE(PackHuffmanLz(c.data.data(), c.data.size(), lazy));
    PackControl control;
    // Only the thread count is set here. No limit is given, so the packer has no size at which to
    // give up.
    control.threads = 3;
    // The last argument asks for the slower parse; the call above leaves it at its default and so
    // gives the size to beat.
    ASSERT_TRUE(PackHuffmanLz(c.data.data(), c.data.size(), best, &control, true));
    EXPECT_TRUE(PackedExpandsTo(11, best, c.data)) << c.what;
    // Equal sizes are allowed, since very small inputs may leave the slower parse nothing to
    // improve.
    EXPECT_LE(best.size(), lazy.size()) << c.what;
  }
}

// mksfx, run with its standard error into a file (never a terminal).
struct RunResult {
  // Stays -1 until RunProgram fills it in, a value that no exit code or signal gives.
  int status = -1;
  std::string err;
};

class Dir {
 public:
  Dir() {
    // An array and not a pointer to a literal, because mkdtemp writes the unique name over the X's
    // in place.
    char tmpl[] = "/tmp/pack_choice_test.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Dir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    // A failed removal is passed over: leftover files in /tmp do not make a test fail.
    if (system(cmd.c_str()) != 0) {
    }
  }
  // Only joins the names; nothing is created or checked.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs program in a child process, with cwd as its directory, and returns its exit status and what
// it wrote to standard error. There is no search of PATH, so program needs a path that is valid
// from cwd.
RunResult RunProgram(const std::string& program, const std::string& cwd,
               const std::vector<std::string>& args) {
  Dir capture;
  const std::string errPath = capture / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // Done first so that relative names in args are found in cwd. errPath is absolute and is not
    // affected. The child leaves by _exit on failure, which runs no destructors, so it does not
    // remove the capture directory under the parent. Codes 120, 121 and 122 tell a failed chdir,
    // open and exec apart.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The pointers borrow the strings of program and args, which live until execv replaces the
    // process. The list starts with the program's name and must end with a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(122);
  }
  int wstatus = 0;
  // The child has to end before its error file is read, or the text could be incomplete.
  waitpid(pid, &wstatus, 0);
  RunResult r;
  // A signal is reported as 128 plus its number, as shells do: signal 9 gives 137, which no test
  // here takes for success.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  Bytes e;
  std::string error;
  ReadWholeFile(errPath, e, error);
  r.err.assign(e.begin(), e.end());
  return r;
}

Bytes ReadBytes(const std::string& path) {
  Bytes b;
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(ReadWholeFile(path, b, error)) << error;
  return b;
}

TEST(Mksfx, ThreadsAndBestGiveReproducibleFilesThatExpand) {
  Dir dir;
  std::string error;
  const Bytes a = Words(300000, 8), b = Mixed(200000, 9);
  ASSERT_TRUE(WriteFileWhole(dir / "A.TXT", a, false, error)) << error;
  ASSERT_TRUE(WriteFileWhole(dir / "B.BIN", b, false, error)) << error;
  // Kept in the order of the option lists: 0 to 2 are the ordinary parse with -j 1, -j 5 and no
  // option, 3 and 4 are --best with -j 1 and -j 6. The comparisons below rely on these places.
  std::vector<Bytes> outputs;
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{"-j", "1"}, {"-j", "5"}, {},
                                             {"--best", "-j", "1"}, {"--best", "-j", "6"}}) {
    std::vector<std::string> args = options;
    for (const char* s : {"-q", "-s", SFX_EXTRACTOR_PATH, "-o", "OUT.SFX", "A.TXT", "B.BIN"}) {
      args.push_back(s);
    }
    const RunResult r = RunProgram(SFX_MKSFX_PATH, dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "nothing but errors goes to a file";
    // Read after each run, since the next one writes to the same name.
    outputs.push_back(ReadBytes(dir / "OUT.SFX"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
  EXPECT_EQ(outputs[3], outputs[4]);
  EXPECT_LE(outputs[3].size(), outputs[0].size());

  // The --best file expands to the files.
  const std::string x = dir / "x";
  // An empty directory of its own, so that the extracted files cannot be confused with the
  // originals of the same names in dir.
  ASSERT_EQ(mkdir(x.c_str(), 0755), 0);
  // The archive is run as a program without arguments, so mksfx must also have made it executable;
  // otherwise the child would exit with 122.
  ASSERT_EQ(RunProgram(dir / "OUT.SFX", x, {}).status, 0);
  EXPECT_EQ(ReadBytes(x + "/A.TXT"), a);
  EXPECT_EQ(ReadBytes(x + "/B.BIN"), b);
}

TEST(Mksfx, BadThreadCountsAreRefused) {
  Dir dir;
  std::string error;
  ASSERT_TRUE(WriteFileWhole(dir / "A.TXT", Words(100, 1), false, error)) << error;
  // Zero, a negative number, text that is no number, a number with a letter after it, and a count
  // that is too large.
  for (const char* j : {"0", "-1", "x", "2x", "", "100000"}) {
    const RunResult r = RunProgram(SFX_MKSFX_PATH, dir.path(),
                             {"-j", j, "-s", SFX_EXTRACTOR_PATH, "-o", "OUT.SFX", "A.TXT"});
    EXPECT_EQ(r.status, 1) << j;
    EXPECT_NE(r.err.find("-j"), std::string::npos) << j << ": " << r.err;
    // A refusal must come before any output is made. All the values share one directory, so a file
    // left by one would also fail those after it.
    EXPECT_NE(access((dir / "OUT.SFX").c_str(), F_OK), 0) << j;
  }
}

}  // namespace
}  // namespace sfx::builder
