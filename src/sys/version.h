// The version of the programs of this system, printed by --version.
#pragma once

namespace sfx::sys {

inline constexpr char Version[] = "1.1.0";

}  // namespace sfx::sys
