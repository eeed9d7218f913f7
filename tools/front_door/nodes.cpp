/*
 * Keeps the table of calls from the moment a caller is taken until its door has ended. answer puts
 * a door on a free node or turns the caller away into the lingering list; watch then polls
 * everything at once, notes started doors, hangs up overdue ones, closes connections that were
 * heard out and frees nodes whose door is gone. Index 0 of the table is unused, so an index is
 * also the node's number, and a door of 0 marks a node as free.
 */
#include "tools/front_door/nodes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/demo_tree.h"
#include "tools/front_door/options.h"
#include "tools/front_door/spawn.h"

namespace {

// Telling the caller's terminal takes two answers of a second each at most;
// a call whose door has not started by then is hung up and its node freed.
constexpr int detection_deadline_ms = 5000;
// A caller told that every node is busy is heard out this long, so that what
// it sent meanwhile does not reset the connection before it reads the news.
constexpr int busy_linger_ms = 2000;
// Each busy caller held this way costs a descriptor; past this count, tell_busy closes the
// connection at once.
constexpr size_t busy_lingering_max = 256;
const char busy_message[] = "\r\nAll nodes are busy. Please call again later.\r\n";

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

void free_node_of(Node& node)
{
    if (node.starting_fd >= 0)
        close(node.starting_fd);
    node = Node{};
}

// A call whose door has not started within the deadline (its caller still
// being told apart) is hung up: the answering child and all it started go.
void enforce_deadlines(std::vector<Node>& nodes, Clock::time_point now)
{
    for (size_t i = 1; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        // A started door has no descriptor here any more, and a call in tmux never had one, so the
        // deadline does not touch them.
        if (node.starting_fd < 0 || now < node.deadline)
            continue;
        // A negative pid addresses the process group of that number; the second kill reaches the
        // child itself even if there is no such group.
        kill(-node.door, SIGKILL);
        kill(node.door, SIGKILL);
        // Waits until the child is reaped, since its pid is lost once the node is freed; a signal
        // that interrupts the wait only repeats it.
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
        // A result of 0 is the caller's own close. errno is looked at only after that, when recv
        // has returned -1; having nothing to read for now keeps the connection until its time is
        // up.
        bool over = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || now >= l.until;
        if (over)
            close(l.fd);
        return over;
    });
}

void tell_busy(std::vector<Lingering>& lingering, int caller_fd)
{
    send(caller_fd, busy_message, sizeof busy_message - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // Only the sending side is closed, so the caller sees the end of the message while its own
    // bytes can still be read.
    shutdown(caller_fd, SHUT_WR);
    if (lingering.size() >= busy_lingering_max) {
        close(caller_fd);
        return;
    }
    lingering.push_back({caller_fd, Clock::now() + std::chrono::milliseconds(busy_linger_ms)});
}

}  // namespace

void collect_ended(const Options& options, std::vector<Node>& nodes)
{
    for (size_t i = 1; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (node.door == 0)
            continue;
        int status = 0;
        // Waiting works only for a child of this process; for a door in tmux, signal 0 merely asks
        // whether the pid still exists, and its exit status stays unknown.
        bool ended = node.our_child ? waitpid(node.door, &status, WNOHANG) == node.door : kill(node.door, 0) != 0;
        if (!ended)
            continue;
        log_line(int(i), &node.caller, "%s%s", how_it_ended(options, node, status, node.our_child).c_str(),
                 recording_kept(options, int(i), node).c_str());
        free_node_of(node);
    }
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
    // The connection was accepted non-blocking, and the flag belongs to the open socket that the
    // door will share, so it is cleared before the start.
    int flags = fcntl(caller_fd, F_GETFL);
    fcntl(caller_fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(caller_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    write_dropfile(options, n);
    Node node{0, !options.tmux, caller};
    node.log_size = log_size(options);
    clock_gettime(CLOCK_REALTIME, &node.began);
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
        // The cast cuts off fractions, so 1 is added: 3.7 ms left gives a wait of 4, not a wake-up
        // too early. A deadline already past gives 0, and the clamp never lengthens the wait.
        timeout_ms = int(std::clamp<int64_t>(left + 1, 0, timeout_ms));
    }
    for (const Lingering& l : lingering) {
        fds.push_back({l.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(l.until - now).count();
        timeout_ms = int(std::clamp<int64_t>(left + 1, 0, timeout_ms));
    }
    poll(fds.data(), fds.size(), timeout_ms);  // a signal ends the wait early
    now = Clock::now();
    // Starts are noted before deadlines are enforced, so a door that started in time is not killed
    // because this wait ended late.
    for (size_t i = 1; i < nodes.size(); ++i)
        for (const pollfd& p : fds)
            if (nodes[i].starting_fd >= 0 && p.fd == nodes[i].starting_fd && p.revents)
                note_started(nodes[i]);
    enforce_deadlines(nodes, now);
    hear_out(lingering, now);
    collect_ended(options, nodes);
    // The listener was put in first, so it is entry 0 whenever it was given.
    return listener >= 0 && (fds[0].revents & POLLIN);
}

size_t descriptors_held(const std::vector<Node>& nodes, const std::vector<Lingering>& lingering)
{
    size_t held = lingering.size();
    for (size_t i = 1; i < nodes.size(); ++i)
        held += nodes[i].starting_fd >= 0;
    return held;
}
