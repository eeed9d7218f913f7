// The nodes' console sockets as the sysop's web pages see them: which there
// are, a connection only to a door of the sysop's own, and what a screen
// says about its caller.
#pragma once
#include <string>
#include <vector>

#include "machine/host/console_protocol.h"

// NODES_DIR/nodeN/console.sock, by node number.
struct ConsoleSocket {
    int node;
    std::string path;
};
std::vector<ConsoleSocket> console_sockets(const std::string& nodes_dir);
std::string console_socket_of(const std::string& nodes_dir, int node);

// A connected descriptor (non-blocking), or -1: the socket is not the
// sysop's, or its door is not the socket's owner, or it does not answer.
int console_connect(const std::string& path);

struct ConsoleStatus {
    std::string caller;     // as the status row names them; kept when a screen shows none
    std::string time_left;  // as the status row says it
    std::string state;      // "title", "quiz", "chat", "busy" (not greeted yet)
    bool operator==(const ConsoleStatus&) const = default;
};
void console_read_status(const ConsoleView& view, ConsoleStatus& status);

// The cells first..first+count-1 of a screen: one UTF-16 character per cell
// (CP437's glyphs) in UTF-8, and their attributes.
std::string console_cells_json(const uint8_t* screen, int first, int count);
