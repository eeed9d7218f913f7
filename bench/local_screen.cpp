// The sysop's screen: the door, for a caller at the sysop's keyboard, draws
// a title of about 10 MB of ANSI art from its file on a real terminal (a tmux
// session of the benchmark's own, 80 x 25), the first "more" prompt answered
// with N. Our figure is the title's size per second of the door's processor
// time (user and system from wait4, the terminal output included), less the
// processor time of the same door drawing a one-line title (its start, its
// last paint and its end); the reference is libvterm's parse of the same
// bytes, the two taken in turns, each its best of a few passes. The pane's
// final screen is checked against libvterm's of the same output, glyph and
// colour, in the interpreter's window; a door that stops drawing fails the
// benchmark at a deadline. Goal: 3 times libvterm's rate.
//   local_screen [--mb N] [--ours] [--shape 0|1] [--under PROFILER]
// --under runs the door under a profiler (a command and its options, e.g.
// "valgrind --tool=callgrind"), which a profiler of the benchmark itself
// does not reach through tmux.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/door_process.h"
#include "bench/streams.h"
#include "machine/host/cp437.h"
#include "machine/host/utf8.h"
#include "pc/video.h"
#include "tests/support/vterm_screen.h"

namespace {

constexpr size_t default_mb = 10;
constexpr int screen_timeout_ms = 60000;
constexpr int start_timeout_ms = 10000;
constexpr int poll_pause_ms = 20;
constexpr int lines_per_page = 22;
constexpr char title_end[] = "                                -=Hit-A-Key=-";
constexpr char door_mode[] = "--door";
// No status line under the pane; the pane kept after the door, so that a
// door that ended early shows why.
constexpr char tmux_config[] = "set -g status off\nset -g default-terminal tmux-256color\nset -g remain-on-exit on\n";

bool wait_until(int timeout_ms, const std::function<bool()>& condition)
{
    bench::Clock::time_point deadline = bench::Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (bench::Clock::now() >= deadline)
            return false;
        poll(nullptr, 0, poll_pause_ms);
    }
    return true;
}

// Inside the pane: the door started as a child (under the profiler that
// door.under names, if any), its process id in door.pid and, once it has
// ended, its processor time in microseconds in door.usage.
int run_door(const std::string& dir)
{
    std::string under = read_file(dir + "/door.under");
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KELV_CLOCK_START", "2026-01-01T12:00:00", 1);
        setenv("KELV_DRIVE_C", dir.c_str(), 1);
        unsetenv("KELV_CONSOLE");
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (under.empty())
            execl(KELV_BIN_DIR "/kelv", "kelv", "KELV.CFG", nullptr);
        else
            execl("/bin/sh", "sh", "-c", ("exec " + under + " \"$0\" KELV.CFG").c_str(), KELV_BIN_DIR "/kelv", nullptr);
        _exit(127);
    }
    write_file(dir + "/door.pid.new", std::to_string(pid));
    std::filesystem::rename(dir + "/door.pid.new", dir + "/door.pid");
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    long long us =
        (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    write_file(dir + "/door.usage.new", std::to_string(us));
    std::filesystem::rename(dir + "/door.usage.new", dir + "/door.usage");
    return 0;
}

// What the door draws in its window, as a terminal takes it: a clear screen
// in bright white, the title with the more prompt and its erasure after
// the page's last line, the closing line in red.
std::string door_output(const std::string& title)
{
    std::string out = "\x1b[0;1;37;40m\x1b[2J\x1b[H";
    size_t page = 0;  // just past the page's last line end
    for (int lines = 0; lines < lines_per_page && page != std::string::npos; ++lines) {
        size_t end = title.find('\n', page);
        page = end == std::string::npos ? end : end + 1;
    }
    if (page == std::string::npos) {
        out += title;
    } else {
        out.append(title, 0, page);
        out += std::string(bench::more_prompt) + bench::prompt_erase;
        out.append(title, page);
    }
    return out + "\x1b[0;31;40m" + title_end;
}

// CP437 as the UTF-8 terminal shows it; control characters pass.
std::string as_utf8(const std::string& cp437)
{
    std::string out;
    out.reserve(cp437.size() * 2);
    for (char c : cp437) {
        if (uint8_t(c) < 0x80) {
            out += c;
            continue;
        }
        uint8_t bytes[utf8_max_length];
        out.append(reinterpret_cast<const char*>(bytes), utf8_encode(cp437_to_unicode(uint8_t(c)), bytes));
    }
    return out;
}

// A screen rebuilt by libvterm from UTF-8 output.
struct Screen {
    VTerm* vt;
    VTermScreen* screen;

    Screen(int rows, const std::string& utf8)
        : vt(vterm_new(rows, video_columns))
    {
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        vterm_screen_reset(screen, 1);
        // In pieces: libvterm decodes a write's text on its stack.
        for (size_t at = 0; at < utf8.size(); at += bench::chunk_bytes)
            vterm_input_write(vt, utf8.data() + at, std::min(bench::chunk_bytes, utf8.size() - at));
    }
    ~Screen() { vterm_free(vt); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
};

// A cell's colours as an IBM attribute, the terminal's defaults as light
// grey on black.
int cell_attribute(PtyCell cell)
{
    if (cell.fg < 0)
        cell.fg = 7;
    if (cell.bg < 0)
        cell.bg = 0;
    return vterm_cell_attribute(cell);
}

// The pane's screen, as tmux gives it, into libvterm: every row at its
// place, the colours running on from the row before.
std::string pane_output(const std::string& capture)
{
    std::string out = "\x1b[0m";
    size_t at = 0;
    for (int row = 1; row <= video_rows && at < capture.size(); ++row) {
        size_t end = capture.find('\n', at);
        if (end == std::string::npos)
            end = capture.size();
        out += "\x1b[" + std::to_string(row) + ";1H";
        out.append(capture, at, end - at);
        at = end + 1;
    }
    return out;
}

// The first cell of the window where the pane differs from what the door
// should have drawn; empty when none does. A blank's colours are each
// side's own (libvterm erases in the pen's colours, the door in its window's).
std::string first_difference(const Screen& expected, const std::string& capture)
{
    Screen pane(video_rows, pane_output(capture));
    for (int row = 1; row <= video_window_bottom; ++row) {
        for (int col = 1; col <= video_columns; ++col) {
            PtyCell want = vterm_screen_cell(expected.screen, row, col);
            PtyCell got = vterm_screen_cell(pane.screen, row, col);
            if (got.ch == want.ch && (want.ch == U' ' || cell_attribute(got) == cell_attribute(want)))
                continue;
            char where[160];
            std::snprintf(where, sizeof where, "row %d column %d: the pane U+%04X/%02X, libvterm's U+%04X/%02X", row,
                          col, unsigned(got.ch), cell_attribute(got), unsigned(want.ch), cell_attribute(want));
            return where;
        }
    }
    return "";
}

// A node whose caller is at the sysop's keyboard, its title in a file.
struct LocalNode {
    bench::DoorNode node;
    Screen expected;
    std::string under;  // the profiler the door runs under, empty for none

    LocalNode(const std::string& title, const std::string& profiler)
        : node(title, "0")
        , expected(video_window_bottom, as_utf8(door_output(title)))
        , under(profiler)
    {
        write_file(node.dir.path + "/tmux.conf", tmux_config);
        write_file(node.dir.path + "/door.under", under);
    }
};

// The door in its own tmux server, from its start to its end.
struct PaneRun {
    const LocalNode& local;
    std::string socket;
    pid_t door = -1;

    PaneRun(const LocalNode& node, const std::string& self)
        : local(node)
        , socket(node.node.dir.path + "/tmux.sock")
    {
        std::remove((dir() + "/door.pid").c_str());
        std::remove((dir() + "/door.usage").c_str());
        Child started = tmux({"-f", dir() + "/tmux.conf", "new-session", "-d", "-x", "80", "-y", "25", "-s", "door",
                              "'" + self + "' " + door_mode + " '" + dir() + "'"});
        if (started.status != 0)
            fail("tmux did not start: " + started.output);
        if (!wait_until(start_timeout_ms, [&] { return std::filesystem::exists(dir() + "/door.pid"); }))
            fail("the door did not start");
        door = pid_t(std::stol(read_file(dir() + "/door.pid")));
    }
    ~PaneRun() { end(); }

    const std::string& dir() const { return local.node.dir.path; }

    Child tmux(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-S", socket});
        return child_run({"tmux", args, {"TMUX"}, ""});  // its own server, whatever tmux it runs in
    }

    // The pane's rows, with their colours as escape sequences or as text.
    std::string capture(bool colours) const
    {
        std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", "door"};
        if (colours)
            args.push_back("-e");
        return tmux(args).output;
    }

    bool door_ended() const { return std::filesystem::exists(dir() + "/door.usage"); }

    void end()
    {
        if (door > 0)
            kill(door, SIGKILL);
        door = -1;
        tmux({"kill-server"});
    }

    // Ends the run; main reports the failure once the nodes are gone.
    [[noreturn]] void fail(const std::string& what)
    {
        end();
        throw std::runtime_error(what);
    }

    void fail_if_ended(const std::string& before)
    {
        if (door_ended())
            fail("the door ended before " + before + ":\n" + capture(false));
    }

    // Waits for the text on the pane, which then holds until a key.
    void wait_for_text(const std::string& text)
    {
        bool shown = wait_until(screen_timeout_ms,
                                [&] { return capture(false).find(text) != std::string::npos || door_ended(); });
        fail_if_ended("showing \"" + text + "\"");
        if (!shown)
            fail("the pane did not show \"" + text + "\" in time:\n" + capture(false));
    }

    // Waits for the door's final screen and ends the door; its processor time.
    double finish()
    {
        std::string difference;
        bool drawn = wait_until(screen_timeout_ms, [&] {
            return (difference = first_difference(local.expected, capture(true))).empty() || door_ended();
        });
        fail_if_ended("its final screen");
        if (!drawn)
            fail("the pane's final screen differs from libvterm's (" + difference + "):\n" + capture(false));
        // A profiler writes its figures when the door ends as on a signal of its own.
        kill(door, local.under.empty() ? SIGKILL : SIGTERM);
        door = -1;
        if (!wait_until(start_timeout_ms, [&] { return door_ended(); }))
            fail("the door's processor time did not come");
        double cpu_s = double(std::stoll(read_file(dir() + "/door.usage"))) / 1e6;
        end();
        return cpu_s;
    }
};

// The door's processor time for its title, from its start to its end.
double door_cpu_s(const LocalNode& node, const std::string& self, bool paged)
{
    PaneRun run(node, self);
    if (paged) {
        run.wait_for_text(bench::more_prompt);
        run.tmux({"send-keys", "-t", "door", "N"});
    }
    return run.finish();
}

std::string self_path()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace

int main(int argc, char** argv)
try {
    if (argc == 3 && std::strcmp(argv[1], door_mode) == 0)
        return run_door(argv[2]);
    bench::Options options = bench::parse_options(argc, argv, default_mb);
    const bench::StreamShape& shape = bench::shapes[options.shape < 0 ? 0 : options.shape];
    std::vector<std::string> chunks = bench::stream_chunks(shape, options.bytes);
    std::string title;
    for (const std::string& chunk : chunks)
        title += chunk;
    std::string self = self_path();
    std::string under;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--under") == 0)
            under = argv[i + 1];
    LocalNode full(title, under);
    LocalNode one_line(title.substr(0, title.find('\n') + 1), under);

    // The pass with the best rate: the processor times of its two runs.
    double best_rate = 0, best_drawn = 0, best_start_and_end = 0;
    auto ours = [&] {
        double start_and_end = door_cpu_s(one_line, self, false);
        double drawn = door_cpu_s(full, self, true);
        double rate = double(title.size()) / (1 << 20) / (drawn - start_and_end);
        if (rate > best_rate) {
            best_rate = rate;
            best_drawn = drawn;
            best_start_and_end = start_and_end;
        }
        return rate;
    };
    if (options.ours_only) {
        ours();
        std::printf("%-10s kelv drawing on tmux %.2f MB/s of processor time (%.4f s, less %.4f s with a one-line "
                    "title), %zu bytes\n",
                    shape.name, best_rate, best_drawn, best_start_and_end, title.size());
        return 0;
    }
    bench::Rates rates = bench::best_of_passes(bench::passes, ours, [&] { return bench::libvterm_mb_per_s(chunks); });
    std::printf("%-10s kelv drawing on tmux %.1f MB/s of processor time (%.4f s, less %.4f s with a one-line title), "
                "libvterm %.1f MB/s, ratio %.2f (goal 3.00); the screens agree\n",
                shape.name, rates.ours, best_drawn, best_start_and_end, rates.reference, rates.ours / rates.reference);
    return 0;
} catch (const std::exception& failure) {
    bench::fail(failure.what());
}
