// The node table: which node serves which call, the busy callers heard out
// before their connection is closed, and the one wait that looks after all
// of them.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "tools/front_door/log.h"

struct Options;

using Clock = std::chrono::steady_clock;

// A node of the demo BBS, and the call it serves while its door runs.
struct Node {
    pid_t door = 0;  // 0 while the node is free
    bool our_child = false;
    Caller caller;
    int starting_fd = -1;  // readable (at its end) once the door has been started; -1 after
    Clock::time_point deadline{};
    uintmax_t log_size = 0;  // kelv.log's length when the call began
    timespec began{};        // the host's time when the call began
};

// A busy caller's connection, heard out before it is closed.
struct Lingering {
    int fd;
    Clock::time_point until;
};

// Nodes whose door has ended are free again.
void collect_ended(const Options& options, std::vector<Node>& nodes);

// A caller taken from the queue: its door started on a free node, or told
// that every node is busy or that its address holds its share of them.
void answer(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering, int caller_fd,
            const Caller& caller);

// The nodes that serve a call.
int busy_nodes(const std::vector<Node>& nodes);

// One wait of at most timeout_ms on the listener (when given), the calls
// being started and the busy callers being heard out; then what came of it.
// True when a caller is waiting to be accepted.
bool watch(const Options& options, std::vector<Node>& nodes, std::vector<Lingering>& lingering, int listener,
           int timeout_ms);

// The front door's own descriptors that calls hold: busy callers being heard
// out, calls whose door is being started.
size_t descriptors_held(const std::vector<Node>& nodes, const std::vector<Lingering>& lingering);
