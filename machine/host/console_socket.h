// The sysop's console served on a Unix-domain socket: any number of viewers
// watch the screen; the one that last pressed a key holds the keyboard until
// it gives it back or goes. Messages: machine/host/console_protocol.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "machine/host/screen_paint.h"

// The user at the other end of a connection, as the kernel tells it.
struct ConsolePeer {
    uint32_t uid;
    std::vector<uint32_t> groups;
};
constexpr int64_t console_no_group = -1;

// The door's own user, or a member of the group allowed to attach.
bool console_socket_peer_allowed(const ConsolePeer& peer, uint32_t own_uid, int64_t allowed_group);

// Makes the socket at path, in a directory this user owns that no one else
// may write unless it is sticky: mode 0600, or 0660
// and the group when one is named (a name or a number). Any socket served
// before is closed first. False with a one-line reason.
bool console_socket_open(const std::string& path, const std::string& group, std::string& error);
// Closes every connection and removes the socket.
void console_socket_close();

// Takes in new viewers (after a wait that found the socket ready, or always
// when asked) and what the viewers sent. Each key goes to take, which refuses
// it by returning false: that viewer hears the bell. A viewer that has sent
// part of a message and not the rest for 10 s of now_us is dropped. True when
// a new viewer waits for its first screen.
bool console_socket_pump(bool (*take)(uint8_t scan, uint8_t character), bool look_for_viewers, int64_t now_us);
// A new viewer gets the whole screen at once; the others get what changed,
// at most every 30 ms of now_us. Returns when the next changes may go when
// some wait for that moment, else -1.
int64_t console_socket_render(const uint8_t* screen, const TerminalCursor& cursor, int64_t now_us);
void console_socket_bell();
