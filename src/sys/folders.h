// The output folder named on the command line, made ready before a run.
#pragma once

namespace sfx::sys {

// 0 when path is a folder (made, with its parents, when create is set and it
// does not exist); otherwise the errno that stands in the way: ENOTDIR when
// it, or one of its parents, exists and is not a folder.
int PrepareFolder(const char* path, bool create);

}  // namespace sfx::sys
