#include "machine/host/terminal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "machine/host/cp437.h"
#include "machine/host/keys.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace {

constexpr int screen_rows = 25;
constexpr int screen_cols = 80;
constexpr int screen_bytes = screen_rows * screen_cols * 2;
constexpr int esc_wait_ms = 50;
constexpr uint8_t cursor_off_bit = 0x20;  // start scan line bit 5: the cursor is off
constexpr uint8_t block_cursor_below = 4; // a shape starting higher fills the cell

// How IBM colours become the terminal's.
enum ColourMode {
    colour_mono,      // no colours: reverse for a background, bold for bright
    colour_eight,     // eight colours, A_BOLD for bright foregrounds
    colour_sixteen,   // the terminal's own bright colours
};

// IBM colour number (blue is 1, red 4) to curses colour number (red is 1, blue 4).
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

struct Terminal {
    bool active;
    bool suspended;
    bool input_closed;
    ColourMode colours;
    int foregrounds;       // 16 or 8
    bool pair_zero_used;   // too few pairs: light grey on black is pair 0
    int rows, cols;        // the terminal's size
    int shown_rows, shown_cols;  // the part of the PC screen that fits
    bool too_small;
    uint8_t shadow[screen_bytes];
    bool shadow_valid;
    TerminalCursor shown_cursor;
    bool cursor_valid;
    KeyDecoder decoder;
    struct sigaction previous_winch;
};

Terminal term;
volatile sig_atomic_t resize_pending = 0;

void on_window_change(int) { resize_pending = 1; }

void use_utf8_locale() {
    // Only the character type: the user's number and time formats must not
    // change what the programs print.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

short pair_for(int fg, int bg) {
    int n = bg * term.foregrounds + fg;
    if (!term.pair_zero_used) return short(n + 1);
    // Pair 0 is the terminal's default, taken as light grey on black.
    if (n == 7) return 0;
    if (n == 0) return 7;
    return short(n);
}

void choose_colours() {
    term.colours = colour_mono;
    if (!has_colors() || start_color() == ERR) return;
    if (COLORS >= 16 && COLOR_PAIRS >= 16 * 8) {
        term.colours = colour_sixteen;
        term.foregrounds = 16;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 8 * 8) {
        term.colours = colour_eight;
        term.foregrounds = 8;
    } else {
        return;
    }
    term.pair_zero_used = COLOR_PAIRS <= term.foregrounds * 8;
    if (term.pair_zero_used) assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    for (int bg = 0; bg < 8; ++bg) {
        for (int fg = 0; fg < term.foregrounds; ++fg) {
            short pair = pair_for(fg, bg);
            if (pair == 0) continue;
            short fore = short(curses_colour[fg & 7] + (fg & 8));
            init_pair(pair, fore, curses_colour[bg]);
        }
    }
}

struct CellLook {
    attr_t attrs;
    short pair;
};

CellLook look_of(uint8_t attribute) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    bool bright = fg & 8;
    CellLook look{attribute & 0x80 ? A_BLINK : A_NORMAL, 0};
    switch (term.colours) {
    case colour_sixteen:
        look.pair = pair_for(fg, bg);
        break;
    case colour_eight:
        look.pair = pair_for(fg & 7, bg);
        if (bright) look.attrs |= A_BOLD;
        break;
    case colour_mono:
        if (bg != 0) look.attrs |= A_REVERSE;
        if (bright) look.attrs |= A_BOLD;
        break;
    }
    return look;
}

void measure() {
    getmaxyx(stdscr, term.rows, term.cols);
    term.too_small = term.rows < screen_rows || term.cols < screen_cols;
    // A terminal too small keeps its last line for the notice.
    term.shown_rows = term.too_small ? std::min(screen_rows, term.rows - 1) : screen_rows;
    term.shown_cols = std::min(screen_cols, term.cols);
    if (term.shown_rows < 0) term.shown_rows = 0;
}

void take_resize() {
    if (!resize_pending) return;
    resize_pending = 0;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    measure();
    terminal_invalidate();
}

void draw_notice() {
    if (!term.too_small || term.rows < 1) return;
    char notice[96];
    std::snprintf(notice, sizeof notice, "This terminal is %d x %d; the screen needs 80 x 25.", term.cols,
                  term.rows);
    attr_set(A_REVERSE, 0, nullptr);
    mvaddnstr(term.shown_rows, 0, notice, term.cols);
    attr_set(A_NORMAL, 0, nullptr);
}

void draw_cell(int row, int col, uint8_t code, uint8_t attribute) {
    wchar_t text[2] = {wchar_t(code == 0xFF ? U' ' : cp437_to_unicode(code)), 0};
    CellLook look = look_of(attribute);
    cchar_t cell;
    setcchar(&cell, text, look.attrs, look.pair, nullptr);
    mvadd_wch(row, col, &cell);
}

// True when anything was drawn.
bool draw_cells(const uint8_t* screen) {
    bool all = !term.shadow_valid;
    if (!all && std::memcmp(term.shadow, screen, screen_bytes) == 0) return false;
    if (all) {
        erase();
        draw_notice();
    }
    for (int row = 0; row < term.shown_rows; ++row) {
        for (int col = 0; col < term.shown_cols; ++col) {
            int at = (row * screen_cols + col) * 2;
            if (all || screen[at] != term.shadow[at] || screen[at + 1] != term.shadow[at + 1])
                draw_cell(row, col, screen[at], screen[at + 1]);
        }
    }
    std::memcpy(term.shadow, screen, screen_bytes);
    term.shadow_valid = true;
    return true;
}

bool same_cursor(const TerminalCursor& a, const TerminalCursor& b) {
    return a.row == b.row && a.col == b.col && a.visible == b.visible && a.start == b.start && a.end == b.end;
}

void place_cursor(const TerminalCursor& cursor) {
    bool on_screen = cursor.row >= 0 && cursor.row < term.shown_rows && cursor.col >= 0 &&
                     cursor.col < term.shown_cols;
    if (!cursor.visible || (cursor.start & cursor_off_bit) || !on_screen) {
        curs_set(0);
        return;
    }
    move(cursor.row, cursor.col);
    curs_set(cursor.start < block_cursor_below ? 2 : 1);
}

// Waits until the descriptor can be read or the time is up; false on time-out
// or when it cannot be waited on.
bool wait_readable(int fd, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// Reads what is there; false when the terminal has gone.
bool read_into(std::vector<BiosKey>& keys) {
    uint8_t bytes[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0) {
            key_decoder_feed(term.decoder, bytes, size_t(n), keys);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

bool terminal_start() {
    if (term.active) return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
    use_utf8_locale();

    // ncurses puts its own handlers on these when they are default; the
    // machine's exit path must stay the one that ends the program.
    struct sigaction interrupt, terminate;
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGTERM, nullptr, &terminate);
    SCREEN* screen = newterm(nullptr, stdout, stdin);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &terminate, nullptr);
    if (!screen) return false;

    raw();
    noecho();
    nonl();
    keypad(stdscr, FALSE);
    nodelay(stdscr, TRUE);
    meta(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    choose_colours();
    CellLook plain = look_of(0x07);
    bkgdset(COLOR_PAIR(plain.pair) | plain.attrs);

    struct sigaction winch{};
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    sigaction(SIGWINCH, &winch, &term.previous_winch);

    term.active = true;
    term.suspended = false;
    term.input_closed = false;
    term.decoder.count = 0;
    measure();
    terminal_invalidate();
    return true;
}

bool terminal_active() { return term.active; }

void terminal_render(const uint8_t* screen, const TerminalCursor& cursor) {
    if (!term.active || term.suspended) return;
    take_resize();
    bool drawn = draw_cells(screen);
    if (!drawn && term.cursor_valid && same_cursor(cursor, term.shown_cursor)) return;
    place_cursor(cursor);
    term.shown_cursor = cursor;
    term.cursor_valid = true;
    refresh();
}

void terminal_invalidate() {
    term.shadow_valid = false;
    term.cursor_valid = false;
    if (term.active) clearok(curscr, TRUE);
}

int terminal_input_fd() {
    if (!term.active || term.suspended || term.input_closed) return -1;
    return STDIN_FILENO;
}

void terminal_read_keys(void (*push)(uint8_t scan, uint8_t character)) {
    if (terminal_input_fd() < 0) return;
    std::vector<BiosKey> keys;
    for (;;) {
        // A pending Esc may be the start of a sequence whose rest is on its way.
        int wait_ms = term.decoder.count > 0 ? esc_wait_ms : 0;
        if (!wait_readable(STDIN_FILENO, wait_ms)) {
            key_decoder_flush(term.decoder, keys);
            break;
        }
        if (!read_into(keys)) {
            term.input_closed = true;
            key_decoder_flush(term.decoder, keys);
            break;
        }
    }
    for (const BiosKey& key : keys) push(key.scan, key.character);
}

void terminal_bell() {
    if (term.active && !term.suspended) beep();
}

void terminal_suspend() {
    if (!term.active || term.suspended) return;
    def_prog_mode();
    endwin();
    term.suspended = true;
}

void terminal_resume() {
    if (!term.active || !term.suspended) return;
    term.suspended = false;
    resize_pending = 1;  // the shell may have seen the window change
    take_resize();
    refresh();
}

void terminal_stop() {
    if (!term.active) return;
    term.active = false;
    if (!term.suspended) {
        curs_set(1);
        endwin();
    }
    term.suspended = false;
    sigaction(SIGWINCH, &term.previous_winch, nullptr);
}
