// The BBS's answering side, for the demo: listens for telnet callers on a
// loopback port, and for each caller takes a free node, writes TRIBBS.SYS for
// the demo user and starts the door on that node with the connection as its
// COM1. The door runs headless with its sysop console on a socket in the
// node's directory, where kelvmon watches it, or in a tmux window of its own. A host program, standing in for the BBS:
// it is not one of the machine's programs.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/caller_charset.h"

namespace fs = std::filesystem;

namespace {

const char usage[] = "usage: front_door [--port N] [--listen ADDR] [--nodes N] [--per-address N] [--dir DIR]\n"
                     "                  [--files DIR] [--tmux] [--hard] [--charset cp437|utf8|ascii|auto]\n"
                     "       front_door --help | --version\n"
                     "Answers telnet callers on ADDR:N (default 127.0.0.1:2323) and runs the door\n"
                     "for each on a free node of the demo BBS in DIR (default ./demo-nodes, made\n"
                     "when missing), up to the given number of nodes at once (default 4), and at\n"
                     "most --per-address nodes (default 2) for callers from one address. The door's\n"
                     "title screens and warning template (kelv.cop, kelv.bop, kelv.msg) are\n"
                     "copied into DIR from the --files directory (default the demo's) where DIR\n"
                     "lacks them. With --tmux each door runs in a window of the current tmux\n"
                     "session, the sysop's view; otherwise headless, its local messages in\n"
                     "DIR/nodeN/door.out and its sysop console on DIR/nodeN/console.sock, where\n"
                     "kelvmon DIR shows every node.\n"
                     "Ctrl-C or SIGTERM stops answering; calls in progress finish, and a second\n"
                     "Ctrl-C ends them through the door's own exit (with --hard, the first does).\n"
                     "--charset: what the callers' terminals show; auto (the default) asks each\n"
                     "caller's terminal for its type and, unless that names a BBS terminal, where\n"
                     "its cursor goes after a UTF-8 character: one column is UTF-8; otherwise a\n"
                     "terminal of today (xterm, PuTTY, screen and the like) is served ASCII and\n"
                     "any other CP437.\n"
                     "Call in with: telnet localhost N\n";

constexpr int default_port = 2323;
constexpr int default_nodes = 4;
constexpr int default_per_address = 2;
constexpr int max_nodes = 99;
constexpr int watch_interval_ms = 500;
constexpr int handover_timeout_ms = 10000;
// Telling the caller's terminal takes two answers of a second each at most;
// a call whose door has not started by then is hung up and its node freed.
constexpr int detection_deadline_ms = 5000;
// A caller told that every node is busy is heard out this long, so that what
// it sent meanwhile does not reset the connection before it reads the news.
constexpr int busy_linger_ms = 2000;
constexpr size_t busy_lingering_max = 256;
const char* const default_listen = "127.0.0.1";
const char busy_message[] = "\r\nAll nodes are busy. Please call again later.\r\n";

const char* const demo_caller = "Demo Caller";
const char* const demo_phone = "555-867-5309";
const char* const demo_birth_date = "04/01/70";
const char* const demo_sysop = "Demo Sysop";
const char* const demo_bbs = "Kelvane Demo BBS";
const char* const demo_rate = "38400";
const char* const demo_port = "1";

// Past auto, in the order of CallerCharset.
enum class Charset { auto_detect, cp437, utf8, ascii };

struct Options {
    int port = default_port;
    std::string listen = default_listen;
    int nodes = default_nodes;
    int per_address = default_per_address;
    std::string dir = "demo-nodes";
    std::string files;  // empty: the demo's
    bool tmux = false;
    Charset charset = Charset::auto_detect;
    bool hard = false;  // stopping ends the calls in progress too
};

const char* const charset_names[] = {"auto", "cp437", "utf8", "ascii"};

using Clock = std::chrono::steady_clock;

// Where a call comes from.
struct Caller {
    std::string address;
    int port = 0;
};

struct Node {
    pid_t door = 0;  // 0 while the node is free
    bool our_child = false;
    Caller caller;
    int starting_fd = -1;  // readable (at its end) once the door has been started; -1 after
    Clock::time_point deadline{};
    uintmax_t log_size = 0;  // kelv.log's length when the call began
};

// A busy caller's connection, heard out before it is closed.
struct Lingering {
    int fd;
    Clock::time_point until;
};

volatile sig_atomic_t stop_requests = 0;

void on_stop(int)
{
    stop_requests = stop_requests + 1;
}

Caller caller_of(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    Caller c;
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        c.port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        c.port = ntohs(v6.sin6_port);
    }
    c.address = host;
    return c;
}

// The local time as ISO 8601 with its offset: 2026-03-06T14:05:09+01:00.
std::string iso_local_time()
{
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[40];
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    std::string stamp(text, n);
    if (stamp.size() >= 5)
        stamp.insert(stamp.size() - 2, ":");
    return stamp;
}

// One line of the log: the time, then the node (0: none) and the caller's
// address and port (when known), then what happened.
void log_line(int node, const Caller* caller, const char* format, ...) __attribute__((format(printf, 3, 4)));

void log_line(int node, const Caller* caller, const char* format, ...)
{
    std::string prefix = iso_local_time();
    if (node > 0)
        prefix += " node " + std::to_string(node);
    if (caller) {
        bool v6 = caller->address.find(':') != std::string::npos;
        prefix += " " + (v6 ? "[" + caller->address + "]" : caller->address) + ":" + std::to_string(caller->port);
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s: %s\n", prefix.c_str(), text);
    std::fflush(stdout);
}

std::string program_dir()
{
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).parent_path().string();
}

// Installed, the demo's files are in share/kelvane beside bin; in the build
// tree, in the sources.
fs::path demo_files_dir()
{
    fs::path installed = fs::path(program_dir()) / KELV_INSTALLED_DEMO_FILES;
    return fs::exists(installed) ? installed : fs::path(KELV_DEMO_FILES);
}

// DOS text lines: each ends in CR LF. Readable by this user only: the drop
// file holds the answers to the caller's quiz.
bool write_dos_text(const fs::path& path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    return close(fd) == 0 && written;
}

std::string node_name(int n)
{
    return "NODE" + std::to_string(n);
}

std::string console_socket(const Options& options, int n)
{
    return fs::absolute(fs::path(options.dir) / ("node" + std::to_string(n)) / "console.sock").string();
}

bool parse_number(const char* text, int low, int high, int& out)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < low || value > high)
        return false;
    out = int(value);
    return true;
}

// What is wrong with the command line, naming the option; empty when nothing is.
std::string parse_options(int argc, char** argv, Options& options)
{
    const std::string nodes_range = "from 1 to " + std::to_string(max_nodes);
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool has_value = i + 1 < argc;
        if (option == "--tmux") {
            options.tmux = true;
        } else if (option == "--hard") {
            options.hard = true;
        } else if (option == "--port" || option == "--nodes" || option == "--per-address" || option == "--listen" ||
                   option == "--dir" || option == "--charset" || option == "--files") {
            if (!has_value)
                return option + " needs a value";
            std::string value = argv[++i];
            if (option == "--port" && !parse_number(value.c_str(), 1, 65535, options.port))
                return "--port " + value + ": not a port number from 1 to 65535";
            if (option == "--nodes" && !parse_number(value.c_str(), 1, max_nodes, options.nodes))
                return "--nodes " + value + ": not a number of nodes " + nodes_range;
            if (option == "--per-address" && !parse_number(value.c_str(), 1, max_nodes, options.per_address))
                return "--per-address " + value + ": not a number of nodes " + nodes_range;
            if (option == "--listen")
                options.listen = value;
            if (option == "--dir")
                options.dir = value;
            if (option == "--files")
                options.files = value;
            if (option == "--charset") {
                int found = -1;
                for (int c = 0; c < 4; ++c)
                    if (value == charset_names[c])
                        found = c;
                if (found < 0)
                    return "--charset " + value + ": not one of cp437, utf8, ascii, auto";
                options.charset = Charset(found);
            }
        } else {
            return "unknown option " + option;
        }
    }
    return "";
}

bool run_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The demo BBS: the door's files, one configuration file and one directory
// per node, and the TriBBS tree the warning messages go into.
bool prepare_bbs(const Options& options)
{
    std::error_code error;
    fs::create_directories(options.dir, error);
    if (error) {
        std::fprintf(stderr, "front_door: cannot make %s: %s\n", options.dir.c_str(), error.message().c_str());
        return false;
    }
    for (const char* name : {"kelv.cop", "kelv.bop", "kelv.msg"}) {
        fs::path target = fs::path(options.dir) / name;
        if (fs::exists(target))
            continue;
        fs::path source = (options.files.empty() ? demo_files_dir() : fs::path(options.files)) / name;
        if (!fs::copy_file(source, target, error)) {
            std::fprintf(stderr, "front_door: cannot copy %s: %s\n", source.c_str(), error.message().c_str());
            return false;
        }
    }
    // A Unix socket's path has room for 107 bytes.
    if (console_socket(options, options.nodes).size() >= sizeof(sockaddr_un::sun_path)) {
        std::fprintf(stderr, "front_door: %s is too long a path for the consoles' sockets\n",
                     console_socket(options, options.nodes).c_str());
        return false;
    }
    for (int n = 1; n <= options.nodes; ++n) {
        // The door serves its console there: no one else may write it.
        fs::path node_dir = fs::path(options.dir) / ("node" + std::to_string(n));
        fs::create_directories(node_dir);
        fs::permissions(node_dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, error);
        write_dos_text(fs::path(options.dir) / (node_name(n) + ".CFG"),
                       {"TRIBBS", "C:\\" + node_name(n), demo_bbs, demo_sysop, "0", "C:\\TRIBBS\\NODE1", "0", "1"});
    }
    if (fs::exists(fs::path(options.dir) / "TRIBBS" / "SYSDAT1.DAT"))
        return true;
    std::string drive = "KELV_DRIVE_C=" + fs::absolute(options.dir).string();
    std::string tribbs_make = program_dir() + "/tribbs_make";
    if (!run_and_wait({tribbs_make, "C:\\TRIBBS", "--node", "C:\\TRIBBS\\NODE1", "--user", demo_caller, "--user",
                       demo_sysop, "--sysop", demo_sysop, "--bbs", demo_bbs},
                      {drive, "KELV_CONSOLE=none"})) {
        std::fprintf(stderr, "front_door: %s could not make the TriBBS tree\n", tribbs_make.c_str());
        return false;
    }
    return true;
}

// The drop file the BBS leaves for the door: the demo user, remote at 38400
// on COM1.
void write_dropfile(const Options& options, int n)
{
    write_dos_text(fs::path(options.dir) / ("node" + std::to_string(n)) / "TRIBBS.SYS",
                   {"1", demo_caller, "0", "10", "0", "Y", "60", demo_phone, "0", demo_birth_date, std::to_string(n),
                    demo_port, demo_rate, "0", "0", "N", "0", "0", "Demo"});
}

// The listening socket on the numeric address, its queue as long as the
// system allows (the kernel cuts the request down to net.core.somaxconn), so
// that a burst of callers waits to be answered rather than being refused.
int listen_on(const std::string& address, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd >= 0 && (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, INT_MAX) != 0)) {
        int error = errno;
        close(fd);
        fd = -1;
        errno = error;
    }
    freeaddrinfo(found);
    return fd;
}

std::string door_path()
{
    return program_dir() + "/kelv";
}

// A headless door's local messages go to its node's door.out; neither file
// stays open beside the standard streams.
void redirect_door_output(const Options& options, int n)
{
    std::string out = (fs::path(options.dir) / ("node" + std::to_string(n)) / "door.out").string();
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
        close(log);
    }
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
}

const char* const line_options[] = {",telnet", ",telnet,utf8", ",telnet,ascii"};
const char* const served_names[] = {"CP437", "UTF-8", "ASCII"};

// What the caller's terminal takes, as the options say or as it tells;
// false for a client that the detection dropped, which is not served.
bool caller_charset(const Options& options, int n, const Caller* caller, int caller_fd, CallerCharset& charset)
{
    if (options.charset != Charset::auto_detect) {
        charset = CallerCharset(int(options.charset) - 1);
        return true;
    }
    CharsetFinding found = caller_charset_detect(caller_fd);
    std::string name = found.terminal_type.empty() ? "" : " (" + caller_printable(found.terminal_type) + ")";
    if (!found.dropped.empty()) {
        log_line(n, caller, "the caller's client%s was dropped: %s", name.c_str(), found.dropped.c_str());
        return false;
    }
    log_line(n, caller, "the caller's terminal%s is served %s: %s", name.c_str(), served_names[int(found.charset)],
             found.reason.c_str());
    charset = found.charset;
    return true;
}

// The door's environment: its COM1 is the caller's connection; headless, its
// console is served on the node's socket.
std::vector<std::string> door_environment(const Options& options, int n, int caller_fd, bool headless,
                                          CallerCharset charset)
{
    std::vector<std::string> env = {"KELV_COM1=fd:" + std::to_string(caller_fd) + line_options[int(charset)],
                                    "KELV_DRIVE_C=" + fs::absolute(options.dir).string()};
    if (headless)
        env.push_back("KELV_CONSOLE=socket:" + console_socket(options, n));
    return env;
}

[[noreturn]] void exec_door(const Options& options, int n, const Caller& caller, int caller_fd, bool headless)
{
    CallerCharset charset;
    if (!caller_charset(options, n, &caller, caller_fd, charset))
        _exit(1);
    if (headless)
        redirect_door_output(options, n);
    // The line is the one descriptor the door inherits besides the standard
    // streams, whatever the front door itself was started with.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    fcntl(caller_fd, F_SETFD, 0);
    for (const std::string& e : door_environment(options, n, caller_fd, headless, charset))
        putenv(strdup(e.c_str()));
    if (chdir(options.dir.c_str()) != 0)
        _exit(127);
    std::string config = node_name(n) + ".CFG";
    std::string door = door_path();
    execl(door.c_str(), door.c_str(), config.c_str(), static_cast<char*>(nullptr));
    std::perror(door.c_str());
    _exit(127);
}

const int stop_signals[] = {SIGINT, SIGTERM};

void block_stop_signals(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : stop_signals)
        sigaddset(&set, signal);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The child's signals as a program's start with: a stop meant for the call
// ends it while it is still being answered, and one that came between the
// fork and here is taken now.
void reset_signals_in_child()
{
    for (int signal : stop_signals)
        std::signal(signal, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    block_stop_signals(false);
}

// started_fd: the front door's end of a pipe that closes when the door has
// been started (the child's end closes on exec).
pid_t start_headless(const Options& options, int n, const Caller& caller, int caller_fd, int& started_fd)
{
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0)
        return -1;
    block_stop_signals(true);
    pid_t pid = fork();
    if (pid == 0) {
        close(started[0]);
        reset_signals_in_child();
        // A session of its own: the Ctrl-C meant for the front door never reaches the call.
        setsid();
        exec_door(options, n, caller, caller_fd, true);
    }
    block_stop_signals(false);
    close(started[1]);
    if (pid < 0)
        close(started[0]);
    started_fd = pid < 0 ? -1 : started[0];
    return pid;
}

// --- tmux: the door runs in a window that tmux starts, so the connection
// is handed over through a Unix socket to a small helper in that window.

std::string handover_path(const Options& options, int n)
{
    return fs::absolute(fs::path(options.dir) / ("node" + std::to_string(n)) / "handover.sock").string();
}

bool send_fd(int channel, int fd)
{
    char byte = 'c';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

int receive_fd(int channel)
{
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel, &message, 0) != 1)
        return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

sockaddr_un unix_address(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// In the tmux window: takes the caller's connection and becomes the door.
int take_call(const Options& options, int n)
{
    std::string path = handover_path(options, n);
    int channel = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(path);
    if (channel < 0 || connect(channel, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    pid_t self = getpid();
    if (write(channel, &self, sizeof self) != ssize_t(sizeof self))
        return 1;
    Caller caller;
    int caller_fd = receive_fd(channel);
    close(channel);
    if (caller_fd < 0) {
        std::fprintf(stderr, "front_door: no connection handed over\n");
        return 1;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(caller_fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        caller = caller_of(peer);
    exec_door(options, n, caller, caller_fd, false);
}

pid_t start_in_tmux(const Options& options, int n, const Caller& caller, int caller_fd)
{
    std::string path = handover_path(options, n);
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0) {
        std::perror(path.c_str());
        if (listener >= 0)
            close(listener);
        return -1;
    }
    // Told here, so that the front door says what the caller's terminal takes
    // as in the other modes; the window's door is given the answer.
    CallerCharset charset;
    if (!caller_charset(options, n, &caller, caller_fd, charset)) {
        close(listener);
        return -1;
    }
    // Given as separate arguments, the command is run without a shell.
    bool started = run_and_wait({"/usr/bin/env", "tmux", "new-window", "-d", "-n", "node" + std::to_string(n),
                                 program_dir() + "/front_door", "--dir", fs::absolute(options.dir).string(), "--nodes",
                                 std::to_string(options.nodes), "--charset", charset_names[int(charset) + 1],
                                 "--take-call", std::to_string(n)},
                                {});
    pid_t door = -1;
    pollfd ready{listener, POLLIN, 0};
    if (started && poll(&ready, 1, handover_timeout_ms) > 0) {
        int channel = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        pid_t pid = -1;
        if (channel >= 0 && read(channel, &pid, sizeof pid) == ssize_t(sizeof pid) && send_fd(channel, caller_fd))
            door = pid;
        if (channel >= 0)
            close(channel);
    }
    close(listener);
    unlink(path.c_str());
    return door;
}

int free_node(const std::vector<Node>& nodes)
{
    for (size_t i = 1; i < nodes.size(); ++i)
        if (nodes[i].door == 0)
            return int(i);
    return 0;
}

int nodes_of_address(const std::vector<Node>& nodes, const std::string& address)
{
    int count = 0;
    for (size_t i = 1; i < nodes.size(); ++i)
        count += nodes[i].door != 0 && nodes[i].caller.address == address;
    return count;
}

fs::path incident_log(const Options& options)
{
    return fs::path(options.dir) / "kelv.log";
}

uintmax_t log_size(const Options& options)
{
    std::error_code error;
    uintmax_t size = fs::file_size(incident_log(options), error);
    return error ? 0 : size;
}

// What the incident log gained during the call (the nodes share the log;
// the demo's callers are all the one demo user).
std::string logged_during(const Options& options, const Node& node)
{
    uintmax_t size = log_size(options);
    if (size <= node.log_size)
        return "";
    int fd = open(incident_log(options).c_str(), O_RDONLY | O_CLOEXEC);
    std::string added(size_t(std::min<uintmax_t>(size - node.log_size, 4096)), '\0');
    ssize_t n = fd >= 0 ? pread(fd, added.data(), added.size(), off_t(node.log_size)) : -1;
    if (fd >= 0)
        close(fd);
    added.resize(size_t(std::max<ssize_t>(n, 0)));
    return added;
}

// The door's entry for a caller who failed the test.
std::string failure_in(const std::string& logged)
{
    for (const char* what : {"Phone Number", "Date of Birth"})
        if (logged.find(std::string("failed to know his ") + what) != std::string::npos)
            return std::string("; the caller failed the test (") + what + ") and was hung up";
    return "";
}

// The door's entry for a warning message it could not post, with its cause
// up to the end of its line.
std::string not_posted_in(const std::string& logged)
{
    const std::string entry = " The warning message to ";
    const std::string cause = " was not posted: ";
    size_t at = logged.find(entry);
    size_t from = at == std::string::npos ? at : logged.find(cause, at + entry.size());
    if (from == std::string::npos)
        return "";
    from += cause.size();
    size_t end = std::min(logged.find_first_of("\r\n", from), logged.size());
    return "; the warning message was not posted: " + logged.substr(from, end - from);
}

// How the door ended, from its status and the incident log.
std::string how_it_ended(const Options& options, const Node& node, int status, bool known)
{
    if (!known)
        return "the door has ended";
    if (WIFSIGNALED(status))
        return "the door was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
            ")";
    std::string logged = logged_during(options, node);
    std::string failed = failure_in(logged);
    int code = WEXITSTATUS(status);
    return "the door has ended, status " + std::to_string(code) +
        (failed.empty() ? (code == 0 ? "; the caller passed the test or left" : "") : failed) + not_posted_in(logged);
}

void free_node_of(Node& node)
{
    if (node.starting_fd >= 0)
        close(node.starting_fd);
    node = Node{};
}

// Nodes whose door has ended are free again.
void collect_ended(const Options& options, std::vector<Node>& nodes)
{
    for (size_t i = 1; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (node.door == 0)
            continue;
        int status = 0;
        bool ended = node.our_child ? waitpid(node.door, &status, WNOHANG) == node.door : kill(node.door, 0) != 0;
        if (!ended)
            continue;
        log_line(int(i), &node.caller, "%s", how_it_ended(options, node, status, node.our_child).c_str());
        free_node_of(node);
    }
}

// A call whose door has not started within the deadline (its caller still
// being told apart) is hung up: the answering child and all it started go.
void enforce_deadlines(std::vector<Node>& nodes, Clock::time_point now)
{
    for (size_t i = 1; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (node.starting_fd < 0 || now < node.deadline)
            continue;
        kill(-node.door, SIGKILL);
        kill(node.door, SIGKILL);
        while (waitpid(node.door, nullptr, 0) < 0 && errno == EINTR) { }
        log_line(int(i), &node.caller, "the caller was not told apart within %d s; hung up",
                 detection_deadline_ms / 1000);
        free_node_of(node);
    }
}

// The door of a call has been started: its answering child's end of the pipe closed.
void note_started(Node& node)
{
    char byte;
    if (read(node.starting_fd, &byte, 1) > 0)
        return;
    close(node.starting_fd);
    node.starting_fd = -1;
}

void hear_out(std::vector<Lingering>& lingering, Clock::time_point now)
{
    std::erase_if(lingering, [&](const Lingering& l) {
        char bytes[4096];
        ssize_t n;
        while ((n = recv(l.fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) { }
        bool over = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || now >= l.until;
        if (over)
            close(l.fd);
        return over;
    });
}

void tell_busy(std::vector<Lingering>& lingering, int caller_fd)
{
    send(caller_fd, busy_message, sizeof busy_message - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(caller_fd, SHUT_WR);
    if (lingering.size() >= busy_lingering_max) {
        close(caller_fd);
        return;
    }
    lingering.push_back({caller_fd, Clock::now() + std::chrono::milliseconds(busy_linger_ms)});
}

void answer(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering, int caller_fd,
            const Caller& caller)
{
    int n = free_node(nodes);
    int held = nodes_of_address(nodes, caller.address);
    if (n == 0 || held >= options.per_address) {
        tell_busy(lingering, caller_fd);
        if (n == 0)
            log_line(0, &caller, "every node is busy");
        else
            log_line(0, &caller, "its address holds %d node(s) already, the most it may", held);
        return;
    }
    int flags = fcntl(caller_fd, F_GETFL);
    fcntl(caller_fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(caller_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    write_dropfile(options, n);
    Node node{0, !options.tmux, caller};
    node.log_size = log_size(options);
    pid_t door = options.tmux ? start_in_tmux(options, n, caller, caller_fd)
                              : start_headless(options, n, caller, caller_fd, node.starting_fd);
    close(caller_fd);  // the door has its own now
    if (door <= 0) {
        log_line(n, &caller, "the door could not be started");
        return;
    }
    node.door = door;
    node.deadline = Clock::now() + std::chrono::milliseconds(detection_deadline_ms);
    nodes[size_t(n)] = node;
    log_line(n, &caller, "a caller, door %d%s", int(door), options.tmux ? " in tmux window" : "");
}

int busy_nodes(const std::vector<Node>& nodes)
{
    int busy = 0;
    for (size_t i = 1; i < nodes.size(); ++i)
        busy += nodes[i].door != 0;
    return busy;
}

// One wait of at most timeout_ms on the listener (when given), the calls
// being started and the busy callers being heard out; then what came of it.
// True when a caller is waiting to be accepted.
bool watch(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering, int listener,
           int timeout_ms)
{
    std::vector<pollfd> fds;
    if (listener >= 0)
        fds.push_back({listener, POLLIN, 0});
    Clock::time_point now = Clock::now();
    for (size_t i = 1; i < nodes.size(); ++i) {
        if (nodes[i].starting_fd < 0)
            continue;
        fds.push_back({nodes[i].starting_fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nodes[i].deadline - now).count();
        timeout_ms = int(std::clamp<int64_t>(left + 1, 0, timeout_ms));
    }
    for (const Lingering& l : lingering) {
        fds.push_back({l.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.until - now).count();
        timeout_ms = int(std::clamp<int64_t>(left + 1, 0, timeout_ms));
    }
    poll(fds.data(), fds.size(), timeout_ms);  // a signal ends the wait early
    now = Clock::now();
    for (size_t i = 1; i < nodes.size(); ++i)
        for (const pollfd& p : fds)
            if (nodes[i].starting_fd >= 0 && p.fd == nodes[i].starting_fd && p.revents)
                note_started(nodes[i]);
    enforce_deadlines(nodes, now);
    hear_out(lingering, now);
    collect_ended(options, nodes);
    return listener >= 0 && (fds[0].revents & POLLIN);
}

// The front door's own descriptors that calls hold: busy callers being heard
// out, calls whose door is being started.
size_t descriptors_held(const std::vector<Node>& nodes, const std::vector<Lingering>& lingering)
{
    size_t held = lingering.size();
    for (size_t i = 1; i < nodes.size(); ++i)
        held += nodes[i].starting_fd >= 0;
    return held;
}

// A failed accept that took a connection which had gone already: the next
// caller in the queue may be taken at once.
bool caller_went_first(int error)
{
    for (int gone : {ECONNABORTED, EPROTO, ENOPROTOOPT, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH, ENONET,
                     EOPNOTSUPP, EPERM, ETIMEDOUT})
        if (error == gone)
            return true;
    return false;
}

// While accept fails for want of a descriptor or of memory, the callers stay
// in the queue and the listener sits out the waits, for 10 ms at first and
// twice as long after every failure in a row up to a second, or until one of
// the descriptors the calls hold is freed. The log tells once when such a
// spell begins and once when it ends, with the queue answered to its end.
struct AcceptPause {
    bool on = false;
    int wait_ms = 0;  // the last pause; 0 after a caller was taken
    Clock::time_point until{};
    size_t held = 0;  // the calls' descriptors when the last try failed
    Clock::time_point since{};
    int failures = 0;
};

constexpr int accept_retry_first_ms = 10;
constexpr int accept_retry_longest_ms = 1000;

// Whether the listener sits out the next wait: the pause's time has not
// come, and none of the calls' descriptors has been freed since it began.
bool accept_paused(const AcceptPause& pause, size_t held, Clock::time_point now)
{
    return pause.on && now < pause.until && held >= pause.held;
}

void accept_failed(AcceptPause& pause, int error, size_t held)
{
    Clock::time_point now = Clock::now();
    if (!pause.on) {
        log_line(0, nullptr, "cannot take the next caller from the queue: %s; trying again, at most a second apart",
                 std::strerror(error));
        pause = AcceptPause{};
        pause.on = true;
        pause.since = now;
    }
    pause.wait_ms = std::clamp(pause.wait_ms * 2, accept_retry_first_ms, accept_retry_longest_ms);
    pause.held = held;
    pause.until = now + std::chrono::milliseconds(pause.wait_ms);
    ++pause.failures;
}

void queue_answered(AcceptPause& pause)
{
    if (!pause.on)
        return;
    auto spell = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pause.since).count();
    log_line(0, nullptr, "every waiting caller taken from the queue again, after %d failed tries in %lld.%01lld s",
             pause.failures, static_cast<long long>(spell / 1000), static_cast<long long>(spell % 1000 / 100));
    pause = AcceptPause{};
}

// Every caller waiting in the queue, each answered before the next wait; the
// doors that ended meanwhile are collected before each, so that a node they
// freed serves it.
void answer_queue(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering, int listener,
                  AcceptPause& pause)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int caller = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (caller < 0) {
            int error = errno;
            if (caller_went_first(error))
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                queue_answered(pause);
            else if (error != EINTR)
                accept_failed(pause, error, descriptors_held(nodes, lingering));
            return;
        }
        pause.wait_ms = 0;
        collect_ended(options, nodes);
        answer(options, nodes, lingering, caller, caller_of(peer));
    }
}

// After the listening has stopped: the calls in progress finish, unless they
// are to end (--hard, or a second stop), which the doors do through their
// own exit path, as on a termination signal.
void finish_calls(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering)
{
    collect_ended(options, nodes);
    if (busy_nodes(nodes) > 0) {
        log_line(0, nullptr, "front door closed; %d call(s) in progress finish%s", busy_nodes(nodes),
                 options.hard ? "" : " (Ctrl-C again ends them)");
    }
    bool ending = false;
    while (busy_nodes(nodes) > 0 || !lingering.empty()) {
        if (!ending && (options.hard || stop_requests > 1) && busy_nodes(nodes) > 0) {
            ending = true;
            log_line(0, nullptr, "ending the calls in progress");
            for (size_t i = 1; i < nodes.size(); ++i)
                if (nodes[i].door != 0)
                    kill(nodes[i].door, SIGTERM);
        }
        watch(options, nodes, lingering, -1, watch_interval_ms);
    }
    log_line(0, nullptr, "front door closed");
}

int serve(const Options& options)
{
    if (options.tmux && !std::getenv("TMUX")) {
        std::fprintf(stderr, "front_door: --tmux needs to be run inside a tmux session\n");
        return 1;
    }
    if (access(door_path().c_str(), X_OK) != 0) {
        std::fprintf(stderr, "front_door: cannot run the door %s: %s\n", door_path().c_str(), std::strerror(errno));
        return 1;
    }
    // Nothing is made while the port cannot be had.
    int listener = listen_on(options.listen, options.port);
    if (listener < 0) {
        std::fprintf(stderr, "front_door: cannot listen on %s port %d: %s\n", options.listen.c_str(), options.port,
                     std::strerror(errno));
        return 1;
    }
    if (!prepare_bbs(options)) {
        close(listener);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    for (int signal : stop_signals)
        sigaction(signal, &stop, nullptr);
    std::printf("front door of %s: %d node%s in %s\n", demo_bbs, options.nodes, options.nodes == 1 ? "" : "s",
                options.dir.c_str());
    std::printf("call in with: telnet %s %d   (caller %s, phone %s, born %s)\n",
                options.listen == default_listen ? "localhost" : options.listen.c_str(), options.port, demo_caller,
                demo_phone, demo_birth_date);
    std::fflush(stdout);

    std::vector<Node> nodes(size_t(options.nodes) + 1);
    std::vector<Lingering> lingering;
    AcceptPause pause;
    while (stop_requests == 0) {
        Clock::time_point now = Clock::now();
        bool paused = accept_paused(pause, descriptors_held(nodes, lingering), now);
        int timeout_ms = watch_interval_ms;
        if (paused) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pause.until - now).count();
            timeout_ms = int(std::clamp<int64_t>(left + 1, 0, timeout_ms));
        }
        bool waiting = watch(options, nodes, lingering, paused ? -1 : listener, timeout_ms);
        // The end of a pause takes up the queue again without a wait on the listener.
        if (waiting || (paused && !accept_paused(pause, descriptors_held(nodes, lingering), Clock::now())))
            answer_queue(options, nodes, lingering, listener, pause);
    }
    close(listener);
    finish_calls(options, nodes, lingering);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int take_call_node = 0;
    std::vector<char*> rest = {argv[0]};
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("front_door (Kelvane) " KELV_VERSION);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--take-call") == 0 && i + 1 < argc)
            take_call_node = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    if (std::string wrong = parse_options(int(rest.size()), rest.data(), options); !wrong.empty()) {
        std::fprintf(stderr, "front_door: %s\nsee front_door --help\n", wrong.c_str());
        return 2;
    }
    if (take_call_node > 0)
        return take_call(options, take_call_node);
    return serve(options);
}
