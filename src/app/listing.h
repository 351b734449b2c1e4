// Listing and testing: a line per entry instead of its extraction, and the
// closing lines of both.
#pragma once

#include "app/run_state.h"

namespace sfx::app {

// One line for the current header: the expanded and the packed size, the
// packed size as a share of the expanded one, the method number and a short
// name, the stored date (YYYY-MM-DD) and time (HH:MM:SS), the CRC-16 in four
// lower-case hex digits, and the name. Adds the entry to the totals.
void ListEntry(RunState& run);

// The line of totals that ends a listing.
void PrintListTotals(RunState& run);

// The line that ends a test: that no errors were found, or how many entries
// failed.
void PrintTestResult(RunState& run);

}  // namespace sfx::app
