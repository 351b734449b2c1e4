#include "extract/progress.h"

namespace sfx::extract {

void BeginProgress(sys::Services& s) {
  if (s.showBar) {
    for (uint16_t i = 0; i < ProgressCells; ++i) s.console.PutChar(EmptyCell);
    for (uint16_t i = 0; i < ProgressCells; ++i) s.console.PutChar(Backspace);
  }
  // Into a pipe or a file too, each entry's line goes out as it begins: a
  // signal that ends the program then loses no line of the entries before.
  s.console.Flush();
}

void UpdateProgress(sys::Services& s, uint32_t done, uint32_t total, uint16_t cells,
                    uint16_t& cellsDrawn) {
  if (!s.showBar) return;
  while (done > 0xFFFF || total > 0xFFFF) {
    done >>= 1;
    total >>= 1;
  }
  uint32_t n = cells;
  if (total != 0) {
    n = done * cells / total;
    if (n > cells) n = cells;
  }
  if (n > cellsDrawn) {
    for (uint32_t i = cellsDrawn; i < n; ++i) s.console.PutChar(FilledCell);
    cellsDrawn = static_cast<uint16_t>(n);
    s.console.Flush();
  }
}

void EndProgress(sys::Services& s, uint16_t cellsDrawn) {
  if (!s.showBar) return;
  for (uint16_t i = 0; i < cellsDrawn; ++i) s.console.PutChar(Backspace);
}

}  // namespace sfx::extract
