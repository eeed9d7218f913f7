/*
 * Finds the nodes' console sockets on disk, connects to one of them, and turns what a console has
 * sent into a status and into JSON for the pages. console_sockets lists what is there,
 * console_connect checks the socket file before and after connecting, and the two readers work on
 * a ConsoleView or screen bytes that the caller has already filled.
 */
#include "tools/kelvweb/consoles.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "machine/host/cp437.h"
#include "tools/common/node_console.h"

namespace fs = std::filesystem;

namespace {

const char socket_name[] = "console.sock";

// Writes one to three bytes, enough for characters up to U+FFFF: U+00E9 becomes C3 A9, and the
// full block U+2588 becomes E2 96 88.
void put_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::vector<ConsoleSocket> console_sockets(const std::string& nodes_dir)
{
    std::vector<ConsoleSocket> found;
    std::error_code error;
    for (fs::directory_iterator it(nodes_dir, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // The name must be "node" and one to three digits, so a length of 5 to 7; the digits also
        // keep atoi below from overflowing.
        if (!name.starts_with("node") || name.size() == 4 || name.size() > 7 ||
            name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        fs::path socket = it->path() / socket_name;
        std::error_code missing;
        if (fs::is_socket(socket, missing))
            found.push_back({std::atoi(name.c_str() + 4), socket.string()});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.node < b.node; });
    return found;
}

std::string console_socket_of(const std::string& nodes_dir, int node)
{
    return (fs::path(nodes_dir) / ("node" + std::to_string(node)) / socket_name).string();
}

int console_connect(const std::string& path)
{
    sockaddr_un a{};
    struct stat st { };
    // The path must leave room for the terminating zero that a{} supplies. lstat does not follow a
    // symbolic link, so a link is judged as a link.
    if (path.size() >= sizeof a.sun_path || lstat(path.c_str(), &st) != 0 || !node_socket_trusted(st))
        return -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return -1;
    // The process at the other end is the socket's owner: no other user's
    // program put itself in the door's place.
    ucred peer{};
    socklen_t length = sizeof peer;
    struct stat now { };
    // The path is looked at again after connecting: a different inode or device means the socket
    // was replaced in between, and the connection is given up.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || lstat(path.c_str(), &now) != 0 ||
        now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != st.st_uid) {
        close(s);
        return -1;
    }
    return s;
}

void console_read_status(const ConsoleView& view, ConsoleStatus& status)
{
    // Before the greeting there is no screen to read, so the caller and time already in status are
    // left as they were.
    if (!view.greeted) {
        status.state = "busy";
        return;
    }
    node_read_caller(view, status.caller, status.time_left);
    status.state = node_screen_state(view);
}

std::string console_cells_json(const uint8_t* screen, int first, int count)
{
    std::string chars;
    nlohmann::json attrs = nlohmann::json::array();
    for (int i = first; i < first + count; ++i) {
        // Each cell is two bytes, the character and then its attribute: cell 80 is at bytes 160
        // and 161. The caller keeps first and count within the screen.
        uint8_t code = screen[i * 2];
        put_utf8(chars, code == 0 ? U' ' : cp437_to_unicode(code));
        attrs.push_back(screen[i * 2 + 1]);
    }
    return nlohmann::json{{"type", "cells"}, {"first", first}, {"chars", chars}, {"attrs", attrs}}.dump();
}
