/*
 * Runs a program on a pseudo-terminal and keeps what it writes twice: as raw bytes, and as a
 * libvterm screen fed with the same bytes. Nothing is read in the background: the waits and
 * pty_take call pump, which polls, reads into the emulator and reaps, so screen and exit state
 * stand still between those calls. When the program has ended, pump drains the remaining output
 * for a limited time before the waiting function looks again, which gives a condition one last
 * check. The handle's deleter kills and reaps a program that still runs, then frees the rest.
 */
#include "tests/support/pty_terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include "machine/host/cp437.h"
#include "tests/support/child_process.h"
#include "tests/support/vterm_screen.h"

// The state behind a PtyHandle. libvterm's callbacks hold its address, so it must stay at one
// place on the heap while vt exists. Once ended is set the pid has been reaped and may belong to
// another process, so it must not be signalled or waited for again.
struct PtyTerminal {
    int master = -1;
    bool master_open = false;  // false once the program's side has closed
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel has none: waits then poll in slices
    bool ended = false;
    int status = -1;
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    bool cursor_visible = true;
    std::string output;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr int slice_without_pidfd_ms = 10;
constexpr int drain_after_end_ms = 200;

// ncurses would take LINES and COLUMNS over the window's real size.
std::vector<std::string> terminal_environment(const std::vector<std::string>& changes)
{
    // Names without "=" are removals to child_environment. The caller's changes follow, so a test
    // can still set its own TERM, LINES or COLUMNS.
    std::vector<std::string> all{"LINES", "COLUMNS", "TERM=xterm-256color"};
    all.insert(all.end(), changes.begin(), changes.end());
    return child_environment(all);
}

// Repeats because write may take just part of the bytes; on an error other than an interruption
// the rest is dropped.
void write_master(PtyTerminal& t, const char* bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(t.master, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        count -= size_t(n);
    }
}

// Answers of the emulator (to a status query, say) go back to the program.
void on_output(const char* bytes, size_t count, void* user)
{
    write_master(*static_cast<PtyTerminal*>(user), bytes, count);
}

// libvterm's cursor position query does not tell whether the cursor is shown, so the change is
// noted here for pty_cursor.
int on_termprop(VTermProp prop, VTermValue* value, void* user)
{
    if (prop == VTERM_PROP_CURSORVISIBLE)
        static_cast<PtyTerminal*>(user)->cursor_visible = value->boolean;
    return 1;
}

// The slots go by position and the fourth is the terminal property callback. Damage and cursor
// moves need none, since the screen is read when a test asks.
const VTermScreenCallbacks screen_callbacks = {
    nullptr, nullptr, nullptr, on_termprop, nullptr, nullptr, nullptr, nullptr,
};

void reap(PtyTerminal& t, bool block)
{
    if (t.ended)
        return;
    int status = 0;
    pid_t r;
    do
        r = waitpid(t.pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // Without blocking, waitpid returns 0 while the program still runs; ended then stays false and
    // a later call tries again.
    if (r != t.pid)
        return;
    t.ended = true;
    if (WIFEXITED(status))
        t.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        t.status = 128 + WTERMSIG(status);
}

int left_ms(Clock::time_point deadline)
{
    // The cast drops fractions, so 0.9 ms left counts as 0 and the wait ends, rather than spinning
    // on polls with a zero timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Reads what is waiting on the master into the emulator, waiting up to
// timeout_ms for the first bytes.
void read_master(PtyTerminal& t, int timeout_ms)
{
    char bytes[4096];
    while (t.master_open) {
        pollfd p{t.master, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        // The timeout covers the first bytes; after that, only what is already waiting is taken.
        timeout_ms = 0;
        ssize_t n = read(t.master, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {  // EIO: the program's side of the pty is closed
            t.master_open = false;
            return;
        }
        t.output.append(bytes, size_t(n));
        // This can call on_output before it returns, so the answer to a query is written to the
        // master in the middle of reading.
        vterm_input_write(t.vt, bytes, size_t(n));
    }
}

// After the end, what the program wrote last may still be on its way to the
// master; the pty closes behind it unless a child of the program holds it.
void drain_after_end(PtyTerminal& t)
{
    // If a child of the program still holds the pty, the master stays open and the full 200 ms
    // pass; otherwise the loop leaves as soon as the pty closes.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(drain_after_end_ms);
    while (t.master_open) {
        int left = left_ms(deadline);
        if (left == 0)
            return;
        read_master(t, left);
    }
}

// Waits up to timeout_ms for output or the program's end, and takes both in.
void pump(PtyTerminal& t, int timeout_ms)
{
    pollfd fds[2];
    nfds_t count = 0;
    if (t.master_open)
        fds[count++] = {t.master, POLLIN, 0};
    // A pidfd becomes readable when the process ends, so a silent exit wakes the poll too.
    if (t.pidfd >= 0)
        fds[count++] = {t.pidfd, POLLIN, 0};
    // Without a pidfd the end of a silent program wakes nothing, so a wait of 5000 ms is cut to 10
    // and the caller's loop comes back until its own deadline.
    if (t.pidfd < 0)
        timeout_ms = std::min(timeout_ms, slice_without_pidfd_ms);
    if (count > 0)
        poll(fds, count, timeout_ms);
    read_master(t, 0);
    // Reaping comes after reading, and output written between the two is caught by the drain
    // below.
    reap(t, false);
    if (t.ended)
        drain_after_end(t);
}

}  // namespace

void PtyTerminalEnd::operator()(PtyTerminal* t) const
{
    if (!t->ended && t->pid > 0) {
        // The program leads a session of its own; a shell it started goes too.
        kill(-t->pid, SIGKILL);
        // Just after the fork the child may not have made its session yet; no group has its number
        // then, and only this signal reaches it.
        kill(t->pid, SIGKILL);
        reap(*t, true);
    }
    if (t->pidfd >= 0)
        close(t->pidfd);
    if (t->master >= 0)
        close(t->master);
    if (t->vt)
        vterm_free(t->vt);
    delete t;
}

PtyHandle pty_start(const PtyLaunch& launch)
{
    std::vector<std::string> argv_strings{launch.program};
    argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_strings = terminal_environment(launch.env);
    std::vector<char*> argv = child_pointers(argv_strings);
    std::vector<char*> envp = child_pointers(env_strings);

    PtyHandle t(new PtyTerminal);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(launch.rows);
    size.ws_col = static_cast<unsigned short>(launch.cols);
    // The size is given at creation, so the program finds the right rows and columns the first
    // time it asks.
    t->pid = forkpty(&t->master, nullptr, nullptr, &size);
    if (t->pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return nullptr;
    }
    if (t->pid == 0) {
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(127);
        // execve does not search PATH, so program must be a path here, unlike in child_start.
        // Failure shows as exit status 127.
        execve(launch.program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    t->master_open = true;
    // On failure syscall returns -1, the value that makes pump poll in slices.
    t->pidfd = int(syscall(SYS_pidfd_open, t->pid, 0));

    t->vt = vterm_new(launch.rows, launch.cols);
    vterm_set_utf8(t->vt, 1);
    vterm_output_set_callback(t->vt, on_output, t.get());
    t->screen = vterm_obtain_screen(t->vt);
    vterm_screen_set_callbacks(t->screen, &screen_callbacks, t.get());
    // Without this libvterm ignores the switch to the alternate screen, and a full-screen program
    // would draw over the normal one.
    vterm_screen_enable_altscreen(t->screen, 1);
    vterm_screen_reset(t->screen, 1);
    return t;
}

void pty_send(PtyTerminal& t, std::string_view bytes)
{
    write_master(t, bytes.data(), bytes.size());
}

bool pty_wait_for(PtyTerminal& t, const std::function<bool(const PtyTerminal&)>& condition, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Checked before anything is read, so a condition that already holds succeeds even with a
        // timeout of 0.
        if (condition(t))
            return true;
        if (t.ended)
            return false;  // its last output is in already
        int left = left_ms(deadline);
        if (left == 0)
            return false;
        pump(t, left);
    }
}

bool pty_wait_for_text(PtyTerminal& t, std::string_view cp437_text, int timeout_ms)
{
    return pty_wait_for(
        t, [cp437_text](const PtyTerminal& s) { return pty_screen_contains(s, cp437_text); }, timeout_ms);
}

// Searches the raw output, so a line that has scrolled away or been overwritten on the screen
// still counts. The texts may stand in any order within the line, but escape sequences between
// characters are part of it and can split a text.
bool pty_wait_for_line(PtyTerminal& t, const std::vector<std::string>& texts, int timeout_ms)
{
    return pty_wait_for(
        t,
        [&](const PtyTerminal& s) {
            const std::string& out = pty_output(s);
            for (size_t start = 0; start < out.size();) {
                // A last line without its newline counts as well: "ab\ncd" gives 0 to 2 and 3 to
                // 5, and the next start, 6, ends the loop.
                size_t end = std::min(out.find('\n', start), out.size());
                std::string_view line(out.data() + start, end - start);
                bool all = true;
                for (const std::string& text : texts)
                    all = all && line.find(text) != std::string_view::npos;
                if (all)
                    return true;
                start = end + 1;
            }
            return false;
        },
        timeout_ms);
}

bool pty_wait_exit(PtyTerminal& t, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!t.ended) {
        int left = left_ms(deadline);
        if (left == 0)
            return false;
        pump(t, left);
    }
    return true;
}

bool pty_running(const PtyTerminal& t)
{
    return !t.ended;
}

pid_t pty_pid(const PtyTerminal& t)
{
    return t.pid;
}

void pty_take(PtyTerminal& t)
{
    pump(t, 0);
}

int pty_exit_status(const PtyTerminal& t)
{
    return t.ended ? t.status : -1;
}

void pty_signal(PtyTerminal& t, int signal)
{
    if (!t.ended)
        kill(t.pid, signal);
}

// Both sizes have to change together: libvterm's decides where output lands, the kernel's is what
// the program sees. A changed window size raises SIGWINCH in the foreground process group, and the
// redrawn screen appears after a later wait or pty_take.
void pty_resize(PtyTerminal& t, int rows, int cols)
{
    vterm_set_size(t.vt, rows, cols);
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    ioctl(t.master, TIOCSWINSZ, &size);
}

PtyCell pty_cell(const PtyTerminal& t, int row, int col)
{
    return vterm_screen_cell(t.screen, row, col);
}

int pty_char(const PtyTerminal& t, int row, int col)
{
    return cp437_from_unicode(pty_cell(t, row, col).ch);
}

int pty_attribute(const PtyTerminal& t, int row, int col)
{
    return vterm_cell_attribute(pty_cell(t, row, col));
}

std::string pty_row_text(const PtyTerminal& t, int row)
{
    return vterm_row_text(t.vt, t.screen, row);
}

bool pty_screen_contains(const PtyTerminal& t, std::string_view cp437_text)
{
    return vterm_screen_contains(t.vt, t.screen, cp437_text);
}

std::string pty_screen_dump(const PtyTerminal& t)
{
    return vterm_screen_dump(t.vt, t.screen);
}

PtyCursor pty_cursor(const PtyTerminal& t)
{
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(t.vt), &pos);
    // libvterm counts from 0, so its home position 0,0 is reported as 1,1.
    return {pos.row + 1, pos.col + 1, t.cursor_visible};
}

const std::string& pty_output(const PtyTerminal& t)
{
    return t.output;
}

bool pty_line_mode(const PtyTerminal& t)
{
    termios mode{};
    // On Linux the master reports the settings of the program's side. Both flags must be on: a
    // program that turned off just the echo, as for a password, is not in line mode, and a failed
    // query counts as false too.
    return tcgetattr(t.master, &mode) == 0 && (mode.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON);
}
