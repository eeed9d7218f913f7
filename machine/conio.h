// The run-time's text console: an active window on the text screen, a
// current colour, output clipped to the window, keys without echo and line
// input with echo. Built on screen memory, the BIOS cursor and the BIOS
// keyboard, as a DOS compiler's console library is.
#pragma once
#include <cstddef>

// Screen coordinates from 1. A rectangle that does not fit the 80 x 25
// screen is ignored. The cursor goes to the window's top-left corner.
void con_window(int left, int top, int right, int bottom);

void con_text_color(int color);       // 0-15
void con_text_background(int color);  // 0-7

// Fills the window with blanks in the current colour and homes the cursor.
void con_clear();

// Column and row inside the window, from 1; ignored outside it.
void con_goto(int col, int row);

// Output inside the window in the current colour: wraps at its right edge
// and scrolls it at its bottom. CR goes to the window's left edge, LF one
// row down (no CR), BS one column left, BEL rings.
int con_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One key without echo. An extended key gives 0, and its scan code on the
// next call.
int con_getch();

// A line typed at the cursor with echo, as the DOS console echoes it (not
// bound to the window), Backspace erasing, up to Enter. Keeps at most
// max_chars characters; buf holds max_chars + 1. The line end is not stored.
char* con_gets(char* buf, size_t max_chars);
