// The BBS's answering side, for the demo: listens for telnet callers on a
// loopback port, and for each caller takes a free node, writes TRIBBS.SYS for
// the demo user and starts the door on that node with the connection as its
// COM1. The door runs headless with its sysop console on a socket in the
// node's directory, where kelvmon watches it, or in a tmux window of its own. A host program, standing in for the BBS:
// it is not one of the machine's programs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/demo_tree.h"
#include "tools/front_door/log.h"
#include "tools/front_door/nodes.h"
#include "tools/front_door/options.h"
#include "tools/front_door/spawn.h"

namespace {

constexpr int watch_interval_ms = 500;

volatile sig_atomic_t stop_requests = 0;

void on_stop(int)
{
    stop_requests = stop_requests + 1;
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
