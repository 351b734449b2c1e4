// The ten-cell progress bar, drawn in place with backspaces: the empty cells
// first, the cursor moved back onto the first one, each filled cell written
// over an empty one, and at the end the cursor moved back onto the first cell
// so the closing message covers the bar. Nothing of it is drawn unless the
// Services ask for the bar (the console is a terminal, and not quiet).
#pragma once

#include <cstdint>

#include "sys/messages.h"

namespace sfx::extract {

inline constexpr uint16_t ProgressCells = 10;
inline constexpr uint8_t EmptyCell = 0xB0;
inline constexpr uint8_t FilledCell = 0xDB;
inline constexpr uint8_t Backspace = 0x08;

// Ten empty cells, then ten backspaces.
void BeginProgress(sys::Services& s);

// Draws the cells newly filled by done out of total (both scaled into 16 bits
// together); never more than cells, never erases a cell.
void UpdateProgress(sys::Services& s, uint32_t done, uint32_t total, uint16_t cells,
                    uint16_t& cellsDrawn);

// One backspace per filled cell.
void EndProgress(sys::Services& s, uint16_t cellsDrawn);

}  // namespace sfx::extract
