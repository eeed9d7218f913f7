#include "tools/front_door/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/caller_charset.h"
#include "tools/front_door/demo_tree.h"
#include "tools/front_door/log.h"
#include "tools/front_door/options.h"

namespace fs = std::filesystem;

namespace {

constexpr int handover_timeout_ms = 10000;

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
                                    "KELV_DRIVE_C=" + fs::absolute(options.dir).string(),
                                    "KELV_RECORD=" + recordings_dir(options)};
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

}  // namespace

std::string program_dir()
{
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).parent_path().string();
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

std::string door_path()
{
    return program_dir() + "/kelv";
}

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

namespace {

std::string handover_path(const Options& options, int n)
{
    return fs::absolute(fs::path(options.dir) / ("node" + std::to_string(n)) / "handover.sock").string();
}

// The handover's one message: a byte, and room for a descriptor beside it.
struct HandoverMessage {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    HandoverMessage()
    {
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    HandoverMessage(const HandoverMessage&) = delete;  // it points into itself
    HandoverMessage& operator=(const HandoverMessage&) = delete;
};

bool send_fd(int channel, int fd)
{
    HandoverMessage message;
    message.byte = 'c';
    cmsghdr* c = CMSG_FIRSTHDR(&message.header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(channel, &message.header, MSG_NOSIGNAL) == 1;
}

int receive_fd(int channel)
{
    HandoverMessage message;
    if (recvmsg(channel, &message.header, 0) != 1)
        return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&message.header);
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

}  // namespace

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
