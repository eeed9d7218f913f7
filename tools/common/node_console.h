// What the sysop's tools (kelvmon, kelvweb) read off a node's console: whose
// socket may be trusted, and what the door's screen says of its caller.
#pragma once
#include <sys/stat.h>

#include <string>

#include "machine/host/console_protocol.h"

// The socket is the sysop's: ours, or in a group of ours that the door named
// (it then opens the socket to the group).
bool node_socket_trusted(const struct stat& st);

// The caller's name and time left as the status rows show them; both are
// kept when the rows show none (the sysop's key summary is up, or the screen
// was cleared as the door ended).
void node_read_caller(const ConsoleView& view, std::string& caller, std::string& time_left);

// "chat", "quiz" or "title": what the door's screen shows.
const char* node_screen_state(const ConsoleView& view);
