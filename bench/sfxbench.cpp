// sfxbench: how fast self-extracting files of each method expand, measured
// against peers (cp, compress -d, gzip -d) timed the same way in the same run,
// how well each method packs beside compress -b 13 and gzip -9, and what the
// stub costs (its size and the libraries it needs).
//
//   sfxbench CORPUS_DIR [--runs N] [--methods 2,3,...]
//
// CORPUS_DIR holds text.bin and bin.bin (made by make-corpus). Every time is
// the best wall time of N runs (default 21) after one warm-up run, each run a
// child process started with fork/exec; the runs of all jobs of one input
// (ours and the peers) are interleaved, round by round, so that all of them
// meet the same load of a shared machine. Beside the ratio of the best times,
// the speed table gives the median over the rounds of ours / peer within one
// round, which moves less where the machine's speed changes from one process
// to the next. Timings are printed, never judged by the exit status: it is 0
// unless something failed to run or gave wrong bytes.
//
// This is a tool, not part of the extractor: it uses the standard library,
// exceptions and iostreams freely.
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder/archive_writer.h"
#include "builder/pack.h"

#ifndef SFX_EXTRACTOR_PATH
#error "SFX_EXTRACTOR_PATH must name the built stub"
#endif

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t EntryDate = 0x5A21;  // 2025-01-01
constexpr uint16_t EntryTime = 0x6000;  // 12:00:00
constexpr uint64_t StubSizeTarget = 65536;

bool anyFailure = false;

void Fail(const std::string& what) {
  std::cout << "FAILED: " << what << "\n";
  anyFailure = true;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileEquals(const fs::path& path, const Bytes& expected) {
  std::error_code ec;
  if (fs::file_size(path, ec) != expected.size() || ec) return false;
  return ReadFile(path) == expected;
}

// A child process: argv[0] is the program (looked up in PATH unless it holds a
// slash), run in cwd, with standard output sent to stdoutPath (created or
// truncated). Returns the exit status, or -1 when it did not exit normally.
// With peakKb the child is traced and stopped as it exits, before its memory
// is given back, and *peakKb receives the peak resident set of the program it
// ran (VmHWM of its own address space, in KiB). The rusage of a child would
// not do: it counts the pages of the forked copy of this benchmark too.
struct Child {
  std::vector<std::string> argv;
  fs::path cwd;
  fs::path stdoutPath = "/dev/null";
};

int RunChild(const Child& c, long* peakKb = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string cwd = c.cwd.string();
  const std::string out = c.stdoutPath.string();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (peakKb != nullptr && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  auto wait = [&] {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
  };
  wait();
  if (peakKb != nullptr) {
    // Stopped at its exec: ask for a stop at its exit, then read VmHWM there.
    if (WIFSTOPPED(status)) {
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      wait();
      while (WIFSTOPPED(status)) {
        if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
          std::ifstream proc("/proc/" + std::to_string(pid) + "/status");
          std::string line;
          while (std::getline(proc, line)) {
            if (line.rfind("VmHWM:", 0) == 0) *peakKb = std::strtol(line.c_str() + 6, nullptr, 10);
          }
          ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
          // Any other stop: a signal for the child, passed on.
          ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        }
        wait();
      }
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double TimeChild(const Child& c, int& status) {
  const auto start = std::chrono::steady_clock::now();
  status = RunChild(c);
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - start).count();
}

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
    if (access((base / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One timed job: the child to run, the file it leaves behind (removed before
// every run, unless the job is to write over it), and the bytes that file
// must hold.
struct Job {
  std::string label;
  Child child;
  fs::path result;
  bool overwrites = false;  // the result stays in place: the job writes over it
};

// One warm-up run of a job, whose result is checked; false (with a FAILED
// line) when the job failed.
bool WarmUp(const Job& job, const Bytes& expected) {
  std::error_code ec;
  if (!job.overwrites) fs::remove(job.result, ec);
  // The warm-up run keeps what the child printed, to show when it failed
  // (unless its standard output is the result itself).
  Child warmUp = job.child;
  const bool keepOutput = warmUp.stdoutPath == "/dev/null";
  const fs::path said = job.child.cwd.parent_path() / "warm-up.out";
  if (keepOutput) warmUp.stdoutPath = said;
  const int status0 = RunChild(warmUp);
  std::string problem;
  if (status0 != 0) {
    problem = "exit status " + std::to_string(status0);
  } else if (!fs::exists(job.result)) {
    problem = "made no " + job.result.filename().string();
  } else if (!FileEquals(job.result, expected)) {
    problem = job.result.filename().string() + " does not equal the input";
  }
  if (!problem.empty()) {
    if (keepOutput) {
      std::string text;
      for (uint8_t c : ReadFile(said)) {
        if (c == '\r' || c == '\n' || c == '\b') {
          if (!text.empty() && text.back() != ' ') text += ' ';
        } else if (c >= 0x20 && c < 0x7F) {
          text += static_cast<char>(c);
        }
      }
      if (text.size() > 160) text = text.substr(0, 160) + "...";
      if (!text.empty()) problem += " (it printed: " + text + ")";
    }
    fs::remove(said, ec);
    Fail(job.label + ": " + problem);
    return false;
  }
  fs::remove(said, ec);
  if (!job.overwrites) fs::remove(job.result, ec);
  return true;
}

// The jobs of one input file, timed together: after a warm-up of each, every
// round runs each job once, in turn, so that ours and the peers meet the
// same load on a shared machine; a job's time is its best round.
class Rounds {
 public:
  // Adds a job; *time receives its best wall time (left empty if it fails),
  // *perRound each round's time, and *peakKb (when given) the largest peak
  // resident set of its runs.
  void Add(Job job, const Bytes* expected, std::optional<double>* time,
           std::vector<double>* perRound, long* peakKb = nullptr) {
    entries_.push_back({std::move(job), expected, time, perRound, peakKb, 1e300, true});
  }

  void Run(int runs) {
    for (Entry& e : entries_) e.ok = WarmUp(e.job, *e.expected);
    // One traced run of each job whose peak memory is wanted, before the
    // timed ones (tracing costs time).
    for (Entry& e : entries_) {
      if (!e.ok || e.peakKb == nullptr) continue;
      std::error_code ec;
      if (!e.job.overwrites) fs::remove(e.job.result, ec);
      if (RunChild(e.job.child, e.peakKb) != 0) {
        Fail(e.job.label + ": the traced run failed");
        e.ok = false;
      }
    }
    std::error_code ec;
    for (int i = 0; i < runs; ++i) {
      for (Entry& e : entries_) {
        if (!e.ok) continue;
        if (!e.job.overwrites) fs::remove(e.job.result, ec);
        int status = 0;
        const double t = TimeChild(e.job.child, status);
        if (status != 0) {
          Fail(e.job.label + ": exit status " + std::to_string(status) + " on a timed run");
          e.ok = false;
          continue;
        }
        e.best = std::min(e.best, t);
        e.perRound->push_back(t);
      }
    }
    for (Entry& e : entries_) {
      if (!e.job.overwrites) fs::remove(e.job.result, ec);
      if (e.ok) *e.time = e.best;
    }
  }

 private:
  struct Entry {
    Job job;
    const Bytes* expected;
    std::optional<double>* time;
    std::vector<double>* perRound;
    long* peakKb;
    double best;
    bool ok;
  };
  std::vector<Entry> entries_;
};

// A fresh empty folder under the work folder.
fs::path FreshFolder(const fs::path& work, const std::string& name) {
  const fs::path dir = work / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---------------------------------------------------------------------------
// The stub: size, stripped or not, and the NEEDED entries of its dynamic
// section, read from the ELF64 file directly.

struct StubFacts {
  uint64_t size = 0;
  bool hasSymtab = false;
  bool dynamic = false;
  std::string interpreter;
  std::vector<std::string> needed;
};

template <typename T>
T ReadAt(const Bytes& f, uint64_t offset) {
  if (offset > f.size() || f.size() - offset < sizeof(T)) {
    throw std::runtime_error("stub: ELF structure runs past the end of the file");
  }
  T value;
  std::memcpy(&value, f.data() + offset, sizeof(T));
  return value;
}

std::string StringAt(const Bytes& f, uint64_t offset) {
  if (offset >= f.size()) throw std::runtime_error("stub: string outside the file");
  const auto begin = f.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto end = std::find(begin, f.end(), 0);
  if (end == f.end()) throw std::runtime_error("stub: unterminated string");
  return std::string(begin, end);
}

StubFacts InspectStub(const Bytes& f) {
  StubFacts facts;
  facts.size = f.size();
  const auto eh = ReadAt<Elf64_Ehdr>(f, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw std::runtime_error("stub: not a little-endian ELF64 file");
  }
  std::vector<Elf64_Phdr> phdrs;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    phdrs.push_back(ReadAt<Elf64_Phdr>(f, eh.e_phoff + uint64_t{i} * eh.e_phentsize));
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const auto sh = ReadAt<Elf64_Shdr>(f, eh.e_shoff + uint64_t{i} * eh.e_shentsize);
    if (sh.sh_type == SHT_SYMTAB) facts.hasSymtab = true;
  }
  // A virtual address of a loaded segment as a file offset.
  auto fileOffset = [&](uint64_t vaddr) -> uint64_t {
    for (const Elf64_Phdr& p : phdrs) {
      if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
        return p.p_offset + (vaddr - p.p_vaddr);
      }
    }
    throw std::runtime_error("stub: address outside every loaded segment");
  };
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type == PT_INTERP) facts.interpreter = StringAt(f, p.p_offset);
    if (p.p_type != PT_DYNAMIC) continue;
    facts.dynamic = true;
    std::vector<uint64_t> neededOffsets;
    std::optional<uint64_t> strtab;
    for (uint64_t at = p.p_offset; at + sizeof(Elf64_Dyn) <= p.p_offset + p.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      const auto d = ReadAt<Elf64_Dyn>(f, at);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED) neededOffsets.push_back(d.d_un.d_val);
      if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    }
    if (!neededOffsets.empty() && !strtab) throw std::runtime_error("stub: NEEDED without DT_STRTAB");
    for (uint64_t off : neededOffsets) facts.needed.push_back(StringAt(f, fileOffset(*strtab) + off));
  }
  return facts;
}

// ---------------------------------------------------------------------------
// Formatting.

std::string Fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string Grouped(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Row(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  for (size_t i = 0; i < cells.size(); ++i) {
    const int w = widths[i];
    if (w < 0) {
      std::cout << std::left << std::setw(-w) << cells[i];
    } else {
      std::cout << std::right << std::setw(w) << cells[i];
    }
    std::cout << (i + 1 < cells.size() ? "  " : "\n");
  }
}

// ---------------------------------------------------------------------------

struct MethodInfo {
  int method;
  const char* name;
  const char* peer;    // "cp", "compress", "gzip" or "libdeflate-gunzip"
  double target;       // ours / peer at most
};

constexpr MethodInfo Methods[] = {
    {2, "2 stored", "cp", 1.1},
    {3, "3 run-length", "cp", 2.0},
    {8, "8 LZW+RLE", "compress", 0.4},
    {9, "9 LZW 13-bit", "compress", 0.4},
    {10, "10 adaptive LZW", "compress", 0.7},
    {11, "11 Huffman LZ", "libdeflate-gunzip", 1.0},
};

struct MethodResult {
  bool available = false;
  uint64_t packedSize = 0;
  double packSeconds = 0;
  std::optional<double> time;
  std::vector<double> rounds;  // the time of each timed round
  long peakKb = 0;             // largest peak resident set of the runs, KiB
};

struct FileResult {
  std::string file;
  uint64_t size = 0;
  std::map<int, MethodResult> methods;
  std::map<std::string, std::optional<double>> peerTime;   // absent: not installed
  std::map<std::string, std::vector<double>> peerRounds;   // the time of each timed round
  std::map<std::string, std::optional<uint64_t>> peerSize;  // compress -b 13, gzip -9
};

// Packs `input` with a peer compressor into `packedPath`; its size, or nullopt.
std::optional<uint64_t> PeerPack(const std::string& label, const Child& child,
                                 const fs::path& packedPath, bool allowStatus2) {
  const int status = RunChild(child);
  // compress exits with 2 when its output is not smaller than the input, but
  // with -c it still writes the whole output.
  if (status != 0 && !(allowStatus2 && status == 2)) {
    Fail(label + ": exit status " + std::to_string(status));
    return std::nullopt;
  }
  return fs::file_size(packedPath);
}

// Methods to measure (--methods); empty: all of them.
std::set<int> OnlyMethods;

FileResult BenchFile(const fs::path& corpus, const fs::path& work, const std::string& file,
                     const std::string& entryName, const Bytes& stub, int runs,
                     bool haveCompress, bool haveGzip, bool haveLibdeflate) {
  FileResult r;
  r.file = file;
  const fs::path input = fs::absolute(corpus / file);
  const Bytes data = ReadFile(input);
  r.size = data.size();
  std::cout << "\n" << file << ": " << Grouped(r.size) << " bytes\n" << std::flush;

  // Ours: one self-extracting file per method, each run in a folder of its own.
  Rounds rounds;
  std::vector<fs::path> made;  // removed at the end
  std::map<int, fs::path> runDirs;
  for (const MethodInfo& m : Methods) {
    MethodResult& mr = r.methods[m.method];
    if (!OnlyMethods.empty() && OnlyMethods.count(m.method) == 0) continue;
    sfx::builder::Packed packed;
    const auto t0 = std::chrono::steady_clock::now();
    mr.available = sfx::builder::PackSmallest(data, m.method, packed);
    mr.packSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!mr.available) {
      std::cout << "  method " << m.method << ": n/a (the builder cannot pack it: PackSmallest returned false)\n";
      continue;
    }
    mr.packedSize = packed.bytes.size();
    std::string error;
    if (!sfx::builder::CheckEntryLimits(data.size(), packed.bytes.size(), error)) {
      Fail(file + " method " + std::to_string(m.method) + ": " + error);
      continue;
    }
    sfx::builder::ArchiveWriter writer;
    writer.AddEntry(sfx::builder::MakeEntryFields(packed.method, entryName, data,
                                                  packed.bytes.size(), EntryDate, EntryTime),
                    packed.bytes);
    writer.AddEndMarker();
    writer.AddExtEnd();
    Bytes image;
    if (!sfx::builder::MakeSelfExtractor(stub, writer.Bytes(), "BENCH.SFX", image, error)) {
      Fail("MakeSelfExtractor: " + error);
      continue;
    }
    const fs::path sfxPath = work / (file + ".m" + std::to_string(m.method) + ".sfx");
    if (!sfx::builder::WriteFileWhole(sfxPath.string(), image, true, error)) {
      Fail("WriteFileWhole " + sfxPath.string() + ": " + error);
      continue;
    }
    made.push_back(sfxPath);
    const fs::path dir = FreshFolder(work, "run-ours-" + std::to_string(m.method));
    runDirs[m.method] = dir;
    rounds.Add(Job{file + " method " + std::to_string(m.method), {{sfxPath.string()}, dir},
                   dir / entryName},
               &data, &mr.time, &mr.rounds, &mr.peakKb);
    std::cout << "  method " << m.method << ": packed " << Grouped(mr.packedSize) << " in "
              << Fixed(mr.packSeconds, 2) << " s\n" << std::flush;
  }

  // Peers.
  {
    const fs::path dir = FreshFolder(work, "run-cp");
    rounds.Add(Job{"cp " + file, {{"cp", input.string(), (dir / file).string()}, dir}, dir / file},
               &data, &r.peerTime["cp"], &r.peerRounds["cp"]);
  }
  if (haveCompress) {
    const fs::path packedPath = work / (file + ".Z");
    r.peerSize["compress"] = PeerPack(
        "compress -b 13 " + file, {{"compress", "-b", "13", "-c", input.string()}, work, packedPath},
        packedPath, true);
    if (r.peerSize["compress"]) {
      made.push_back(packedPath);
      const fs::path dir = FreshFolder(work, "run-compress");
      rounds.Add(Job{"compress -d " + file,
                     {{"compress", "-d", "-c", packedPath.string()}, dir, dir / file},
                     dir / file},
                 &data, &r.peerTime["compress"], &r.peerRounds["compress"]);
    }
  }
  if (haveGzip) {
    const fs::path packedPath = work / (file + ".gz");
    r.peerSize["gzip"] = PeerPack("gzip -9 " + file,
                                  {{"gzip", "-9", "-n", "-c", input.string()}, work, packedPath},
                                  packedPath, false);
    if (r.peerSize["gzip"]) {
      made.push_back(packedPath);
      const fs::path dir = FreshFolder(work, "run-gzip");
      rounds.Add(Job{"gzip -d " + file,
                     {{"gzip", "-d", "-c", packedPath.string()}, dir, dir / file},
                     dir / file},
                 &data, &r.peerTime["gzip"], &r.peerRounds["gzip"]);
      if (haveLibdeflate) {
        // The fastest inflate at hand, on the same gzip -9 file.
        const fs::path ldir = FreshFolder(work, "run-libdeflate");
        rounds.Add(Job{"libdeflate-gunzip " + file,
                       {{"libdeflate-gunzip", "-c", packedPath.string()}, ldir, ldir / file},
                       ldir / file},
                   &data, &r.peerTime["libdeflate-gunzip"], &r.peerRounds["libdeflate-gunzip"]);
      }
    }
  }

  rounds.Run(runs);
  for (const auto& [method, dir] : runDirs) {
    // Nothing but the one file may be left behind.
    if (r.methods[method].time && !fs::is_empty(dir))
      Fail(file + " method " + std::to_string(method) + ": the run folder is not empty afterwards");
  }
  for (const fs::path& f : made) fs::remove(f);
  for (const auto& [method, _] : runDirs) {
    const auto& t = r.methods[method].time;
    std::cout << "  method " << method << ": extracts in "
              << (t ? Fixed(*t, 3) + " s" : std::string("(failed)")) << "\n";
  }
  for (const char* peer : {"cp", "compress", "gzip", "libdeflate-gunzip"}) {
    auto it = r.peerTime.find(peer);
    if (it == r.peerTime.end()) continue;
    const std::string p = peer;
    std::cout << "  " << peer << (p == "cp" || p == "libdeflate-gunzip" ? "" : " -d") << ": "
              << (it->second ? Fixed(*it->second, 3) + " s" : std::string("(failed)")) << "\n";
  }
  return r;
}

// The median over the rounds of ours / peer in the same round.
std::string PairedMedian(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> q;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) q.push_back(ours[i] / peer[i]);
  if (q.empty()) return "-";
  std::sort(q.begin(), q.end());
  const size_t n = q.size();
  return Fixed(n % 2 != 0 ? q[n / 2] : (q[n / 2 - 1] + q[n / 2]) / 2, 2);
}

void PrintSpeedTable(const FileResult& r) {
  std::cout << "\nExtraction speed, " << r.file << " (" << Grouped(r.size)
            << " bytes; best of the timed runs; paired: the median over the rounds of ours/peer"
               " in the same round)\n";
  const std::vector<int> w = {-15, 11, 6, 8, -17, 8, 9, 7, 7, -12, 7};
  Row({"method", "packed", "ratio", "ours s", "peer", "peer s", "ours/peer", "paired", "target",
       "result", "RSS MB"},
      w);
  for (const MethodInfo& m : Methods) {
    const MethodResult& mr = r.methods.at(m.method);
    const std::string peerName = std::string(m.peer) == "cp" || std::string(m.peer) == "libdeflate-gunzip"
                                     ? std::string(m.peer)
                                     : std::string(m.peer) + " -d";
    const std::string target = "<= " + Fixed(m.target, 1);
    if (!mr.available) {
      Row({m.name, "n/a", "", "n/a", peerName, "", "", "", target, "n/a", ""}, w);
      continue;
    }
    const std::string rss = mr.peakKb > 0 ? Fixed(mr.peakKb / 1024.0, 1) : "-";
    const std::string packed = Grouped(mr.packedSize);
    const std::string ratio = Fixed(double(mr.packedSize) / double(r.size), 3);
    const std::string ours = mr.time ? Fixed(*mr.time, 3) : "failed";
    auto peer = r.peerTime.find(m.peer);
    if (peer == r.peerTime.end()) {
      Row({m.name, packed, ratio, ours, peerName, "-", "-", "-", target, "peer missing", rss}, w);
      continue;
    }
    if (!mr.time || !peer->second) {
      Row({m.name, packed, ratio, ours, peerName, peer->second ? Fixed(*peer->second, 3) : "failed",
           "-", "-", target, "failed", rss},
          w);
      continue;
    }
    const double q = *mr.time / *peer->second;
    Row({m.name, packed, ratio, ours, peerName, Fixed(*peer->second, 3), Fixed(q, 2),
         PairedMedian(mr.rounds, r.peerRounds.at(m.peer)), target,
         q <= m.target ? "ok" : "over target", rss},
        w);
  }
}

// ---------------------------------------------------------------------------
// Many small entries: 1000 stored files of 1 KiB, expanded over the same files
// already in the folder (so each one is replaced), against unzip -o of a
// stored zip of the same files, or, without unzip, cp of the files.

constexpr int SmallEntries = 1000;
constexpr size_t SmallEntrySize = 1024;
constexpr double SmallEntriesTarget = 0.6;
constexpr double PeakRssTargetMb = 2.0;

uint32_t Crc32(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

void PutLe(Bytes& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A zip archive of stored files (no compression, no extra fields).
Bytes StoredZip(const std::vector<std::pair<std::string, Bytes>>& files) {
  Bytes zip, central;
  for (const auto& [name, data] : files) {
    const uint32_t offset = static_cast<uint32_t>(zip.size());
    const uint32_t crc = Crc32(data.data(), data.size());
    const uint32_t size = static_cast<uint32_t>(data.size());
    PutLe(zip, 0x04034B50, 4);
    PutLe(zip, 10, 2);
    PutLe(zip, 0, 2);
    PutLe(zip, 0, 2);  // stored
    PutLe(zip, EntryTime, 2);
    PutLe(zip, EntryDate, 2);
    PutLe(zip, crc, 4);
    PutLe(zip, size, 4);
    PutLe(zip, size, 4);
    PutLe(zip, static_cast<uint32_t>(name.size()), 2);
    PutLe(zip, 0, 2);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), data.begin(), data.end());
    PutLe(central, 0x02014B50, 4);
    PutLe(central, 0x031E, 2);  // made by: Unix
    PutLe(central, 10, 2);
    PutLe(central, 0, 2);
    PutLe(central, 0, 2);
    PutLe(central, EntryTime, 2);
    PutLe(central, EntryDate, 2);
    PutLe(central, crc, 4);
    PutLe(central, size, 4);
    PutLe(central, size, 4);
    PutLe(central, static_cast<uint32_t>(name.size()), 2);
    PutLe(central, 0, 2);
    PutLe(central, 0, 2);
    PutLe(central, 0, 2);
    PutLe(central, 0, 2);
    PutLe(central, 0100644u << 16, 4);
    PutLe(central, offset, 4);
    central.insert(central.end(), name.begin(), name.end());
  }
  const uint32_t centralOffset = static_cast<uint32_t>(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  PutLe(zip, 0x06054B50, 4);
  PutLe(zip, 0, 2);
  PutLe(zip, 0, 2);
  PutLe(zip, static_cast<uint32_t>(files.size()), 2);
  PutLe(zip, static_cast<uint32_t>(files.size()), 2);
  PutLe(zip, static_cast<uint32_t>(central.size()), 4);
  PutLe(zip, centralOffset, 4);
  PutLe(zip, 0, 2);
  return zip;
}

struct SmallResult {
  std::optional<double> ours, peer;
  std::vector<double> oursRounds, peerRounds;
  long peakKb = 0;
  std::string peerName;
};

SmallResult BenchSmallEntries(const fs::path& corpus, const fs::path& work, const Bytes& stub,
                              int runs, bool haveUnzip) {
  SmallResult r;
  const Bytes text = ReadFile(corpus / "text.bin");
  std::vector<std::pair<std::string, Bytes>> files;
  sfx::builder::ArchiveWriter writer;
  for (int i = 0; i < SmallEntries; ++i) {
    char name[13];
    std::snprintf(name, sizeof name, "F%04d.TXT", i);
    const size_t at = (static_cast<size_t>(i) * SmallEntrySize) % (text.size() - SmallEntrySize);
    Bytes data(text.begin() + static_cast<std::ptrdiff_t>(at),
               text.begin() + static_cast<std::ptrdiff_t>(at + SmallEntrySize));
    writer.AddEntry(sfx::builder::MakeEntryFields(2, name, data, data.size(), EntryDate, EntryTime),
                    data);
    files.emplace_back(name, std::move(data));
  }
  writer.AddEndMarker();
  writer.AddExtEnd();
  std::cout << "\nsmall entries: " << SmallEntries << " stored files of " << SmallEntrySize
            << " bytes, expanded over the same files already there\n" << std::flush;
  Bytes image;
  std::string error;
  if (!sfx::builder::MakeSelfExtractor(stub, writer.Bytes(), "SMALL.SFX", image, error)) {
    Fail("MakeSelfExtractor: " + error);
    return r;
  }
  const fs::path sfxPath = work / "small.sfx";
  if (!sfx::builder::WriteFileWhole(sfxPath.string(), image, true, error)) {
    Fail("WriteFileWhole " + sfxPath.string() + ": " + error);
    return r;
  }
  // Every run folder starts with the files in place.
  auto filled = [&](const std::string& dirName) {
    const fs::path dir = FreshFolder(work, dirName);
    for (const auto& [name, data] : files) {
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    return dir;
  };
  const Bytes& last = files.back().second;
  const std::string lastName = files.back().first;
  Rounds rounds;
  const fs::path ours = filled("small-ours");
  rounds.Add(Job{"small entries ours", {{sfxPath.string(), "-w"}, ours}, ours / lastName, true},
             &last, &r.ours, &r.oursRounds, &r.peakKb);
  const fs::path peerDir = filled("small-peer");
  if (haveUnzip) {
    const fs::path zipPath = work / "small.zip";
    const Bytes zip = StoredZip(files);
    std::ofstream(zipPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    r.peerName = "unzip -o";
    rounds.Add(Job{"small entries unzip -o", {{"unzip", "-o", "-q", zipPath.string()}, peerDir},
                   peerDir / lastName, true},
               &last, &r.peer, &r.peerRounds);
  } else {
    // cp of the same files from a folder of their own over those in place.
    const fs::path from = filled("small-from");
    Child cp{{"cp", "-f"}, peerDir};
    for (const auto& f : files) cp.argv.push_back((from / f.first).string());
    cp.argv.push_back(peerDir.string());
    r.peerName = "cp";
    rounds.Add(Job{"small entries cp", cp, peerDir / lastName, true}, &last, &r.peer,
               &r.peerRounds);
  }
  rounds.Run(runs);
  for (const auto& [name, data] : files) {
    if (!FileEquals(ours / name, data)) {
      Fail("small entries: " + name + " does not hold its bytes after the runs");
      break;
    }
  }
  return r;
}

void PrintSmallEntries(const SmallResult& r) {
  std::cout << "\nMany small entries (" << SmallEntries << " x " << SmallEntrySize
            << " bytes, stored, over the files already there)\n";
  if (!r.ours || !r.peer) {
    std::cout << "  failed\n";
    return;
  }
  const double q = *r.ours / *r.peer;
  std::cout << "  ours " << Fixed(*r.ours, 3) << " s, " << r.peerName << " " << Fixed(*r.peer, 3)
            << " s: ours/peer " << Fixed(q, 2) << ", paired " << PairedMedian(r.oursRounds, r.peerRounds)
            << ", target <= " << Fixed(SmallEntriesTarget, 2) << ": "
            << (q <= SmallEntriesTarget ? "ok" : "over target")
            << (r.peerName == "cp" ? " (unzip is not installed: cp of the same files stands in)" : "")
            << "; RSS " << Fixed(r.peakKb / 1024.0, 1) << " MB\n";
}

void PrintPeakRss(const std::vector<FileResult>& results, const SmallResult& small) {
  long peak = small.peakKb;
  for (const FileResult& r : results) {
    for (const auto& [method, mr] : r.methods) peak = std::max(peak, mr.peakKb);
  }
  std::cout << "\nPeak RSS of any extraction: " << Fixed(peak / 1024.0, 1) << " MB, target <= "
            << Fixed(PeakRssTargetMb, 1) << " MB: "
            << (peak / 1024.0 <= PeakRssTargetMb ? "ok" : "over target") << "\n";
}

void PrintCompressionTable(const std::vector<FileResult>& results) {
  std::cout << "\nCompression (packed size, and packed/original)\n";
  std::vector<int> w = {-16};
  std::vector<std::string> head = {"method"};
  for (const FileResult& r : results) {
    head.push_back(r.file);
    head.push_back("ratio");
    w.push_back(12);
    w.push_back(6);
  }
  Row(head, w);
  auto line = [&](const std::string& name, auto sizeOf) {
    std::vector<std::string> cells = {name};
    for (const FileResult& r : results) {
      const std::optional<uint64_t> s = sizeOf(r);
      cells.push_back(s ? Grouped(*s) : "n/a");
      cells.push_back(s ? Fixed(double(*s) / double(r.size), 3) : "");
    }
    Row(cells, w);
  };
  line("original", [](const FileResult& r) { return std::optional<uint64_t>(r.size); });
  for (const MethodInfo& m : Methods) {
    line(m.name, [&](const FileResult& r) -> std::optional<uint64_t> {
      const MethodResult& mr = r.methods.at(m.method);
      if (!mr.available) return std::nullopt;
      return mr.packedSize;
    });
  }
  for (const auto& peerLabel : {std::pair<std::string, std::string>{"compress", "compress -b 13"},
                                 {"gzip", "gzip -9"}}) {
    const std::string& peer = peerLabel.first;
    line(peerLabel.second, [&](const FileResult& r) -> std::optional<uint64_t> {
      auto it = r.peerSize.find(peer);
      if (it == r.peerSize.end()) return std::nullopt;
      return it->second;
    });
  }
}

void PrintStub(const Bytes& stub) {
  std::cout << "\nStub: " << SFX_EXTRACTOR_PATH << "\n";
  try {
    const StubFacts f = InspectStub(stub);
    std::cout << "  size: " << Grouped(f.size) << " bytes"
              << (f.hasSymtab ? " (NOT stripped: has a symbol table)" : " (stripped)")
              << ", target <= " << Grouped(StubSizeTarget) << " stripped: "
              << (f.size <= StubSizeTarget && !f.hasSymtab ? "ok" : "over") << "\n";
    if (!f.interpreter.empty()) std::cout << "  interpreter: " << f.interpreter << "\n";
    if (!f.dynamic) {
      std::cout << "  no dynamic section (static): needs nothing: ok\n";
      return;
    }
    std::cout << "  NEEDED:";
    for (const std::string& n : f.needed) std::cout << " " << n;
    if (f.needed.empty()) std::cout << " (none)";
    const bool onlyLibc = std::all_of(f.needed.begin(), f.needed.end(),
                                      [](const std::string& n) { return n == "libc.so.6"; });
    std::cout << "\n  needs nothing but libc.so.6: " << (onlyLibc ? "ok" : "not ok") << "\n";
  } catch (const std::exception& e) {
    Fail(e.what());
  }
}


// ---------------------------------------------------------------------------
// The benchmark's own inputs, for a machine without the shared corpus: the
// same bytes everywhere (a fixed generator, no system files), shaped like the
// shared ones: English-like text, and code-like binary with small numbers,
// repeated instruction patterns, padding and string tables.

constexpr size_t OwnInputSize = 22000000;

struct Generator {
  uint64_t state;
  uint64_t Next() {  // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // Small values far more often than large ones.
  unsigned Skewed(unsigned n) {
    const uint64_t r = Next();
    return static_cast<unsigned>((r % n) * ((r >> 32) % n) / n);
  }
};

Bytes OwnText() {
  static const char* const words[] = {
      "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "with", "be", "on",
      "not", "this", "by", "are", "or", "file", "from", "at", "which", "an", "if", "can", "all",
      "option", "when", "one", "will", "there", "program", "each", "has", "more", "default",
      "value", "name", "used", "line", "output", "input", "set", "other", "command", "system",
      "directory", "string", "number", "may", "must", "only", "user", "first", "also", "error",
      "list", "text", "see", "following", "data", "new", "use", "format", "mode", "given",
      "these", "return", "any", "function", "time", "character", "variable", "without",
      "specified", "field", "library", "license", "software", "copyright", "version", "free",
      "under", "terms", "whether", "source", "manual", "page", "section", "description",
      "example", "characters", "environment", "standard", "options", "files", "should",
      "returns", "argument", "buffer", "memory", "pointer", "process", "signal", "table",
  };
  constexpr unsigned count = sizeof words / sizeof words[0];
  Generator g{0x5EED0001};
  Bytes out;
  out.reserve(OwnInputSize + 64);
  size_t column = 0;
  bool sentenceStart = true;
  while (out.size() < OwnInputSize) {
    std::string w = words[g.Skewed(count)];
    if (sentenceStart) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    sentenceStart = false;
    if (g.Next() % 17 == 0) w = "-" + w;
    if (g.Next() % 29 == 0) w += std::to_string(g.Skewed(2000));
    const uint64_t r = g.Next() % 100;
    if (r < 6) {
      w += ".";
      sentenceStart = true;
    } else if (r < 11) {
      w += ",";
    }
    if (column + w.size() > 72) {
      out.push_back('\n');
      column = 0;
      if (g.Next() % 9 == 0) out.push_back('\n');
    } else if (column != 0) {
      out.push_back(' ');
      ++column;
    }
    out.insert(out.end(), w.begin(), w.end());
    column += w.size();
  }
  out.resize(OwnInputSize);
  return out;
}

Bytes OwnBinary() {
  Generator g{0x5EED0002};
  // Instruction-like patterns: an opcode of 1 to 3 bytes, then 0, 1 or 4
  // bytes of operand.
  struct Pattern {
    uint8_t op[3];
    uint8_t opLength, operand;
  };
  std::vector<Pattern> patterns;
  for (int i = 0; i < 48; ++i) {
    Pattern p{};
    p.opLength = static_cast<uint8_t>(1 + g.Next() % 3);
    for (auto& b : p.op) b = static_cast<uint8_t>(g.Next());
    p.operand = static_cast<uint8_t>(std::array<int, 4>{0, 1, 4, 4}[g.Next() % 4]);
    patterns.push_back(p);
  }
  Bytes out;
  out.reserve(OwnInputSize + 4096);
  while (out.size() < OwnInputSize) {
    const uint64_t kind = g.Next() % 100;
    if (kind < 86) {  // a run of code
      for (unsigned n = 16 + g.Skewed(400); n-- != 0;) {
        const Pattern& p = patterns[g.Skewed(static_cast<unsigned>(patterns.size()))];
        out.insert(out.end(), p.op, p.op + p.opLength);
        const uint32_t v = g.Skewed(4096) - (g.Next() % 4 == 0 ? 2048u : 0u);
        for (unsigned k = 0; k < p.operand; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
      }
    } else if (kind < 93) {  // padding
      out.insert(out.end(), 1 + g.Skewed(64), g.Next() % 2 ? 0x00 : 0xCC);
    } else {  // a string table
      for (unsigned n = 1 + g.Skewed(40); n-- != 0;) {
        for (unsigned k = 2 + g.Skewed(24); k-- != 0;) out.push_back(static_cast<uint8_t>('a' + g.Skewed(26)));
        out.push_back(0);
      }
    }
  }
  out.resize(OwnInputSize);
  return out;
}

// Writes text.bin and bin.bin into dir where they are missing.
void MakeOwnInputs(const fs::path& dir) {
  fs::create_directories(dir);
  const std::pair<const char*, Bytes (*)()> inputs[] = {{"text.bin", OwnText}, {"bin.bin", OwnBinary}};
  for (const auto& [name, make] : inputs) {
    const fs::path path = dir / name;
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) != 0) continue;
    const Bytes data = make();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::cout << "made " << path.string() << " (" << Grouped(data.size()) << " bytes)\n";
  }
}

int Usage() {
  std::cerr << "usage: sfxbench CORPUS_DIR [--runs N] [--methods 2,3,...] [--own-inputs]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpusArg;
  // Where a process's speed falls into one of two modes, the best of 21 runs
  // catches each job's faster mode more surely than the best of 11 did.
  int runs = 21;
  bool ownInputs = false;  // make text.bin and bin.bin where they are missing
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      char* end = nullptr;
      const long n = std::strtol(argv[++i], &end, 10);
      if (*end != 0 || n < 1 || n > 1000) return Usage();
      runs = static_cast<int>(n);
    } else if (a == "--own-inputs") {
      ownInputs = true;
    } else if (a == "--methods" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) OnlyMethods.insert(std::atoi(item.c_str()));
    } else if (!a.empty() && a[0] != '-' && corpusArg.empty()) {
      corpusArg = a;
    } else {
      return Usage();
    }
  }
  if (corpusArg.empty()) return Usage();

  fs::path work;
  try {
    const fs::path corpus = fs::absolute(corpusArg);
    if (ownInputs) MakeOwnInputs(corpus);
    const Bytes stub = ReadFile(SFX_EXTRACTOR_PATH);

    // The self-extracting files and the run folders live on the corpus's
    // filesystem, in a folder of their own that is removed at the end.
    std::string tmpl = (corpus / ".sfxbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder in " + corpus.string());
    work = tmpl;

    std::cout << "sfxbench: corpus " << corpus.string() << ", best of " << runs
              << " runs after one warm-up, wall time in seconds\n";
    const bool haveCompress = OnPath("compress");
    const bool haveGzip = OnPath("gzip");
    if (!OnPath("cp")) Fail("cp is not installed");
    if (!haveCompress) std::cout << "compress is not installed: its peer is skipped\n";
    if (!haveGzip) std::cout << "gzip is not installed: its peer is skipped\n";
    const bool haveLibdeflate = haveGzip && OnPath("libdeflate-gunzip");
    const bool haveUnzip = OnPath("unzip");
    if (!haveUnzip) std::cout << "unzip is not installed: cp stands in for the small entries\n";
    if (!haveLibdeflate) std::cout << "libdeflate-gunzip is not installed: method 11 has no peer\n";

    std::vector<FileResult> results;
    results.push_back(BenchFile(corpus, work, "text.bin", "TEXT.BIN", stub, runs, haveCompress, haveGzip, haveLibdeflate));
    results.push_back(BenchFile(corpus, work, "bin.bin", "BIN.BIN", stub, runs, haveCompress, haveGzip, haveLibdeflate));

    SmallResult small;
    if (OnlyMethods.empty() || OnlyMethods.count(2) != 0) {
      small = BenchSmallEntries(corpus, work, stub, runs, haveUnzip);
    }

    for (const FileResult& r : results) PrintSpeedTable(r);
    if (small.ours) PrintSmallEntries(small);
    PrintPeakRss(results, small);
    PrintCompressionTable(results);
    PrintStub(stub);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (!work.empty()) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  std::cout << (anyFailure ? "\nsfxbench: something failed (see FAILED lines)\n" : "") << std::flush;
  return anyFailure ? 1 : 0;
}
