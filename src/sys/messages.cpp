#include "sys/messages.h"

namespace sfx::sys {

namespace {

constexpr char LineEnd[] = "\r\n";

// Entries of one number byte followed by a NUL-terminated message; the entry
// whose number byte is 0 ends the table and carries the default message.
constexpr char ErrorTable[] =
    "\x0F" "Invalid drive\0"
    "\x64" "Disk read error\0"
    "\x65" "Disk full or write error\0"
    "\x00" "Disk Error";

}  // namespace

void PrintString(Services& s, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) s.console.PutChar(static_cast<uint8_t>(*p));
}

void PrintLine(Services& s, const char* text) {
  PrintString(s, text);
  PrintString(s, LineEnd);
}

void PrintPath(Services& s, const char* path) { s.console.PutHostText(path); }

void BeginFailure(Services& s) {
  if (s.failureLabel == nullptr) return;
  PrintString(s, s.failureLabel);
  PrintString(s, ": ");
  s.failureLabel = nullptr;
}

void FormatDecimal(uint32_t value, char* buffer) {
  // Digits come out least significant first; the loop runs at least once, so
  // 0 gives "0". Then the digits are swapped end for end in place.
  char* write = buffer;
  do {
    *write++ = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  *write = '\0';
  char* low = buffer;
  char* high = write - 1;
  while (low < high) {
    char t = *low;
    *low++ = *high;
    *high-- = t;
  }
}

void PrintNumber(Services& s, uint32_t value) {
  char digits[11];
  FormatDecimal(value, digits);
  PrintString(s, digits);
}

void ReportDosError(Services& s, uint16_t error) {
  BeginFailure(s);
  s.exitStatus = 7;
  const uint8_t wanted = static_cast<uint8_t>(error & 0xFF);
  const char* entry = ErrorTable;
  for (;;) {
    const uint8_t number = static_cast<uint8_t>(entry[0]);
    if (number == wanted || number == 0) break;
    const char* p = entry + 1;
    while (*p != '\0') ++p;
    entry = p + 1;
  }
  PrintLine(s, entry + 1);
}

void ReportNoMemory(Services& s) {
  PrintLine(s, "Insufficient Memory");
  if (s.exitStatus < 2) s.exitStatus = 2;
}

uint16_t ReportOpenFailure(Services& s, DosResult outcome, const char* path) {
  if (outcome.ok) return outcome.value;
  if (outcome.value < 6) {
    PrintString(s, "Could not open ");
    PrintPath(s, path);
    PrintString(s, LineEnd);
    if (s.exitStatus < 1) s.exitStatus = 1;
  } else {
    ReportDosError(s, outcome.value);
  }
  return 0xFFFF;
}

uint8_t AskYesNo(Services& s) {
  PrintString(s, " [Y/N]:");
  uint8_t answer = 0;
  for (;;) {
    const int key = s.console.ReadKey();
    if (key < 0) break;  // end of input: no key can ever come, so the answer is No
    s.console.PutChar(static_cast<uint8_t>(key));
    if (key == 'N' || key == 'n') break;
    if (key == 'Y' || key == 'y') {
      answer = 1;
      break;
    }
  }
  PrintString(s, LineEnd);
  return answer;
}

uint16_t OpenForReading(Services& s, const char* path) {
  return ReportOpenFailure(s, s.platform.OpenForReading(path), path);
}

uint16_t CreateFile(Services& s, const char* path) {
  return ReportOpenFailure(s, s.platform.CreateFile(path), path);
}

}  // namespace sfx::sys
