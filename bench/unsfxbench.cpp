// unsfxbench: how fast unsfx extracts and tests self-extracting files of each
// method, beside the stub extracting the same file, timed the same way in the
// same run.
//
//   unsfxbench CORPUS_DIR [--runs N] [--methods 2,3,...]
//
// For every input of the corpus (text.bin and bin.bin, made by make-corpus)
// and every method: one self-extracting file; then, round by round so that
// all three meet the same load of a shared machine, the stub extracting it,
// `unsfx -q -o` extracting it and `unsfx -t -q` testing it, each a child
// process into a fresh folder. Every time is the best wall time of N runs
// (default 11) after a warm-up run whose result is checked; every other
// round runs them in the reverse order, and each run starts after a sync, so
// that no run pays for the writing behind the one before it. The ratios
// printed are unsfx / stub (the target is at most 1.00) and test / unsfx
// extraction (below 1.00), each of the best times and, in the "paired"
// columns, the median over the rounds of the ratio within one round. The exit status is 0 unless
// something failed to run or gave wrong bytes; times are printed, never judged.
//
// A tool, not part of the system: it uses exceptions and iostreams freely.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder/archive_writer.h"

#ifndef SFX_EXTRACTOR_PATH
#error "SFX_EXTRACTOR_PATH must name the built stub"
#endif
#ifndef SFX_UNSFX_PATH
#error "SFX_UNSFX_PATH must name the built unsfx"
#endif

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

bool anyFailure = false;

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int RunChild(const std::vector<std::string>& argv, const fs::path& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Job {
  std::string label;
  std::vector<std::string> argv;
  fs::path cwd;
  fs::path result;  // removed before each run and checked after the warm-up; empty for -t
  double best = 1e300;
  double last = 0;  // the latest run's time
};

// The median of the per-round ratios a / b: within one round both jobs meet
// much the same load, so it moves less than the ratio of the best times
// where the machine's speed changes from one process to the next.
double PairedMedian(std::vector<double> ratios) {
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  return n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// Runs the job once; false (with a FAILED line) when it failed or gave wrong bytes.
bool RunJob(Job& job, const Bytes& expected, bool check) {
  std::error_code ec;
  if (!job.result.empty()) fs::remove(job.result, ec);
  // What the job before wrote (22 MB for the larger entries) is put on the
  // disk first, so that no run pays for another's writing behind it.
  sync();
  const auto start = std::chrono::steady_clock::now();
  const int status = RunChild(job.argv, job.cwd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::cout << "FAILED: " << job.label << ": exit status " << status << "\n";
    anyFailure = true;
    return false;
  }
  if (check && !job.result.empty() && ReadFile(job.result) != expected) {
    std::cout << "FAILED: " << job.label << ": wrong bytes\n";
    anyFailure = true;
    return false;
  }
  if (!check) {
    job.best = std::min(job.best, seconds);
    job.last = seconds;
  }
  return true;
}

std::string Fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) {
      std::cerr << "usage: unsfxbench CORPUS_DIR [--runs N] [--methods 2,3,...]\n";
      return 2;
    }
    const fs::path corpus = argv[1];
    int runs = 11;
    std::set<int> methods = {2, 3, 8, 9, 10, 11};
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--runs" && i + 1 < argc) {
        runs = std::max(1, std::stoi(argv[++i]));
      } else if (a == "--methods" && i + 1 < argc) {
        methods.clear();
        std::stringstream list(argv[++i]);
        std::string m;
        while (std::getline(list, m, ',')) methods.insert(std::stoi(m));
      } else {
        std::cerr << "unsfxbench: unknown argument " << a << "\n";
        return 2;
      }
    }
    const Bytes stub = ReadFile(SFX_EXTRACTOR_PATH);
    char pattern[] = "/tmp/unsfxbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path work = pattern;

    std::cout << "unsfx against the stub, best of " << runs << " runs (seconds)\n\n";
    std::cout << std::left << std::setw(10) << "input" << std::setw(8) << "method" << std::right
              << std::setw(10) << "stub" << std::setw(10) << "unsfx" << std::setw(10) << "unsfx -t"
              << std::setw(14) << "unsfx/stub" << std::setw(14) << "test/unsfx"
              << "\n"
              << std::flush;
    for (const std::string file : {"text.bin", "bin.bin"}) {
      const Bytes data = ReadFile(corpus / file);
      const std::string entry = file == "text.bin" ? "TEXT.BIN" : "BIN.BIN";
      for (int method : methods) {
        sfx::builder::ArchiveWriter writer;
        if (writer.AddFile(entry, data, method) != method) {
          std::cout << std::left << std::setw(10) << file << std::setw(8) << method
                    << "n/a (the builder cannot pack it)\n";
          continue;
        }
        writer.AddEndMarker();
        writer.AddExtEnd();
        Bytes image;
        std::string error;
        const fs::path sfxPath = work / (file + ".m" + std::to_string(method) + ".sfx");
        if (!sfx::builder::MakeSelfExtractor(stub, writer.Bytes(), "BENCH.SFX", image, error) ||
            !sfx::builder::WriteFileWhole(sfxPath.string(), image, true, error)) {
          std::cout << "FAILED: " << error << "\n";
          anyFailure = true;
          continue;
        }
        const fs::path stubDir = work / "stub", unsfxDir = work / "unsfx";
        fs::create_directories(stubDir);
        fs::create_directories(unsfxDir);
        std::vector<Job> jobs = {
            {"stub " + file, {sfxPath.string()}, stubDir, stubDir / entry},
            {"unsfx " + file,
             {SFX_UNSFX_PATH, "-q", "-o", sfxPath.string()},
             unsfxDir,
             unsfxDir / entry},
            {"unsfx -t " + file, {SFX_UNSFX_PATH, "-t", "-q", sfxPath.string()}, work, {}},
        };
        bool ok = true;
        for (Job& j : jobs) ok = RunJob(j, data, true) && ok;
        if (!ok) continue;
        std::vector<double> perRound, testPerRound;
        for (int round = 0; round < runs; ++round) {
          // Every other round in the reverse order, so that neither program
          // always runs right after the other.
          if (round % 2 == 0) {
            for (Job& j : jobs) RunJob(j, data, false);
          } else {
            for (auto j = jobs.rbegin(); j != jobs.rend(); ++j) RunJob(*j, data, false);
          }
          perRound.push_back(jobs[1].last / jobs[0].last);
          testPerRound.push_back(jobs[2].last / jobs[1].last);
        }
        std::cout << std::left << std::setw(10) << file << std::setw(8) << method << std::right
                  << std::setw(10) << Fixed(jobs[0].best, 3) << std::setw(10)
                  << Fixed(jobs[1].best, 3) << std::setw(10) << Fixed(jobs[2].best, 3)
                  << std::setw(14) << Fixed(jobs[1].best / jobs[0].best, 2) << std::setw(14)
                  << Fixed(jobs[2].best / jobs[1].best, 2) << std::setw(12)
                  << Fixed(PairedMedian(perRound), 2) << std::setw(12)
                  << Fixed(PairedMedian(testPerRound), 2) << "\n"
                  << std::flush;
        fs::remove(sfxPath);
      }
    }
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::cerr << "unsfxbench: " << e.what() << "\n";
    return 1;
  }
  return anyFailure ? 1 : 0;
}
