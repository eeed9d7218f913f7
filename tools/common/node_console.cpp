/*
 * Judges a node's console socket by its file status, and reads the caller and the door's state
 * from the screen's text. The readers go through screen_text, which lifts characters out of the
 * cell buffer, and look for known labels in them. Nothing is kept between calls.
 */
#include "tools/common/node_console.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int status_name_row = 24;
constexpr int status_time_row = 25;
constexpr int chat_separator_row = 11;

std::string screen_text(const ConsoleView& view, int row, int col, int count)
{
    std::string text;
    // A cell is two bytes, character first; a count past the right edge is cut there, not
    // continued on the next row.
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

bool screen_shows(const ConsoleView& view, const std::string& text)
{
    for (int row = 1; row <= paint_rows; ++row)
        if (screen_text(view, row, 1, paint_columns).find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace

bool node_socket_trusted(const struct stat& st)
{
    if (!S_ISSOCK(st.st_mode))
        return false;
    if (st.st_uid == getuid())
        return true;
    // Another owner's socket needs exactly read and write for its group and nothing for others:
    // 0660 passes on to the group check, 0640 and 0666 fail.
    if ((st.st_mode & S_IRWXG) != (S_IRGRP | S_IWGRP) || (st.st_mode & S_IRWXO) != 0)
        return false;
    if (st.st_gid == getgid())
        return true;
    std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
    int count = getgroups(int(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), st.st_gid) != groups.end();
}

void node_read_caller(const ConsoleView& view, std::string& caller, std::string& time_left)
{
    std::string time_row = screen_text(view, status_time_row, 1, paint_columns);
    size_t label = time_row.find("Time Left:");
    if (label == std::string::npos)
        return;
    time_left = trimmed(time_row.substr(label + 10));
    std::string name = screen_text(view, status_name_row, 2, 28);
    // Two spaces end the name, so single spaces within it survive; a blank field leaves the caller
    // as it was.
    name = trimmed(name.substr(0, name.find("  ")));
    if (!name.empty())
        caller = name;
}

const char* node_screen_state(const ConsoleView& view)
{
    // The separator alone means chat; without it, an "ended" message anywhere on screen outweighs
    // an "entered" one.
    if (screen_text(view, chat_separator_row, 1, paint_columns).find("[ Chat Mode ]") != std::string::npos ||
        (screen_shows(view, "Chat mode entered") && !screen_shows(view, "Chat mode ended")))
        return "chat";
    if (screen_shows(view, "Your Daily Test today is"))
        return "quiz";
    return "title";
}
