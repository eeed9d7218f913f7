// The front door under a burst: 300 clients at once, among them 20 that
// never read and 20 that flood the negotiation without reading, then a real
// caller. Every client is answered, the caller is served, the children that
// answer the calls stay small and the front door does not grow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int clients = 300;
constexpr int deaf_clients = 20;
constexpr int flooding_clients = 20;
constexpr int nodes = 6;
constexpr int burst_timeout_ms = 30000;
constexpr int served_within_ms = 3000;
constexpr long child_limit_kb = 8 * 1024;
constexpr long front_door_growth_kb = 4 * 1024;
const std::string title = "-=Hit-A-Key=-";
const std::string busy = "All nodes are busy. Please call again later.";

// Each kind of client calls from an address of its own, so that the limit of
// nodes per address leaves the real caller a node.
enum class Kind { reader, deaf, flooding };

struct Client {
    Kind kind;
    int fd = -1;
    std::string data;  // what a reader has read
    bool done = false;
};

// A field of /proc/PID/status in kB; -1 when the process is gone.
long status_kb(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::string comm_of(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The children of the front door still answering a call: not yet the door.
std::vector<pid_t> answering_children(pid_t front_door)
{
    std::ifstream list("/proc/" + std::to_string(front_door) + "/task/" + std::to_string(front_door) + "/children");
    std::vector<pid_t> answering;
    for (pid_t pid; list >> pid;)
        if (comm_of(pid) == "front_door")
            answering.push_back(pid);
    return answering;
}

bool has_been_answered(const Client& c)
{
    int waiting = 0;
    pollfd p{c.fd, POLLRDHUP, 0};
    return (ioctl(c.fd, FIONREAD, &waiting) == 0 && waiting > 0) ||
        (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

bool hung_up(const Client& c)
{
    pollfd p{c.fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A reader reads until it has the title or the busy message, then hangs up.
void read_some(Client& c)
{
    char bytes[4096];
    ssize_t n;
    while ((n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
        c.data.append(bytes, size_t(n));
    if (c.data.find(title) != std::string::npos || c.data.find(busy) != std::string::npos || n == 0) {
        close(c.fd);
        c.fd = -1;
        c.done = true;
    }
}

// Calls started and calls ended in the front door's log, so far.
int count_lines(const std::string& out, const std::vector<std::string>& any_of)
{
    int count = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        for (const std::string& text : any_of)
            if (line.find(text) != std::string::npos) {
                ++count;
                break;
            }
    return count;
}

TEST(FrontDoorLoad, ABurstIsAnsweredAndARealCallerServed)
{
    ScratchDir scratch;
    int port = caller_free_port();
    PtyHandle front_door = pty_start(
        {KELV_BIN_DIR "/front_door",
         {"--port", std::to_string(port), "--nodes", std::to_string(nodes), "--dir", scratch.path + "/bbs", "--hard"},
         {},
         scratch.path,
         25,
         200});
    ASSERT_TRUE(front_door);
    ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
    pid_t front_door_pid = pty_pid(*front_door);
    long rss_before = status_kb(front_door_pid, "VmRSS");

    std::vector<Client> burst(clients);
    std::string flood;
    for (int i = 0; i < 4096; ++i)
        flood += "\xFF\xFD\x05";  // IAC DO STATUS
    for (int i = 0; i < clients; ++i) {
        Client& c = burst[size_t(i)];
        c.kind = i < deaf_clients ? Kind::deaf : i < deaf_clients + flooding_clients ? Kind::flooding : Kind::reader;
        const char* from = c.kind == Kind::deaf ? "127.0.0.3" : c.kind == Kind::flooding ? "127.0.0.4" : "127.0.0.2";
        c.fd = loopback_connect_from(from, "127.0.0.1", port, c.kind == Kind::flooding ? 4096 : 0);
        ASSERT_GE(c.fd, 0) << i;
        if (c.kind == Kind::flooding)
            while (send(c.fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) { }
    }

    // Every reader has its answer, every other client has been sent one, and
    // every flooding client, whose answers cannot drain, has been hung up.
    long largest_child_kb = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(burst_timeout_ms);
    for (;;) {
        for (pid_t child : answering_children(front_door_pid))
            largest_child_kb = std::max(largest_child_kb, status_kb(child, "VmHWM"));
        bool all = true;
        std::vector<pollfd> readers;
        for (Client& c : burst) {
            if (c.kind == Kind::reader && !c.done) {
                read_some(c);
                if (!c.done)
                    readers.push_back({c.fd, POLLIN, 0});
            }
            if (!c.done && c.kind != Kind::reader)
                c.done = c.kind == Kind::deaf ? has_been_answered(c) : hung_up(c);
            all = all && c.done;
        }
        if (all)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << pty_output(*front_door);
        pty_take(*front_door);                     // the log, so that the front door never waits to write it
        poll(readers.data(), readers.size(), 50);  // a flooding client is watched for its hang-up
    }
    int readers_titled = 0;
    for (const Client& c : burst)
        readers_titled += c.kind == Kind::reader && c.data.find(title) != std::string::npos;
    EXPECT_GT(readers_titled, 0);

    // A node free again by the log, then the real caller.
    const std::vector<std::string> ends = {": the door has ended", ": the door was ended", "; hung up"};
    ASSERT_TRUE(pty_wait_for(
        *front_door,
        [&](const PtyTerminal& t) {
            return count_lines(pty_output(t), {": a caller, door "}) - count_lines(pty_output(t), ends) < nodes;
        },
        burst_timeout_ms))
        << pty_output(*front_door);
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller);
    CallerKind kind;
    kind.terminal_type = "SyncTERM";
    caller_set_kind(*caller, kind);
    EXPECT_TRUE(caller_wait_for_text(*caller, title, served_within_ms)) << caller_screen_dump(*caller);

    long rss_after = status_kb(front_door_pid, "VmRSS");
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(largest_child_kb, child_limit_kb) << "a child answering a call";
    EXPECT_LT(rss_after - rss_before, front_door_growth_kb) << rss_before << " kB before, " << rss_after << " after";
#endif
    std::printf("largest answering child %ld kB; front door %ld kB before the burst, %ld kB after\n", largest_child_kb,
                rss_before, rss_after);

    for (Client& c : burst)
        if (c.fd >= 0)
            close(c.fd);
    pty_signal(*front_door, SIGTERM);
    EXPECT_TRUE(pty_wait_exit(*front_door, burst_timeout_ms)) << pty_output(*front_door);
}

}  // namespace
