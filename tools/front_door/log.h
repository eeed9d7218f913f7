// The front door's log: a line for each call's events, with the time, the
// node and the caller, and what the door's incident log (kelv.log) tells of
// how a call ended.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>

struct Node;
struct Options;

// Where a call comes from.
struct Caller {
    std::string address;
    int port = 0;
};

// The address and port of a peer.
Caller caller_of(const sockaddr_storage& a);

// One line of the log: the time, then the node (0: none) and the caller's
// address and port (when known), then what happened.
void log_line(int node, const Caller* caller, const char* format, ...) __attribute__((format(printf, 3, 4)));

uintmax_t log_size(const Options& options);

// How the door ended, from its status and the incident log.
std::string how_it_ended(const Options& options, const Node& node, int status, bool known);
// The recording the door on node n kept of the call, named for the log
// line: the newest of the node's written since the call began; empty when
// none was kept.
std::string recording_kept(const Options& options, int n, const Node& node);
