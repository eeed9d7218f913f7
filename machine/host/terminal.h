// The sysop's terminal, through ncursesw: screen memory rendered in CP437
// glyphs and IBM colours, keys decoded into BIOS (scan code, character) pairs.
#pragma once
#include <cstdint>

#include "machine/host/screen_paint.h"

// Takes the terminal over when standard input and output are a terminal.
// False (headless) when they are not. A terminal smaller than 80 x 25 is
// still used: what fits is drawn, after a one-line notice of the size needed.
bool terminal_start();
bool terminal_active();

// Draws what changed since the last call. screen holds 25 rows of 80 cells,
// character then attribute.
void terminal_render(const uint8_t* screen, const TerminalCursor& cursor);
// The next render draws every cell.
void terminal_invalidate();

// Descriptor to wait on for key bytes, -1 when there is no terminal.
int terminal_input_fd();
// Reads what the terminal has sent without blocking (a lone Esc waits at most
// 50 ms for a following byte) and hands each decoded key to push.
void terminal_read_keys(void (*push)(uint8_t scan, uint8_t character));

void terminal_bell();

// Gives the terminal back for a while (the sysop's shell) and takes it again,
// repainting everything.
void terminal_suspend();
void terminal_resume();

// Restores the terminal; safe to call more than once.
void terminal_stop();
