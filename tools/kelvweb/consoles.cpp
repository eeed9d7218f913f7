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

namespace fs = std::filesystem;

namespace {

const char socket_name[] = "console.sock";
constexpr int status_name_row = 24;
constexpr int status_time_row = 25;
constexpr int chat_separator_row = 11;

// The socket is the sysop's: ours, or in a group of ours that the door named.
bool socket_is_trusted(const struct stat& st)
{
    if (!S_ISSOCK(st.st_mode))
        return false;
    if (st.st_uid == geteuid())
        return true;
    if ((st.st_mode & S_IRWXG) != (S_IRGRP | S_IWGRP) || (st.st_mode & S_IRWXO) != 0)
        return false;
    if (st.st_gid == getegid())
        return true;
    std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
    int count = getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), st.st_gid) != groups.end();
}

std::string row_text(const ConsoleView& view, int row, int col, int count)
{
    std::string text;
    for (int c = col; c < col + count && c <= paint_columns; ++c)
        text += char(view.screen[((row - 1) * paint_columns + c - 1) * 2]);
    return text;
}

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool shows(const ConsoleView& view, const std::string& text)
{
    for (int row = 1; row <= paint_rows; ++row)
        if (row_text(view, row, 1, paint_columns).find(text) != std::string::npos)
            return true;
    return false;
}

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
    if (path.size() >= sizeof a.sun_path || lstat(path.c_str(), &st) != 0 || !socket_is_trusted(st))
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
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || lstat(path.c_str(), &now) != 0 ||
        now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != st.st_uid) {
        close(s);
        return -1;
    }
    return s;
}

// The status rows show the caller's data unless the sysop's key summary is
// up; a screen cleared as the door ends leaves the caller as last shown.
void console_read_status(const ConsoleView& view, ConsoleStatus& status)
{
    if (!view.greeted) {
        status.state = "busy";
        return;
    }
    std::string time_row = row_text(view, status_time_row, 1, paint_columns);
    size_t label = time_row.find("Time Left:");
    if (label != std::string::npos) {
        status.time_left = trimmed(time_row.substr(label + 10));
        std::string name = row_text(view, status_name_row, 2, 28);
        name = trimmed(name.substr(0, name.find("  ")));
        if (!name.empty())
            status.caller = name;
    }
    if (row_text(view, chat_separator_row, 1, paint_columns).find("[ Chat Mode ]") != std::string::npos ||
        (shows(view, "Chat mode entered") && !shows(view, "Chat mode ended")))
        status.state = "chat";
    else if (shows(view, "Your Daily Test today is"))
        status.state = "quiz";
    else
        status.state = "title";
}

std::string console_cells_json(const uint8_t* screen, int first, int count)
{
    std::string chars;
    nlohmann::json attrs = nlohmann::json::array();
    for (int i = first; i < first + count; ++i) {
        uint8_t code = screen[i * 2];
        put_utf8(chars, code == 0 ? U' ' : cp437_to_unicode(code));
        attrs.push_back(screen[i * 2 + 1]);
    }
    return nlohmann::json{{"type", "cells"}, {"first", first}, {"chars", chars}, {"attrs", attrs}}.dump();
}
