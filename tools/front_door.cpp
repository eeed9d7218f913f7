// The BBS's answering side, for the demo: listens for telnet callers on a
// loopback port, and for each caller takes a free node, writes TRIBBS.SYS for
// the demo user and starts the door on that node with the connection as its
// COM1. The door runs headless with its sysop console on a socket in the
// node's directory, where kelvmon watches it, or in a tmux window of its own. A host program, standing in for the BBS:
// it is not one of the machine's programs.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/caller_charset.h"

namespace fs = std::filesystem;

namespace {

const char usage[] = "usage: front_door [--port N] [--nodes N] [--dir DIR] [--files DIR] [--tmux] [--hard]\n"
                     "                  [--charset cp437|utf8|ascii|auto]\n"
                     "       front_door --help | --version\n"
                     "Answers telnet callers on 127.0.0.1:N (default 2323) and runs the door for\n"
                     "each on a free node of the demo BBS in DIR (default ./demo-nodes, made when\n"
                     "missing), up to the given number of nodes at once (default 4). The door's\n"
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
constexpr int max_nodes = 99;
constexpr int watch_interval_ms = 500;
constexpr int handover_timeout_ms = 10000;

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
    int nodes = default_nodes;
    std::string dir = "demo-nodes";
    std::string files;  // empty: the demo's
    bool tmux = false;
    Charset charset = Charset::auto_detect;
    bool hard = false;  // stopping ends the calls in progress too
};

const char* const charset_names[] = {"auto", "cp437", "utf8", "ascii"};

struct Node {
    pid_t door = 0;  // 0 while the node is free
    bool our_child = false;
};

volatile sig_atomic_t stop_requests = 0;

void on_stop(int)
{
    stop_requests = stop_requests + 1;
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

// DOS text lines: each ends in CR LF.
void write_dos_text(const fs::path& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines)
        out << line << "\r\n";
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
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        bool has_value = i + 1 < argc;
        if (option == "--tmux") {
            options.tmux = true;
        } else if (option == "--hard") {
            options.hard = true;
        } else if (option == "--port" || option == "--nodes" || option == "--dir" || option == "--charset" ||
                   option == "--files") {
            if (!has_value)
                return option + " needs a value";
            std::string value = argv[++i];
            if (option == "--port" && !parse_number(value.c_str(), 1, 65535, options.port))
                return "--port " + value + ": not a port number from 1 to 65535";
            if (option == "--nodes" && !parse_number(value.c_str(), 1, max_nodes, options.nodes))
                return "--nodes " + value + ": not a number of nodes from 1 to " + std::to_string(max_nodes);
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
        fs::create_directories(fs::path(options.dir) / ("node" + std::to_string(n)));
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

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string door_path()
{
    return program_dir() + "/kelv";
}

// A headless door's local messages go to its node's door.out.
void redirect_door_output(const Options& options, int n)
{
    std::string out = (fs::path(options.dir) / ("node" + std::to_string(n)) / "door.out").string();
    int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
    if (null >= 0)
        dup2(null, 0);
}

const char* const line_options[] = {",telnet", ",telnet,utf8", ",telnet,ascii"};
const char* const served_names[] = {"CP437", "UTF-8", "ASCII"};

// What the caller's terminal takes, as the options say or as it tells;
// false for a client that the detection dropped, which is not served.
bool caller_charset(const Options& options, int n, int caller_fd, CallerCharset& charset)
{
    if (options.charset != Charset::auto_detect) {
        charset = CallerCharset(int(options.charset) - 1);
        return true;
    }
    CharsetFinding found = caller_charset_detect(caller_fd);
    std::string name = found.terminal_type.empty() ? "" : " (" + caller_printable(found.terminal_type) + ")";
    if (!found.dropped.empty()) {
        std::printf("node %d: the caller's client%s was dropped: %s\n", n, name.c_str(), found.dropped.c_str());
        std::fflush(stdout);
        return false;
    }
    std::printf("node %d: the caller's terminal%s is served %s: %s\n", n, name.c_str(),
                served_names[int(found.charset)], found.reason.c_str());
    std::fflush(stdout);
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

[[noreturn]] void exec_door(const Options& options, int n, int caller_fd, bool headless)
{
    CallerCharset charset;
    if (!caller_charset(options, n, caller_fd, charset))
        _exit(1);
    if (headless)
        redirect_door_output(options, n);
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

pid_t start_headless(const Options& options, int n, int caller_fd)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A session of its own: the Ctrl-C meant for the front door never reaches the call.
    setsid();
    exec_door(options, n, caller_fd, true);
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
    int caller_fd = receive_fd(channel);
    close(channel);
    if (caller_fd < 0) {
        std::fprintf(stderr, "front_door: no connection handed over\n");
        return 1;
    }
    exec_door(options, n, caller_fd, false);
}

pid_t start_in_tmux(const Options& options, int n, int caller_fd)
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
    if (!caller_charset(options, n, caller_fd, charset)) {
        close(listener);
        return -1;
    }
    // Given as separate arguments, the command is run without a shell.
    bool started = run_and_wait({"/usr/bin/env", "tmux", "new-window", "-d", "-n", "node" + std::to_string(n),
                                 program_dir() + "/front_door", "--dir", fs::absolute(options.dir).string(), "--nodes",
                                 std::to_string(options.nodes), "--charset", charset_names[int(charset) + 1], "--take-call",
                                 std::to_string(n)},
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

// Nodes whose door has ended are free again.
void collect_ended(std::vector<Node>& nodes)
{
    for (size_t i = 1; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (node.door == 0)
            continue;
        int status = 0;
        bool ended = node.our_child ? waitpid(node.door, &status, WNOHANG) == node.door : kill(node.door, 0) != 0;
        if (!ended)
            continue;
        std::printf("node %zu: the door has ended\n", i);
        node = Node{};
    }
    std::fflush(stdout);
}

void answer(const Options& options, std::vector<Node>& nodes, int caller_fd)
{
    int n = free_node(nodes);
    if (n == 0) {
        const char busy[] = "\r\nAll nodes are busy. Please call again later.\r\n";
        send(caller_fd, busy, sizeof busy - 1, MSG_NOSIGNAL);
        close(caller_fd);
        std::printf("a caller found every node busy\n");
        return;
    }
    int one = 1;
    setsockopt(caller_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    write_dropfile(options, n);
    pid_t door = options.tmux ? start_in_tmux(options, n, caller_fd) : start_headless(options, n, caller_fd);
    close(caller_fd);  // the door has its own now
    if (door <= 0) {
        std::printf("node %d: the door could not be started\n", n);
        return;
    }
    nodes[size_t(n)] = Node{door, !options.tmux};
    std::printf("node %d: a caller, door %d%s\n", n, int(door), options.tmux ? " in tmux window" : "");
}

int busy_nodes(const std::vector<Node>& nodes)
{
    int busy = 0;
    for (size_t i = 1; i < nodes.size(); ++i)
        busy += nodes[i].door != 0;
    return busy;
}

// After the listening has stopped: the calls in progress finish, unless they
// are to end (--hard, or a second stop), which the doors do through their
// own exit path, as on a termination signal.
void finish_calls(const Options& options, std::vector<Node>& nodes)
{
    collect_ended(nodes);
    if (busy_nodes(nodes) > 0) {
        std::printf("front door closed; %d call(s) in progress finish%s\n", busy_nodes(nodes),
                    options.hard ? "" : " (Ctrl-C again ends them)");
        std::fflush(stdout);
    }
    bool ending = false;
    while (busy_nodes(nodes) > 0) {
        if (!ending && (options.hard || stop_requests > 1)) {
            ending = true;
            std::printf("ending the calls in progress\n");
            std::fflush(stdout);
            for (size_t i = 1; i < nodes.size(); ++i)
                if (nodes[i].door != 0)
                    kill(nodes[i].door, SIGTERM);
        }
        poll(nullptr, 0, watch_interval_ms);  // a signal ends the pause early
        collect_ended(nodes);
    }
    std::printf("front door closed\n");
    std::fflush(stdout);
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
    int listener = listen_on(options.port);
    if (listener < 0) {
        std::fprintf(stderr, "front_door: cannot listen on 127.0.0.1:%d: %s\n", options.port, std::strerror(errno));
        return 1;
    }
    if (!prepare_bbs(options)) {
        close(listener);
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop = {};
    stop.sa_handler = on_stop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    std::printf("front door of %s: %d node%s in %s\n", demo_bbs, options.nodes, options.nodes == 1 ? "" : "s",
                options.dir.c_str());
    std::printf("call in with: telnet localhost %d   (caller %s, phone %s, born %s)\n", options.port, demo_caller,
                demo_phone, demo_birth_date);
    std::fflush(stdout);

    std::vector<Node> nodes(size_t(options.nodes) + 1);
    while (stop_requests == 0) {
        pollfd ready{listener, POLLIN, 0};
        int r = poll(&ready, 1, watch_interval_ms);
        collect_ended(nodes);
        if (r <= 0)
            continue;
        int caller = accept(listener, nullptr, nullptr);  // inherited by the door
        if (caller >= 0)
            answer(options, nodes, caller);
    }
    close(listener);
    finish_calls(options, nodes);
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
