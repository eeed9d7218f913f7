/*
 * Turns PC text memory into curses cells, redrawing those that differ from a shadow copy of the
 * last paint. screen_paint_open must come first: it starts curses, chooses the colour mode and
 * measures the terminal, and the painting relies on all three. Each paint then compares, draws the
 * cells and places the cursor. Opening, measuring and resizing drop the shadow, so the next paint
 * starts from an erased window. Nothing here refreshes the terminal; the result of screen_paint
 * tells the caller to do it.
 */
#include "machine/host/screen_paint.h"

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "machine/host/cp437.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace {

constexpr uint8_t cursor_off_bit = 0x20;   // start scan line bit 5: the cursor is off
constexpr uint8_t block_cursor_below = 4;  // a shape starting higher fills the cell

// IBM colour number (blue is 1, red 4) to curses colour number (red is 1, blue 4).
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Numbers the pairs row by row, background first: with 8 foregrounds, red (4) on blue (1) is n =
// 12, so pair 13, or pair 12 when pair 0 is in use. Not called in mono, where foregrounds is not
// set.
short pair_for(const ScreenPaint& paint, int fg, int bg)
{
    int n = bg * paint.foregrounds + fg;
    if (!paint.pair_zero_used)
        return short(n + 1);
    // Pair 0 is the terminal's default, taken as light grey on black.
    if (n == 7)
        return 0;
    // Black on black takes number 7, which light grey on black left free by moving to pair 0.
    if (n == 0)
        return 7;
    return short(n);
}

void choose_colours(ScreenPaint& paint)
{
    paint.colours = paint_mono;
    if (!has_colors() || start_color() == ERR)
        return;
    if (COLORS >= 16 && COLOR_PAIRS >= 16 * 8) {
        paint.colours = paint_sixteen;
        paint.foregrounds = 16;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 8 * 8) {
        paint.colours = paint_eight;
        paint.foregrounds = 8;
    } else {
        return;
    }
    // Starting at pair 1 needs one pair more than there are combinations: a terminal with exactly
    // 64 pairs for 8 foregrounds has numbers 0 to 63, so pair 0 must serve too.
    paint.pair_zero_used = COLOR_PAIRS <= paint.foregrounds * 8;
    if (paint.pair_zero_used)
        assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    for (int bg = 0; bg < 8; ++bg) {
        for (int fg = 0; fg < paint.foregrounds; ++fg) {
            short pair = pair_for(paint, fg, bg);
            if (pair == 0)
                continue;
            // The brightness bit moves the colour up by 8: IBM 12 is red (curses 1) plus 8, colour
            // 9. With 8 foregrounds the bit is never set.
            short fore = short(curses_colour[fg & 7] + (fg & 8));
            init_pair(pair, fore, curses_colour[bg]);
        }
    }
}

struct CellLook {
    attr_t attrs;
    short pair;
};

// Bits 0-3 are the foreground, 4-6 the background, 7 blink. 9Fh with pair 0 unused is blinking
// pair 32 in sixteen colours, and blinking bold pair 16 in eight.
CellLook look_of(const ScreenPaint& paint, uint8_t attribute)
{
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    bool bright = fg & 8;
    CellLook look{attribute & 0x80 ? A_BLINK : A_NORMAL, 0};
    switch (paint.colours) {
    case paint_sixteen: look.pair = pair_for(paint, fg, bg); break;
    case paint_eight:
        look.pair = pair_for(paint, fg & 7, bg);
        if (bright)
            look.attrs |= A_BOLD;
        break;
    case paint_mono:
        if (bg != 0)
            look.attrs |= A_REVERSE;
        if (bright)
            look.attrs |= A_BOLD;
        break;
    }
    return look;
}

// The notice goes on the line just below the shown part, cut to the terminal's width.
void draw_notice(const ScreenPaint& paint)
{
    if (!paint.too_small || paint.rows < 1)
        return;
    char notice[96];
    std::snprintf(notice, sizeof notice, "This terminal is %d x %d; the screen needs 80 x 25.", paint.cols, paint.rows);
    attr_set(A_REVERSE, 0, nullptr);
    mvaddnstr(paint.shown_rows, 0, notice, paint.cols);
    attr_set(A_NORMAL, 0, nullptr);
}

void draw_cell(const ScreenPaint& paint, int row, int col, uint8_t code, uint8_t attribute)
{
    // FFh, the no-break space of CP437, is drawn as an ordinary space.
    wchar_t text[2] = {wchar_t(code == 0xFF ? U' ' : cp437_to_unicode(code)), 0};
    CellLook look = look_of(paint, attribute);
    cchar_t cell;
    setcchar(&cell, text, look.attrs, look.pair, nullptr);
    mvadd_wch(row, col, &cell);
}

// True when anything was drawn.
bool draw_cells(ScreenPaint& paint, const uint8_t* screen)
{
    bool all = !paint.shadow_valid;
    if (!all && std::memcmp(paint.shadow, screen, paint_bytes) == 0)
        return false;
    // Erasing also clears what lies outside the 80 x 25 area, and takes the notice with it, so the
    // notice is drawn again.
    if (all) {
        erase();
        draw_notice(paint);
    }
    for (int row = 0; row < paint.shown_rows; ++row) {
        for (int col = 0; col < paint.shown_cols; ++col) {
            // Two bytes a cell: row 1, column 2 has its character at 164 and its attribute at 165.
            int at = (row * paint_columns + col) * 2;
            if (all || screen[at] != paint.shadow[at] || screen[at + 1] != paint.shadow[at + 1])
                draw_cell(paint, row, col, screen[at], screen[at + 1]);
        }
    }
    std::memcpy(paint.shadow, screen, paint_bytes);
    paint.shadow_valid = true;
    return true;
}

bool same_cursor(const TerminalCursor& a, const TerminalCursor& b)
{
    return a.row == b.row && a.col == b.col && a.visible == b.visible && a.start == b.start && a.end == b.end;
}

// A cursor outside the shown part is hidden rather than moved to an edge.
void place_cursor(const ScreenPaint& paint, const TerminalCursor& cursor)
{
    bool on_screen =
        cursor.row >= 0 && cursor.row < paint.shown_rows && cursor.col >= 0 && cursor.col < paint.shown_cols;
    if (!cursor.visible || (cursor.start & cursor_off_bit) || !on_screen) {
        curs_set(0);
        return;
    }
    move(cursor.row, cursor.col);
    curs_set(cursor.start < block_cursor_below ? 2 : 1);
}

void use_utf8_locale()
{
    // Only the character type: the user's number and time formats must not
    // change what the programs print.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

bool screen_paint_open(ScreenPaint& paint)
{
    // The locale must be set before newterm, since ncurses takes its character encoding from it.
    use_utf8_locale();
    // ncurses puts its own handlers on these when they are default; the
    // program's own exit path must stay the one that ends it.
    struct sigaction interrupt, terminate;
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGTERM, nullptr, &terminate);
    // newterm returns null on failure, where initscr would end the process.
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &terminate, nullptr);
    if (!screen)
        return false;

    // Control keys arrive as bytes instead of signals, escape sequences stay undecoded, and
    // reading a key does not wait.
    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);
    nodelay(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    choose_colours(paint);
    CellLook plain = look_of(paint, 0x07);
    // Cells that erase clears get this background, so the colours must have been chosen by now.
    bkgdset(COLOR_PAIR(plain.pair) | plain.attrs);
    screen_paint_measure(paint);
    return true;
}

void screen_paint_measure(ScreenPaint& paint)
{
    getmaxyx(stdscr, paint.rows, paint.cols);
    // At 24 x 80 the first 23 rows are shown and the notice takes the last line.
    paint.too_small = paint.rows < paint_rows || paint.cols < paint_columns;
    // A terminal too small keeps its last line for the notice.
    paint.shown_rows = paint.too_small ? std::min(paint_rows, paint.rows - 1) : paint_rows;
    paint.shown_cols = std::min(paint_columns, paint.cols);
    if (paint.shown_rows < 0)
        paint.shown_rows = 0;
    screen_paint_invalidate(paint);
}

void screen_paint_resize(ScreenPaint& paint)
{
    winsize size{};
    // When the size cannot be had or is zero, curses keeps the one it knows.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    screen_paint_measure(paint);
}

void screen_paint_invalidate(ScreenPaint& paint)
{
    paint.shadow_valid = false;
    paint.cursor_valid = false;
}

bool screen_paint(ScreenPaint& paint, const uint8_t* screen, const TerminalCursor& cursor)
{
    bool drawn = draw_cells(paint, screen);
    // Drawing a cell moves curses's own cursor, so after any drawing it is placed again even if
    // the PC's has not moved.
    if (!drawn && paint.cursor_valid && same_cursor(cursor, paint.shown_cursor))
        return false;
    place_cursor(paint, cursor);
    paint.shown_cursor = cursor;
    paint.cursor_valid = true;
    return true;
}
