// The choice of method for each file of an archive, and the packing itself,
// spread over threads: every method of every file is one task. The result
// is the same whatever number of threads ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sfx::builder {

struct Packed {
  uint8_t method = 2;
  std::vector<uint8_t> bytes;
};

struct PackOptions {
  int forcedMethod = -1;  // -1: the smallest available; else this method only
  bool best = false;      // method 11 with its slower, tighter parse
  unsigned threads = 0;   // 0: one per processor
  // Progress (file, method, percent) on standard error, for packings that
  // take more than a second. The caller sets it only for a terminal.
  bool showProgress = false;
};

struct PackInput {
  std::string name;                          // shown in the progress line
  const std::vector<uint8_t>* data = nullptr;
};

// Packs every input: with the smallest of the methods available (stored when
// nothing is smaller; on a tie the lower method number), or with the forced
// method. Every packing taken has been expanded by the extractor's own
// decoder and given the data back. ok[i] is 0 when the forced method cannot
// pack input i (or an unknown method is forced).
void PackFiles(const std::vector<PackInput>& inputs, const PackOptions& options,
               std::vector<Packed>& out, std::vector<uint8_t>& ok);

// One file: PackFiles for it alone, on one thread. Returns false if
// forcedMethod cannot pack the data.
bool PackSmallest(const std::vector<uint8_t>& data, int forcedMethod, Packed& out);

}  // namespace sfx::builder
