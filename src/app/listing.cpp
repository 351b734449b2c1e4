/*
 * Formats the listing's lines and the closing line of a test. ListEntry prints one entry and adds
 * its sizes to the run's totals, which PrintListTotals reads once the walk is over.
 * PrintTestResult relies instead on the failures that ExtractEntry counted.
 */
#include "app/listing.h"

#include <cstdio>

#include "archive/methods.h"

namespace sfx::app {

namespace {

// The packed size as a share of the expanded size, "42.3%"; "-" for an
// empty entry.
void FormatRatio(uint64_t packed, uint64_t expanded, char* out, size_t capacity) {
  if (expanded == 0) {
    std::snprintf(out, capacity, "-");
    return;
  }
  // Counts tenths of a percent, rounded to nearest by adding half the divisor: 2 of 3 bytes gives
  // (2000 + 1) / 3 = 667, shown as 66.7%. An entry that grew shows more than 100%.
  const uint64_t tenths = (packed * 1000 + expanded / 2) / expanded;
  std::snprintf(out, capacity, "%llu.%llu%%", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10));
}

}  // namespace

void ListEntry(RunState& run) {
  const archive::EntryHeader& h = run.header;
  ++run.entriesSeen;
  run.totalExpanded += h.expandedSize;
  run.totalPacked += h.packedSize;
  char ratio[24];
  FormatRatio(h.packedSize, h.expandedSize, ratio, sizeof ratio);
  const char* methodName = archive::MethodName(h.method);
  char line[160];
  // Date and time are packed DOS fields, with seconds stored in steps of two: date 0x5A21 and time
  // 0x6C3D print as 2025-01-01 13:33:58.
  std::snprintf(line, sizeof line, "%10lu %10lu %6s %2u %-6s %04u-%02u-%02u %02u:%02u:%02u %04x  ",
                static_cast<unsigned long>(h.expandedSize),
                static_cast<unsigned long>(h.packedSize), ratio, h.method,
                *methodName != '\0' ? methodName : "?",
                1980u + (h.date >> 9), (h.date >> 5) & 0xFu, h.date & 0x1Fu, h.time >> 11,
                (h.time >> 5) & 0x3Fu, (h.time & 0x1Fu) * 2u, h.crc);
  sys::PrintString(run, line);
  sys::PrintLine(run, h.name);
}

void PrintListTotals(RunState& run) {
  char ratio[24];
  // The share comes from the sums, so large entries weigh more: 10 of 100 and 900 of 900 bytes
  // give 91.0%, not 55.0%.
  FormatRatio(run.totalPacked, run.totalExpanded, ratio, sizeof ratio);
  char line[120];
  std::snprintf(line, sizeof line, "%10llu %10llu %6s  %lu %s",
                static_cast<unsigned long long>(run.totalExpanded),
                static_cast<unsigned long long>(run.totalPacked), ratio,
                static_cast<unsigned long>(run.entriesSeen),
                run.entriesSeen == 1 ? "entry" : "entries");
  sys::PrintLine(run, line);
}

void PrintTestResult(RunState& run) {
  if (run.entriesFailed == 0) {
    sys::PrintLine(run, "No errors found.");
    return;
  }
  char line[48];
  std::snprintf(line, sizeof line, "%lu %s failed.", static_cast<unsigned long>(run.entriesFailed),
                run.entriesFailed == 1 ? "entry" : "entries");
  sys::PrintLine(run, line);
}

}  // namespace sfx::app
