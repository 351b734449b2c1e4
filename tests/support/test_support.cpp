/*
 * Gives in-process tests their scratch folders, whole-file access, expected console text and a run
 * of the extractor on a scripted platform. SetArchive must come before Run, because it writes the
 * archive file and creates the RunState that Run drives. Console output then collects in the
 * platform, where tests compare it with strings built through Screen.
 */
#include "support/test_support.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/process_archive.h"
#include "sys/console.h"
#include "sys/cp437.h"

namespace sfx::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/sfxtest.XXXXXX";
  // Throwing here means the destructor never runs with an empty path.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // FTW_DEPTH visits contents before their folder, so each folder is empty when removed; FTW_PHYS
  // keeps the walk from following links.
  nftw(
      path_.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        chmod(p, 0700);
        return std::remove(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A missing file gives an empty vector, whereas WriteFile throws on failure.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat also counts a dangling symbolic link as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string Screen(const std::string& cp437) {
  std::string out;
  for (unsigned char c : cp437) {
    uint8_t buf[4];
    const size_t n = sys::Cp437ToUtf8Console(c, buf);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

// Each 0xB0 becomes three UTF-8 bytes, so this is 30 + 10 = 40 bytes.
std::string BarStart() { return Screen(std::string(10, '\xB0') + std::string(10, '\x08')); }
std::string Cells(int n) { return Screen(std::string(static_cast<size_t>(n), '\xDB')); }
std::string Backs(int n) { return std::string(static_cast<size_t>(n), '\x08'); }

std::string ExpandedLine(const std::string& name) {
  return Screen("Expanding " + name + " ") + BarStart() + Cells(10) + Backs(10) +
         "Finished. \n";
}

InProcessRun::InProcessRun(uint16_t arenaParagraphs) : arena(arenaParagraphs) {}

void InProcessRun::SetArchive(const std::vector<uint8_t>& archive, uint32_t fillerBytes) {
  std::vector<uint8_t> file(fillerBytes, 0x4D);
  file.insert(file.end(), archive.begin(), archive.end());
  sfxPath = dir / "TEST.SFX";
  WriteFile(sfxPath, file);
  outDir = dir / "out";
  mkdir(outDir.c_str(), 0755);
  // With 64 filler bytes, the archive starts at offset 64.
  ArchiveLocation where;
  where.archiveOffset = fillerBytes;
  std::strcpy(where.fallbackName, "TEST.SFX");
  run = std::make_unique<RunState>(platform, arena, where);
  platform.ownPath = sfxPath;
}

uint8_t InProcessRun::Run() { return RunWithFolder(outDir); }

uint8_t InProcessRun::RunWithFolder(const std::string& folder) {
  // The member keeps the characters alive for the pointer stored in outputFolder.
  folder_ = folder;
  run->outputFolder = folder_.c_str();
  app::ProcessArchive(*run);
  // Buffered text must reach the platform before a test reads console().
  run->console.Flush(true);
  return run->exitStatus;
}

}  // namespace sfx::testing
