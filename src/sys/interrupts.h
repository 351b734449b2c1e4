// What a signal that ends the program leaves behind: no temporary file, the
// terminal in the mode it had, and at most a line end on the console. Every
// signal whose default action ends the process gets a handler that puts
// things right and then ends the process by that same signal, so the shell
// sees 130 for SIGINT, 143 for SIGTERM and so on. The handler touches only
// state written here beforehand and calls only async-signal-safe functions.
#pragma once

#include <cstdint>

struct termios;

namespace sfx::sys {

// Installs the handler (once per process) for each ending signal that is at
// its default action: one the process ignores (nohup's SIGHUP) or handles
// already stays as it is. SIGPIPE and SIGXFSZ are ignored: a closed pipe
// loses console text, and the file-size limit makes a write fail instead.
void InstallInterruptHandlers();

// The file to remove when a signal ends the program (a host path, copied), or
// none for null.
void RemoveOnInterrupt(const char* hostPath);

// The terminal mode to put back on fd when a signal ends the program, or none
// for null.
void RestoreOnInterrupt(int fd, const struct termios* mode);

// What was last written to the console descriptor fd: a line is open unless
// the last byte was a line feed.
void NoteConsoleOutput(int fd, uint8_t lastByte);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later becomes its input or output. False if
// one of them could not be opened.
bool OpenMissingStandardDescriptors();

}  // namespace sfx::sys
