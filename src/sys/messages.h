// Console output and messages: strings, decimal numbers, the error-message
// table, the memory and open-failure reports and the Yes/No question. The
// reports set or raise the ExitStatus; code that meets a failure calls the
// report and goes on.
#pragma once

#include <cstdint>

#include "sys/console.h"
#include "sys/platform.h"

namespace sfx::sys {

// What every part of the program shares: the platform, the console and the
// ExitStatus (0 no failure, 1 an entry failed its check, 2 memory ran short,
// 7 a DOS error was reported).
struct Services {
  explicit Services(Platform& p) : platform(p), console(p) {}
  Platform& platform;
  Console console;
  uint8_t exitStatus = 0;
  // In quiet mode, the name of the entry being expanded: the first failure
  // line printed for it names it ("NAME: "), since no "Expanding" line did.
  const char* failureLabel = nullptr;
  // The progress bar is drawn only on a terminal: into a pipe or a file an
  // entry's line is its name and its outcome.
  bool showBar = true;
};

// Texts are NUL-terminated code page 437.
void PrintString(Services& s, const char* text);
void PrintLine(Services& s, const char* text);
// A host path as shown in messages: as it was passed to the OS, with control
// characters shown as glyphs.
void PrintPath(Services& s, const char* path);
// Before a failure line of an entry: its name, when quiet mode asks for it.
void BeginFailure(Services& s);
// REQUIRES: buffer holds 11 bytes. Decimal digits and a NUL.
void FormatDecimal(uint32_t value, char* buffer);
void PrintNumber(Services& s, uint32_t value);
// ExitStatus = 7, then the ErrorTable message for the error's low 8 bits.
void ReportDosError(Services& s, uint16_t error);
// "Insufficient Memory", ExitStatus raised to at least 2.
void ReportNoMemory(Services& s);
// The handle, or 0xFFFF once the failure is reported: "Could not open " and
// the name for errors 1 to 5, with the ExitStatus raised to at least 1 (a
// file that was never written is a failure a script must see), else
// ReportDosError.
uint16_t ReportOpenFailure(Services& s, DosResult outcome, const char* path);
// " [Y/N]:", keys until Y, y, N or n (each echoed), the line end; 1 = yes.
// End of input counts as No.
uint8_t AskYesNo(Services& s);

// File operations whose failures are reported through ReportOpenFailure.
uint16_t OpenForReading(Services& s, const char* path);
uint16_t CreateFile(Services& s, const char* path);

}  // namespace sfx::sys
