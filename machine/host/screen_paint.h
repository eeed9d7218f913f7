// Screen memory drawn with ncursesw on the current screen: CP437 glyphs, IBM
// colours, only what changed. The sysop's terminal draws the machine's own
// screen with it; the console monitor draws a door's screen with it.
#pragma once
#include <cstdint>

struct TerminalCursor {
    int row, col;  // 0-based
    bool visible;
    uint8_t start, end;  // scan lines of the cursor shape
};

constexpr int paint_rows = 25;
constexpr int paint_columns = 80;
constexpr int paint_bytes = paint_rows * paint_columns * 2;

// How IBM colours become the terminal's.
enum PaintColours {
    paint_mono,     // no colours: reverse for a background, bold for bright
    paint_eight,    // eight colours, A_BOLD for bright foregrounds
    paint_sixteen,  // the terminal's own bright colours
};

struct ScreenPaint {
    PaintColours colours;
    int foregrounds;             // 16 or 8
    bool pair_zero_used;         // too few pairs: light grey on black is pair 0
    int rows, cols;              // the terminal's size
    int shown_rows, shown_cols;  // the part of the PC screen that fits
    bool too_small;
    uint8_t shadow[paint_bytes];
    bool shadow_valid;
    TerminalCursor shown_cursor;
    bool cursor_valid;
};

// Curses on standard input and output, raw (the program decodes the key
// bytes itself), in the locale's UTF-8 or C.UTF-8; the colour pairs, light
// grey on black as the background. The signal handlers stay as they were.
// False when curses cannot start.
bool screen_paint_open(ScreenPaint& paint);
// The terminal's size as curses knows it now; the next paint draws every cell.
void screen_paint_measure(ScreenPaint& paint);
// The window changed size: curses takes the terminal's new size, then as
// screen_paint_measure.
void screen_paint_resize(ScreenPaint& paint);
void screen_paint_invalidate(ScreenPaint& paint);
// Draws what changed since the last paint; true when the terminal needs a
// refresh. screen holds 25 rows of 80 cells, character then attribute.
bool screen_paint(ScreenPaint& paint, const uint8_t* screen, const TerminalCursor& cursor);
