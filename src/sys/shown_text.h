// Text from outside the program (an argument, a file name) inside a message:
// each control character (0x01 to 0x1F and 0x7F) is shown as its code page
// 437 glyph in UTF-8, as a DOS screen shows it, so that no escape sequence
// reaches the terminal and a message stays on its line. Tab, line feed,
// carriage return and backspace are shown so too: in a name they are no
// layout. Every other byte passes as it is.
#pragma once

namespace sfx::sys {

// Writes text to the descriptor fd, shown so; not checked for errors.
void WriteShown(int fd, const char* text);

}  // namespace sfx::sys
