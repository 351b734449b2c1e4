// Packing the files of an archive on all processors.
//
// Every method of every file is one task; a pool of threads takes the tasks
// in order (file by file, the slow methods of a file first). What a task
// finds is offered to its file, which keeps the smallest verified packing so
// far (on equal sizes the lower method number) and drops the rest at once, so
// the choice is the same as trying the methods one after another, however
// many threads ran and in whatever order they finished.
//
// A method is given up early only when it can no longer win: its packed
// bytes so far already exceed a packing of the same file that another method
// finished and that the decoder has checked (stored data counts as such from
// the start). Such a method would end larger, so dropping it changes nothing
// but the time and the memory it would have taken.
//
// Stored data, run-length coding and the two LZW methods are counted rather
// than made while the methods are weighed; the winner among them is made (and
// checked) at the end.
//
// One rule goes by a sample rather than a proof: method 10 gives up when,
// after at least RivalMinInput bytes, its packed bytes exceed method 11's on
// the same prefix by more than RivalMargin. Method 10 is the slowest packer
// by far and method 11 the usual winner. On the benchmark files method 10
// ends 38 (text) and 16 (machine code) per cent larger than method 11, and at
// every mark where the rule looks (each MiB from the one where method 11's
// profile becomes known: 4 MiB on the text, 8 MiB on the machine code) it is
// 21 to 31 and 17 to 18 per cent behind, well past the margin: the rule keeps
// the choice there while it saves most of method 10's time. A file whose
// method 10 packing would win after being that far behind for 4 MiB would
// get method 11 instead; its size would still be method 11's, never more.
#include "builder/pack_choice.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "builder/pack.h"
#include "builder/verify.h"

namespace sfx::builder {

namespace {

// The order of one file's tasks: the slowest methods first.
constexpr uint8_t TaskMethods[] = {10, 11, 8, 9, 3, 2};

constexpr size_t RivalMinInput = 4 * PackProfile::Step;
constexpr double RivalMargin = 1.10;

bool KnownMethod(int m) {
  return m == 2 || m == 3 || m == 8 || m == 9 || m == 10 || m == 11;
}

struct Candidate {
  uint8_t method;
  size_t size;
};

struct FileState {
  const std::vector<uint8_t>* data = nullptr;
  // The size of the smallest checked packing so far; a method whose output
  // grows beyond it gives up.
  std::atomic<size_t> bound{SIZE_MAX};
  // Method 11's profile, once its packing is checked: method 10 measures
  // itself against it.
  std::atomic<const PackProfile*> rival{nullptr};
  PackProfile huffmanProfile;
  std::mutex mutex;  // guards the fields below
  std::vector<Candidate> candidates;  // every packing that came through
  uint8_t keptMethod = 0;             // 0: none kept
  size_t keptSize = 0;
  std::vector<uint8_t> kept;          // the smallest checked packing so far
};

struct Task {
  size_t file = 0;
  uint8_t method = 0;
  std::atomic<size_t> done{0};  // input bytes handled, for the progress line
  std::atomic<int> phase{0};    // 0 waiting, 1 running, 2 finished
};

bool PackMethod(uint8_t method, const std::vector<uint8_t>& data, std::vector<uint8_t>& out,
                const PackControl* control, bool best) {
  switch (method) {
    case 2:
      out.assign(data.begin(), data.end());
      return true;
    case 3:
      return PackRunLength(data.data(), data.size(), out);
    case 8:
      return PackLzwRunLength(data.data(), data.size(), out, 13, control);
    case 9:
      return PackLzw13(data.data(), data.size(), out, control);
    case 10:
      return PackAdaptiveLzw(data.data(), data.size(), out, control);
    case 11:
      return PackHuffmanLz(data.data(), data.size(), out, control, best);
    default:
      return false;
  }
}

bool Before(uint8_t methodA, size_t sizeA, uint8_t methodB, size_t sizeB) {
  return sizeA < sizeB || (sizeA == sizeB && methodA < methodB);
}

// Records a packing of the file: its size always, its bytes (already checked
// by the decoder) when given and smaller than those kept.
void Offer(FileState& f, uint8_t method, size_t size, std::vector<uint8_t>* bytes) {
  std::lock_guard<std::mutex> lock(f.mutex);
  f.candidates.push_back({method, size});
  if (bytes == nullptr) return;
  if (f.keptMethod != 0 && !Before(method, size, f.keptMethod, f.keptSize)) return;
  f.keptMethod = method;
  f.keptSize = size;
  f.kept.swap(*bytes);
  std::vector<uint8_t>().swap(*bytes);
  if (size < f.bound.load(std::memory_order_relaxed)) {
    f.bound.store(size, std::memory_order_relaxed);
  }
}

void RunTask(Task& t, FileState& f, const PackOptions& options) {
  const std::vector<uint8_t>& data = *f.data;
  const bool forced = options.forcedMethod >= 0;
  PackControl control;
  control.done = &t.done;
  control.threads = options.threads;
  if (!forced) {
    // Stored data, run-length coding and the two LZW methods are only
    // counted while the methods are weighed: they are quick to make again
    // should one of them win, and their bytes would only take memory.
    switch (t.method) {
      case 2:
        Offer(f, 2, data.size(), nullptr);
        // Stored data needs no check, so its size bounds every method.
        if (data.size() < f.bound.load()) f.bound.store(data.size());
        return;
      case 3:
        Offer(f, 3, RunLengthSize(data.data(), data.size()), nullptr);
        return;
      case 8:
      case 9: {
        control.limit = &f.bound;
        const size_t size = LzwPackedSize(data.data(), data.size(), t.method == 8, &control);
        if (size != SIZE_MAX) Offer(f, t.method, size, nullptr);
        return;
      }
      case 10:
        control.limit = &f.bound;
        control.rival = &f.rival;
        break;
      case 11:
        control.limit = &f.bound;
        control.profile = &f.huffmanProfile;
        break;
      default:
        return;
    }
  }
  std::vector<uint8_t> out;
  if (!PackMethod(t.method, data, out, &control, options.best)) return;
  // Only what the extractor's own decoder gives back is ever kept.
  if (!PackedExpandsTo(t.method, out, data)) return;
  if (control.profile != nullptr) f.rival.store(control.profile, std::memory_order_release);
  Offer(f, t.method, out.size(), &out);
}

// The winner: the smallest candidate (on equal sizes the lower method) whose
// bytes the decoder gives the data back from; those only counted are made
// now. False when none is left (a forced method that failed).
bool Choose(FileState& f, bool best, Packed& out) {
  const std::vector<uint8_t>& data = *f.data;
  std::sort(f.candidates.begin(), f.candidates.end(), [](const Candidate& a, const Candidate& b) {
    return Before(a.method, a.size, b.method, b.size);
  });
  for (const Candidate& c : f.candidates) {
    if (c.method == f.keptMethod && c.size == f.keptSize) {
      out.method = c.method;
      out.bytes.swap(f.kept);
      return true;
    }
    // Not reached for a kept packing's losers unless an encoder is at
    // fault: each is made and checked before it is taken.
    std::vector<uint8_t> bytes;
    if (PackMethod(c.method, data, bytes, nullptr, best) && bytes.size() == c.size &&
        PackedExpandsTo(c.method, bytes, data)) {
      out.method = c.method;
      out.bytes.swap(bytes);
      return true;
    }
  }
  return false;
}

// The progress line: the first file not yet done and its running methods.
class ProgressLine {
 public:
  void Draw(const std::vector<PackInput>& inputs, const std::vector<Task>& tasks) {
    std::string line;
    size_t file = SIZE_MAX;
    for (const Task& t : tasks) {
      const int phase = t.phase.load(std::memory_order_relaxed);
      if (phase == 2) continue;
      if (file == SIZE_MAX) file = t.file;
      if (t.file != file) break;
      if (phase != 1) continue;
      const size_t size = inputs[file].data->size();
      const size_t done = std::min(t.done.load(std::memory_order_relaxed), size);
      const unsigned percent = size == 0 ? 100 : static_cast<unsigned>(done * 100 / size);
      line += (line.empty() ? "" : ", ") + std::string("method ") + std::to_string(t.method) +
              " " + std::to_string(percent) + "%";
    }
    if (file == SIZE_MAX) return;
    line = "packing " + inputs[file].name + ": " + line;
    Show(line);
  }

  void Clear() {
    if (width_ != 0) Show("");
  }

 private:
  void Show(const std::string& line) {
    std::string text = "\r" + line;
    if (line.size() < width_) text += std::string(width_ - line.size(), ' ') + "\r" + line;
    width_ = line.size();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  }

  size_t width_ = 0;
};

}  // namespace

bool PackControl::Behind(size_t input, size_t packed) const {
  if (rival == nullptr || input < RivalMinInput) return false;
  const PackProfile* p = rival->load(std::memory_order_acquire);
  if (p == nullptr) return false;
  const size_t k = input / PackProfile::Step;
  if (k == 0 || k > p->packedAt.size()) return false;
  // The rival's size at `input`, between its two neighbouring marks.
  double at = static_cast<double>(p->packedAt[k - 1]);
  if (k < p->packedAt.size()) {
    const double part = static_cast<double>(input % PackProfile::Step) / PackProfile::Step;
    at += part * static_cast<double>(p->packedAt[k] - p->packedAt[k - 1]);
  }
  return static_cast<double>(packed) > at * RivalMargin;
}

void PackFiles(const std::vector<PackInput>& inputs, const PackOptions& options,
               std::vector<Packed>& out, std::vector<uint8_t>& ok) {
  out.assign(inputs.size(), Packed{});
  ok.assign(inputs.size(), 0);
  const bool forced = options.forcedMethod >= 0;
  if (forced && !KnownMethod(options.forcedMethod)) return;

  std::vector<FileState> files(inputs.size());
  size_t taskCount = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    files[i].data = inputs[i].data;
    taskCount += forced ? 1 : sizeof TaskMethods;
  }
  std::vector<Task> tasks(taskCount);
  size_t k = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (const uint8_t m : TaskMethods) {
      if (forced && m != options.forcedMethod) continue;
      tasks[k].file = i;
      tasks[k].method = m;
      ++k;
    }
  }

  std::atomic<size_t> next{0};
  std::mutex finishedMutex;
  std::condition_variable finishedSignal;
  size_t finished = 0;
  auto work = [&] {
    for (;;) {
      const size_t t = next.fetch_add(1);
      if (t >= tasks.size()) return;
      tasks[t].phase.store(1, std::memory_order_relaxed);
      RunTask(tasks[t], files[tasks[t].file], options);
      tasks[t].phase.store(2, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(finishedMutex);
        ++finished;
      }
      finishedSignal.notify_all();
    }
  };

  unsigned threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, tasks.size()));
  if (threads <= 1 && !options.showProgress) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(threads, 1u); ++t) pool.emplace_back(work);
    const auto start = std::chrono::steady_clock::now();
    ProgressLine progress;
    {
      std::unique_lock<std::mutex> lock(finishedMutex);
      while (finished < tasks.size()) {
        finishedSignal.wait_for(lock, std::chrono::milliseconds(200));
        if (options.showProgress && finished < tasks.size() &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) {
          progress.Draw(inputs, tasks);
        }
      }
    }
    for (std::thread& t : pool) t.join();
    progress.Clear();
  }

  for (size_t i = 0; i < inputs.size(); ++i) {
    ok[i] = Choose(files[i], options.best, out[i]) ? 1 : 0;
  }
}

bool PackSmallest(const std::vector<uint8_t>& data, int forcedMethod, Packed& out) {
  PackOptions options;
  options.forcedMethod = forcedMethod;
  options.threads = 1;
  std::vector<Packed> packed;
  std::vector<uint8_t> ok;
  PackFiles({PackInput{"", &data}}, options, packed, ok);
  if (!ok[0]) return false;
  out = std::move(packed[0]);
  return true;
}

}  // namespace sfx::builder
