// Which stored names may become files.
#pragma once

namespace sfx::extract {

// Names that would leave the output directory or that no DOS disk can hold
// are never created: a name holding '/', '\' or ':', "." or "..", the empty
// name, or one holding a control character (0x01 to 0x1F, 0x7F).
bool IsSafeEntryName(const char* name);

}  // namespace sfx::extract
