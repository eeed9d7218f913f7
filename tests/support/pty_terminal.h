// A program run in a pseudo-terminal as on the sysop's screen: what it writes
// is rebuilt by an independent terminal emulator (libvterm), keys are typed
// into it, and its end and exit status are seen. Rows and columns count from
// 1, as the door counts them. Every wait has a real-time deadline and returns
// false when it passes; nothing here sleeps.
#pragma once
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct PtyLaunch {
    std::string program;            // path of the executable
    std::vector<std::string> args;  // after argv[0]
    // Changes to the test's environment: "NAME=value" sets, "NAME" removes.
    // TERM is xterm-256color unless given here.
    std::vector<std::string> env;
    std::string cwd;  // empty: the test's current directory
    int rows = 25;
    int cols = 80;
};

struct PtyCell {
    char32_t ch;  // U+0020 for an empty cell
    int fg, bg;   // terminal palette index 0-255, -1 for the terminal's default
    bool bold, blink, reverse;
};

struct PtyCursor {
    int row, col;
    bool visible;
};

struct PtyTerminal;
struct PtyTerminalEnd {
    void operator()(PtyTerminal* t) const;  // kills the program if it still runs
};
using PtyHandle = std::unique_ptr<PtyTerminal, PtyTerminalEnd>;

constexpr int pty_default_timeout_ms = 10000;

// nullptr, with a test failure, when the pty cannot be made. A program that
// cannot be executed ends at once with status 127.
PtyHandle pty_start(const PtyLaunch& launch);

void pty_send(PtyTerminal& t, std::string_view bytes);

// Takes in the program's output until the condition holds (true), or the
// program has ended or the time is up without it (false).
bool pty_wait_for(PtyTerminal& t, const std::function<bool(const PtyTerminal&)>& condition,
                  int timeout_ms = pty_default_timeout_ms);
// The screen shows the text (CP437) somewhere.
bool pty_wait_for_text(PtyTerminal& t, std::string_view cp437_text, int timeout_ms = pty_default_timeout_ms);
// The program has ended (true) before the time is up.
bool pty_wait_exit(PtyTerminal& t, int timeout_ms = pty_default_timeout_ms);

bool pty_running(const PtyTerminal& t);
// The program's process id, as started.
pid_t pty_pid(const PtyTerminal& t);
// Takes in what the program has written so far, without waiting.
void pty_take(PtyTerminal& t);
// The exit code, 128 + the signal's number when a signal ended it, -1 while it runs.
int pty_exit_status(const PtyTerminal& t);
void pty_signal(PtyTerminal& t, int signal);
// The window changes size: the program gets SIGWINCH.
void pty_resize(PtyTerminal& t, int rows, int cols);

PtyCell pty_cell(const PtyTerminal& t, int row, int col);
// The cell's character in CP437, -1 when it has no CP437 code.
int pty_char(const PtyTerminal& t, int row, int col);
// The cell's colours as an IBM text attribute (bit 7 blink), -1 when they are
// not IBM colours (the terminal's defaults, say).
int pty_attribute(const PtyTerminal& t, int row, int col);
// The row's characters in CP437, '?' for those without a code; full width.
std::string pty_row_text(const PtyTerminal& t, int row);
bool pty_screen_contains(const PtyTerminal& t, std::string_view cp437_text);
// Every row in UTF-8, for failure messages.
std::string pty_screen_dump(const PtyTerminal& t);
PtyCursor pty_cursor(const PtyTerminal& t);
// Every byte the program wrote, as written.
const std::string& pty_output(const PtyTerminal& t);
// A line of what the program wrote (whatever the screen's width) that holds
// every one of the texts.
bool pty_wait_for_line(PtyTerminal& t, const std::vector<std::string>& texts, int timeout_ms = pty_default_timeout_ms);
// The terminal is in the mode a shell expects: lines edited and echoed.
bool pty_line_mode(const PtyTerminal& t);
