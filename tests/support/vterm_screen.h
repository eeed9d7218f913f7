// Reading a screen that libvterm rebuilt: cells, their IBM colours and CP437
// characters, rows of text. Shared by the sysop's pty and the caller's line.
#pragma once
#include <string>

#include <vterm.h>

#include "tests/support/pty_terminal.h"

// Rows and columns from 1.
PtyCell vterm_screen_cell(VTermScreen* screen, int row, int col);
// The cell's colours as an IBM text attribute (bit 7 blink), -1 when they are
// not IBM colours (the terminal's defaults, say).
int vterm_cell_attribute(const PtyCell& cell);
// The row's characters in CP437, '?' for those without a code; full width.
std::string vterm_row_text(VTerm* vt, VTermScreen* screen, int row);
bool vterm_screen_contains(VTerm* vt, VTermScreen* screen, std::string_view cp437_text);
// Every row in UTF-8, for failure messages.
std::string vterm_screen_dump(VTerm* vt, VTermScreen* screen);
