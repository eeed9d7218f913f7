// The sysop's monitor of a multi-node BBS: every door console socket below a
// directory in one grid (node, caller, time left, what the door shows), and
// any node full screen with the sysop's keys, drawn as the door's own
// terminal draws it; the recordings the doors kept of their calls, listed
// and replayed (replay.h), or one replayed alone (--replay). A host program,
// like the front door: it is not one of the machine's programs, but it speaks
// the console's messages and draws screen memory with the machine's own
// routines.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/host/console_protocol.h"
#include "machine/host/keys.h"
#include "machine/host/screen_paint.h"
#include "tools/common/node_console.h"
#include "tools/kelvmon/glyphs.h"
#include "tools/kelvmon/recordings.h"
#include "tools/kelvmon/replay.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace fs = std::filesystem;

namespace {

const char usage[] = "usage: kelvmon [DIR]\n"
                     "       kelvmon --replay FILE [--speed N]\n"
                     "       kelvmon --help | --version\n"
                     "Shows every door console socket below DIR (default: the current directory;\n"
                     "the front door puts node N's at DIR/nodeN/console.sock) in a grid of nodes.\n"
                     "Arrow keys or the node number and Enter open a node full screen, with the\n"
                     "sysop's keys going to its door; Ctrl-] goes back to the grid; r lists the\n"
                     "recordings kept (KELV_RECORD, else DIR/recordings) to replay one; q leaves.\n"
                     "--replay plays a call's recording at its own pace (N times faster): Space\n"
                     "pauses, Left and Right step between the caller's keys, q leaves.\n";

const char* const socket_name = "console.sock";
constexpr int search_depth = 3;  // DIR/nodeN/console.sock and a little deeper
constexpr int64_t scan_interval_ms = 1000;
constexpr int64_t gone_shown_ms = 60000;  // an ended node stays in the grid this long
constexpr int poll_interval_ms = 250;
constexpr int64_t answer_wait_ms = 2000;  // a door that has not greeted us by then is busy, tried again later
constexpr int esc_wait_ms = 50;
constexpr double max_speed = 1e6;
constexpr uint8_t ctrl_bracket = 0x1D;
constexpr uint8_t scan_up = 0x48;
constexpr uint8_t scan_down = 0x50;
constexpr uint8_t char_enter = 0x0D;
constexpr uint8_t char_backspace = 0x08;

struct Node {
    std::string path;
    int number = 0;  // of the nodeN directory it is in, 0 when none
    int fd = -1;
    bool busy = false;  // its door did not take or answer the connection: tried again at the next scan
    int64_t connected_at_ms = 0;
    bool gone = false;
    int64_t gone_at_ms = 0;
    ConsoleView view{};
    uint64_t frames_drawn = 0;
    uint64_t bells_rung = 0;
    std::string caller;
    std::string time_left;
};

struct Monitor {
    std::string dir;
    std::vector<Node> nodes;
    size_t selected = 0;
    int opened = -1;  // the node shown full screen, -1: the grid
    std::string typed_number;
    int64_t last_scan_ms = -scan_interval_ms;
    ScreenPaint paint{};
    bool utf8 = true;  // the terminal shows CP437's glyphs; else their ASCII stand-ins
    KeyDecoder decoder{};
    bool quit = false;
    bool listing = false;      // the list of recordings, over the grid
    bool replaying = false;    // a recording played, over the list
    bool replay_only = false;  // kelvmon --replay: nothing behind the replay
    RecordingList recordings;
    Replay replay;
};

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t resize_pending = 0;

void on_stop(int)
{
    stop_requested = 1;
}
void on_window_change(int)
{
    resize_pending = 1;
}

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// --- the nodes

int node_number_of(const fs::path& socket)
{
    std::string name = socket.parent_path().filename().string();
    size_t digits = name.find_first_of("0123456789");
    if (digits == std::string::npos || name.find_first_not_of("0123456789", digits) != std::string::npos)
        return 0;
    return std::atoi(name.c_str() + digits);
}

// The process at the other end is the socket's owner: no other user's
// program put itself in the door's place.
bool peer_owns(int fd, const struct stat& st)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == st.st_uid;
}

enum class Connect { done, busy, refused };

// Never blocks: a door whose queue is full, or that does not take the
// connection at once, is busy.
Connect connect_to(const std::string& path, int& fd)
{
    fd = -1;
    sockaddr_un a{};
    struct stat st { };
    if (path.size() >= sizeof a.sun_path || lstat(path.c_str(), &st) != 0 || !node_socket_trusted(st))
        return Connect::refused;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return Connect::busy;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        bool busy = errno == EAGAIN || errno == EINPROGRESS || errno == EINTR;
        close(s);
        return busy ? Connect::busy : Connect::refused;
    }
    struct stat now { };
    if (lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev || !peer_owns(s, st)) {
        close(s);
        return Connect::refused;
    }
    fd = s;
    return Connect::done;
}

void mark_gone(Node& node)
{
    if (node.fd >= 0)
        close(node.fd);
    node.fd = -1;
    node.gone = true;
    node.gone_at_ms = now_ms();
}

std::vector<std::string> sockets_below(const std::string& dir)
{
    std::vector<std::string> found;
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it.depth() >= search_depth)
            it.disable_recursion_pending();
        if (it->path().filename() == socket_name && it->is_socket(error))
            found.push_back(it->path().string());
    }
    return found;
}

Node* node_at(Monitor& m, const std::string& path)
{
    for (Node& node : m.nodes)
        if (node.path == path)
            return &node;
    return nullptr;
}

// A door that has not greeted us within the wait is busy.
void give_up_unanswered(Node& node)
{
    if (node.fd < 0 || node.view.greeted || now_ms() - node.connected_at_ms < answer_wait_ms)
        return;
    close(node.fd);
    node.fd = -1;
    node.busy = true;
}

// New doors are attached to; a door on a node that had ended starts afresh;
// a busy one is tried again.
void scan(Monitor& m)
{
    m.last_scan_ms = now_ms();
    for (const std::string& path : sockets_below(m.dir)) {
        Node* known = node_at(m, path);
        if (known && !known->gone && !known->busy)
            continue;
        int fd = -1;
        Connect tried = connect_to(path, fd);
        if (tried == Connect::refused || (tried == Connect::busy && known))
            continue;
        if (!known) {
            m.nodes.emplace_back();
            known = &m.nodes.back();
        }
        // A door still ending may answer once more: its caller stays shown
        // until the screen names another.
        Node fresh{};
        fresh.caller = known->caller;
        fresh.time_left = known->time_left;
        *known = fresh;
        known->path = path;
        known->number = node_number_of(path);
        known->fd = fd;
        known->busy = tried == Connect::busy;
        known->connected_at_ms = now_ms();
    }
    int64_t now = now_ms();
    std::string opened = m.opened >= 0 ? m.nodes[size_t(m.opened)].path : "";
    std::erase_if(m.nodes, [&](const Node& n) { return n.gone && now - n.gone_at_ms >= gone_shown_ms; });
    std::sort(m.nodes.begin(), m.nodes.end(), [](const Node& a, const Node& b) {
        return a.number != b.number ? a.number < b.number : a.path < b.path;
    });
    m.opened = -1;
    for (size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i].path == opened)
            m.opened = int(i);
    if (m.selected >= m.nodes.size())
        m.selected = m.nodes.empty() ? 0 : m.nodes.size() - 1;
}

// --- what a node's screen says

void read_status(Node& node)
{
    node_read_caller(node.view, node.caller, node.time_left);
}

const char* state_of(const Node& node)
{
    if (node.gone)
        return "gone";
    if (node.busy || !node.view.greeted)
        return "busy";
    return node_screen_state(node.view);
}

// What the door sent is taken in; a door that ended, or sent what this
// monitor cannot follow, is gone.
void take_from(Node& node)
{
    uint8_t bytes[8192];
    ssize_t n = recv(node.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0 || !console_view_feed(node.view, bytes, size_t(n))) {
        mark_gone(node);
        return;
    }
    read_status(node);
}

void send_message(Node& node, const std::vector<uint8_t>& message)
{
    if (node.fd >= 0 && send(node.fd, message.data(), message.size(), MSG_NOSIGNAL) < 0)
        mark_gone(node);
}

// --- the terminal

bool start_terminal(Monitor& m)
{
    m.utf8 = locale_takes_utf8();
    if (!screen_paint_open(m.paint))
        return false;
    struct sigaction winch { };
    winch.sa_handler = on_window_change;
    sigemptyset(&winch.sa_mask);
    sigaction(SIGWINCH, &winch, nullptr);
    return true;
}

void take_resize(Monitor& m)
{
    if (!resize_pending)
        return;
    resize_pending = 0;
    screen_paint_resize(m.paint);
    clearok(curscr, TRUE);
}

void draw_grid(Monitor& m)
{
    erase();
    curs_set(0);
    attr_set(A_BOLD, 0, nullptr);
    mvprintw(0, 1, "kelvmon: %zu node%s below %s", m.nodes.size(), m.nodes.size() == 1 ? "" : "s", m.dir.c_str());
    mvprintw(2, 1, "%-6s%-32s%-11s%s", "Node", "Caller", "Time left", "State");
    attr_set(A_NORMAL, 0, nullptr);
    int rows = getmaxy(stdscr);
    for (size_t i = 0; i < m.nodes.size() && int(i) + 3 < rows - 2; ++i) {
        const Node& node = m.nodes[i];
        attr_set(i == m.selected ? A_REVERSE : A_NORMAL, 0, nullptr);
        std::string number = node.number ? std::to_string(node.number) : "-";
        mvprintw(int(i) + 3, 1, "%-6s%-32.31s%-11s%-6s", number.c_str(), shown_cp437(m.utf8, node.caller).c_str(),
                 node.time_left.c_str(), state_of(node));
    }
    attr_set(A_NORMAL, 0, nullptr);
    if (m.nodes.empty())
        mvprintw(3, 1, "No door console is running below this directory.");
    mvprintw(rows - 1, 1, "Up/Down, Enter or number+Enter: open  Ctrl-] back  r: recordings  q: quit  %s",
             m.typed_number.c_str());
    refresh();
}

void draw_node(Monitor& m)
{
    Node& node = m.nodes[size_t(m.opened)];
    if (node.view.bells > node.bells_rung)
        beep();
    node.bells_rung = node.view.bells;
    if (node.view.frames == node.frames_drawn && m.paint.shadow_valid)
        return;
    node.frames_drawn = node.view.frames;
    uint8_t stand_ins[paint_bytes];
    if (screen_paint(m.paint, shown_screen(m.utf8, node.view.screen, stand_ins), node.view.cursor))
        refresh();
}

void open_node(Monitor& m, size_t index)
{
    if (index >= m.nodes.size() || m.nodes[index].gone || m.nodes[index].fd < 0 || !m.nodes[index].view.greeted)
        return;
    m.selected = index;
    m.opened = int(index);
    screen_paint_invalidate(m.paint);
    clearok(curscr, TRUE);
}

void back_to_grid(Monitor& m)
{
    std::vector<uint8_t> release;
    console_put_message(release, console_msg_release, nullptr, 0);
    send_message(m.nodes[size_t(m.opened)], release);
    m.opened = -1;
    clearok(curscr, TRUE);
}

void open_typed_number(Monitor& m)
{
    int number = std::atoi(m.typed_number.c_str());
    m.typed_number.clear();
    for (size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i].number == number)
            open_node(m, i);
}

void open_recordings(Monitor& m)
{
    m.recordings.dir = recordings_dir(m.dir);
    recording_list_load(m.recordings);
    m.listing = true;
    clearok(curscr, TRUE);
}

void start_replay(Monitor& m)
{
    if (m.recordings.selected >= m.recordings.entries.size())
        return;
    std::string error;
    m.replay = Replay{};
    const std::string& path = m.recordings.entries[m.recordings.selected].path;
    if (!replay_open(m.replay, path, 1, now_ms(), error)) {
        m.recordings.problem = fs::path(path).filename().string() + ": " + error;
        return;
    }
    m.replaying = true;
    screen_paint_invalidate(m.paint);
    clearok(curscr, TRUE);
}

void leave_replay(Monitor& m, ReplayKey how)
{
    replay_close(m.replay);
    m.replaying = false;
    if (m.replay_only)
        m.quit = true;
    else if (how == ReplayKey::back)
        m.listing = false;
    clearok(curscr, TRUE);
}

void list_key(Monitor& m, const BiosKey& key)
{
    size_t& selected = m.recordings.selected;
    if (key.character == 0x1B || key.character == 'q' || key.character == 'Q') {
        m.listing = false;
        clearok(curscr, TRUE);
    } else if (key.character == 0 && key.scan == scan_up) {
        selected = selected > 0 ? selected - 1 : 0;
    } else if (key.character == 0 && key.scan == scan_down) {
        if (selected + 1 < m.recordings.entries.size())
            ++selected;
    } else if (key.character == char_enter) {
        start_replay(m);
    }
}

void grid_key(Monitor& m, const BiosKey& key)
{
    if (key.character == 'q' || key.character == 'Q' || key.character == 0x03) {
        m.quit = true;
    } else if (key.character == 'r' || key.character == 'R') {
        open_recordings(m);
    } else if (key.character == 0 && key.scan == scan_up) {
        m.selected = m.selected > 0 ? m.selected - 1 : 0;
    } else if (key.character == 0 && key.scan == scan_down) {
        if (m.selected + 1 < m.nodes.size())
            ++m.selected;
    } else if (key.character >= '0' && key.character <= '9' && m.typed_number.size() < 2) {
        m.typed_number += char(key.character);
    } else if (key.character == char_backspace && !m.typed_number.empty()) {
        m.typed_number.pop_back();
    } else if (key.character == char_enter) {
        if (m.typed_number.empty())
            open_node(m, m.selected);
        else
            open_typed_number(m);
    }
}

void node_key(Monitor& m, const BiosKey& key)
{
    if (key.character == ctrl_bracket) {
        back_to_grid(m);
        return;
    }
    std::vector<uint8_t> message;
    console_put_key(message, key.scan, key.character);
    send_message(m.nodes[size_t(m.opened)], message);
}

void take_keys(Monitor& m, bool readable)
{
    std::vector<BiosKey> keys;
    uint8_t bytes[256];
    ssize_t n = readable ? read(STDIN_FILENO, bytes, sizeof bytes) : 0;
    if (readable && n <= 0 && errno != EINTR && errno != EAGAIN)
        m.quit = true;
    if (n > 0)
        key_decoder_feed(m.decoder, bytes, size_t(n), keys);
    else
        key_decoder_flush(m.decoder, keys);  // no more came in time: a lone Esc
    for (const BiosKey& key : keys) {
        if (m.replaying) {
            ReplayKey done = replay_key(m.replay, key, now_ms());
            if (done != ReplayKey::played)
                leave_replay(m, done);
        } else if (m.listing) {
            list_key(m, key);
        } else if (m.opened >= 0) {
            node_key(m, key);
        } else {
            grid_key(m, key);
        }
    }
}

int run(Monitor& m)
{
    if (!start_terminal(m)) {
        std::fprintf(stderr, "kelvmon: cannot use this terminal\n");
        replay_close(m.replay);
        return 1;
    }
    while (!m.quit && !stop_requested) {
        for (Node& node : m.nodes)
            give_up_unanswered(node);
        if (!m.replay_only && now_ms() - m.last_scan_ms >= scan_interval_ms)
            scan(m);
        take_resize(m);
        if (m.opened >= 0 && m.nodes[size_t(m.opened)].fd < 0)
            m.opened = -1;
        int wait_ms = poll_interval_ms;
        if (m.replaying) {
            int due_ms = replay_advance(m.replay, now_ms());
            wait_ms = due_ms < 0 ? poll_interval_ms : std::min(due_ms, poll_interval_ms);
            replay_draw(m.replay, m.paint, m.utf8, now_ms());
        } else if (m.listing) {
            recording_list_draw(m.recordings, m.utf8);
        } else if (m.opened >= 0) {
            draw_node(m);
        } else {
            draw_grid(m);
        }

        std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}};
        for (const Node& node : m.nodes)
            if (node.fd >= 0)
                fds.push_back({node.fd, POLLIN, 0});
        int r = poll(fds.data(), fds.size(), m.decoder.count > 0 ? std::min(esc_wait_ms, wait_ms) : wait_ms);
        if (r < 0)
            continue;
        for (Node& node : m.nodes)
            for (const pollfd& p : fds)
                if (node.fd >= 0 && p.fd == node.fd && p.revents)
                    take_from(node);
        if (fds[0].revents || m.decoder.count > 0)
            take_keys(m, fds[0].revents != 0);
    }
    for (Node& node : m.nodes)
        if (node.fd >= 0)
            close(node.fd);
    replay_close(m.replay);
    curs_set(1);
    endwin();
    return 0;
}

// --speed's N: a number above 0.
bool read_speed(const std::string& text, double& speed)
{
    char* end = nullptr;
    speed = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(speed) && speed > 0 && speed <= max_speed;
}

}  // namespace

int main(int argc, char** argv)
{
    Monitor m;
    m.dir = ".";
    std::string replay_file, speed_text;
    bool dir_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("kelvmon (Kelvane) %s\n", KELV_VERSION);
            return 0;
        }
        if ((arg == "--replay" || arg == "--speed") && i + 1 < argc) {
            (arg == "--replay" ? replay_file : speed_text) = argv[++i];
            continue;
        }
        if (arg.starts_with("-") || dir_given) {
            std::fputs(usage, stderr);
            return 2;
        }
        m.dir = arg;
        dir_given = true;
    }
    double speed = 1;
    if ((!speed_text.empty() && replay_file.empty()) || (!replay_file.empty() && dir_given)) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!speed_text.empty() && !read_speed(speed_text, speed)) {
        std::fprintf(stderr, "kelvmon: --speed %s: not a number above 0\n", speed_text.c_str());
        return 2;
    }
    std::error_code error;
    if (!replay_file.empty()) {
        std::string problem;
        if (!replay_open(m.replay, replay_file, speed, now_ms(), problem)) {
            std::fprintf(stderr, "kelvmon: %s: %s\n", replay_file.c_str(), problem.c_str());
            return 1;
        }
        m.replaying = m.replay_only = true;
    } else if (!fs::is_directory(m.dir, error)) {
        std::fprintf(stderr, "kelvmon: %s is not a directory\n", m.dir.c_str());
        return 1;
    }
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "kelvmon: needs a terminal\n");
        replay_close(m.replay);
        return 1;
    }
    struct sigaction stop { };
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return run(m);
}
