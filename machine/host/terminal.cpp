/*
 * Turns the process's standard input and output into the machine's screen and keyboard while both
 * are a terminal. One Terminal record holds the state; rendering, key reading and the bell work
 * only while it is active and not suspended. A window change just sets a flag in the signal
 * handler, and the next render or resume acts on it. terminal_stop puts back the signal handler
 * that terminal_start replaced.
 */
#include "machine/host/terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "machine/host/keys.h"
#include "machine/host/screen_paint.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace {

constexpr int esc_wait_ms = 50;

struct Terminal {
    bool active;
    bool suspended;
    bool input_closed;
    ScreenPaint paint;
    KeyDecoder decoder;
    struct sigaction previous_winch;
};

Terminal term;
volatile sig_atomic_t resize_pending = 0;

void on_window_change(int)
{
    // Curses calls are not allowed in a signal handler, so the work is left to take_resize.
    resize_pending = 1;
}

void take_resize()
{
    if (!resize_pending)
        return;
    // Cleared before the work, so that a signal arriving during the resize is kept for the next
    // call.
    resize_pending = 0;
    screen_paint_resize(term.paint);
    terminal_invalidate();
}

// Waits until the descriptor can be read or the time is up; false on time-out
// or when it cannot be waited on.
bool wait_readable(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Worked out again after each interrupted poll: a signal 20 ms into a 50 ms wait leaves 30
        // ms, not another 50.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        // A hang-up also counts as readable; the read that follows then finds the end of the
        // input.
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Reads what is there; false when the terminal has gone.
bool read_into(std::vector<BiosKey>& keys)
{
    uint8_t bytes[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n > 0) {
            key_decoder_feed(term.decoder, bytes, size_t(n), keys);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

}  // namespace

bool terminal_start()
{
    if (term.active)
        return true;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
        return false;
    if (!screen_paint_open(term.paint))
        return false;

    struct sigaction winch { };
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    sigaction(SIGWINCH, &winch, &term.previous_winch);

    term.active = true;
    term.suspended = false;
    term.input_closed = false;
    term.decoder.count = 0;
    // Only after active is set, or the clearok in terminal_invalidate would be skipped.
    terminal_invalidate();
    return true;
}

bool terminal_active()
{
    return term.active;
}

void terminal_render(const uint8_t* screen, const TerminalCursor& cursor)
{
    if (!term.active || term.suspended)
        return;
    take_resize();
    if (screen_paint(term.paint, screen, cursor))
        refresh();
}

void terminal_invalidate()
{
    screen_paint_invalidate(term.paint);
    if (term.active)
        clearok(curscr, TRUE);
}

int terminal_input_fd()
{
    if (!term.active || term.suspended || term.input_closed)
        return -1;
    return STDIN_FILENO;
}

void terminal_read_keys(void (*push)(uint8_t scan, uint8_t character))
{
    if (terminal_input_fd() < 0)
        return;
    // Keys are collected first and pushed after the last read, so push never runs in the middle of
    // the decoding.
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
    for (const BiosKey& key : keys)
        push(key.scan, key.character);
}

void terminal_bell()
{
    if (term.active && !term.suspended)
        beep();
}

void terminal_suspend()
{
    if (!term.active || term.suspended)
        return;
    // Saves the curses modes before endwin leaves them; the refresh in terminal_resume brings them
    // back.
    def_prog_mode();
    endwin();
    term.suspended = true;
}

void terminal_resume()
{
    if (!term.active || !term.suspended)
        return;
    term.suspended = false;
    resize_pending = 1;  // the shell may have seen the window change
    take_resize();
    refresh();
}

void terminal_stop()
{
    if (!term.active)
        return;
    term.active = false;
    // A suspended terminal has already been through endwin.
    if (!term.suspended) {
        curs_set(1);
        endwin();
    }
    term.suspended = false;
    sigaction(SIGWINCH, &term.previous_winch, nullptr);
}
