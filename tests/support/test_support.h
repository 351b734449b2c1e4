// Shared helpers for the in-process tests: temporary folders, whole files,
// console text in code page 437, and a whole run of the extractor over a
// scripted platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/run_state.h"
#include "support/scripted_platform.h"
#include "sys/arena.h"

namespace sfx::testing {

// A fresh folder under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> Bytes(const std::string& s);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
bool Exists(const std::string& path);

// What the console shows for code page 437 text.
std::string Screen(const std::string& cp437);
// The progress bar: ten empty cells and ten backspaces (BarStart), filled
// cells, and the backspaces that move the cursor back over them.
std::string BarStart();
std::string Cells(int n);
std::string Backs(int n);
// The whole line of an entry that expanded well: "Expanding NAME " and a bar
// that fills in one step, then "Finished. ".
std::string ExpandedLine(const std::string& name);

// One in-process run of the extractor over an archive placed in a file at
// archiveOffset (behind filler bytes standing in for the program).
struct InProcessRun {
  explicit InProcessRun(uint16_t arenaParagraphs = sys::Arena::DefaultParagraphs);

  TempDir dir;
  ScriptedPlatform platform;
  sys::Arena arena;
  std::unique_ptr<RunState> run;
  std::string sfxPath;  // the self-extracting file
  std::string outDir;   // host path of the output folder

  // Writes filler + archive as the own file, makes the output folder, and
  // points the run's own path at the file.
  void SetArchive(const std::vector<uint8_t>& archive, uint32_t fillerBytes = 64);
  // Runs into the output folder (or the given one, as typed).
  uint8_t Run();
  uint8_t RunWithFolder(const std::string& folder);
  const std::string& console() const { return platform.console(); }

 private:
  std::string folder_;
};

}  // namespace sfx::testing
