/*
 * Finds the recordings in one directory and draws them as a list to choose from. Loading reads
 * just the first line of each candidate file, takes caller, node and start time from that header,
 * with the file's name and modification time to fall back on, and sorts the result newest first.
 * Drawing uses the loaded list as it stands and works out the scrolling afresh from the selected
 * index and the terminal's height, so no scroll position is kept.
 */
#include "tools/kelvmon/recordings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "machine/host/host_clock.h"
#include "tools/kelvmon/cast.h"
#include "tools/kelvmon/glyphs.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace fs = std::filesystem;

namespace {

// A longer first line reaches the header parser cut off here, so a big file without line breaks is
// not read whole.
constexpr size_t header_longest = 64 * 1024;
constexpr size_t listed_most = 2000;  // the directory keeps 200 unless told otherwise

// N of "...-nodeN.cast" or "...-nodeN-2.cast"; 0 when the name has none.
int node_of_name(const std::string& name)
{
    // The last "-node" counts, and atoi stops at the first character that is no digit:
    // "x-node3-2.cast" gives 3.
    size_t at = name.rfind("-node");
    return at == std::string::npos ? 0 : std::atoi(name.c_str() + at + 5);
}

// "Node N: CALLER", as the door names its call; else the title is the caller.
void read_title(const std::string& title, RecordingEntry& entry)
{
    // "Node 3: SMITH" gives node 3 and caller "SMITH". "Node x: SMITH" has no positive number, so
    // the whole title becomes the caller and the node already in the entry stays.
    size_t colon = title.find(": ");
    if (title.starts_with("Node ") && colon != std::string::npos) {
        int node = std::atoi(title.c_str() + 5);
        if (node > 0) {
            entry.node = node;
            entry.caller = title.substr(colon + 2);
            return;
        }
    }
    entry.caller = title;
}

bool read_entry(const fs::directory_entry& file, RecordingEntry& entry)
{
    std::ifstream in(file.path(), std::ios::binary);
    std::string first;
    char c;
    while (first.size() < header_longest && in.get(c) && c != '\n')
        first += c;
    CastHeader header;
    if (!cast_parse_header(first, header))
        return false;
    entry.path = file.path().string();
    // The name's node goes in first because read_title replaces it when the title has its own; in
    // the other order the name would win, even with a 0.
    entry.node = node_of_name(file.path().filename().string());
    read_title(header.title, entry);
    entry.started = header.timestamp;
    // A header without a start time falls back on the file's last change; if stat fails as well,
    // started stays 0 and the entry sorts as the oldest.
    if (entry.started == 0) {
        struct stat st { };
        if (stat(entry.path.c_str(), &st) == 0)
            entry.started = st.st_mtime;
    }
    return true;
}

std::string local_time(int64_t seconds)
{
    return host_clock_local_text(seconds, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

std::string recordings_dir(const std::string& nodes_dir)
{
    const char* set = std::getenv("KELV_RECORD");
    // A variable that is set but empty counts as not set.
    return set && *set ? set : (fs::path(nodes_dir) / "recordings").string();
}

void recording_list_load(RecordingList& list)
{
    list.entries.clear();
    list.problem.clear();
    std::error_code error;
    fs::directory_iterator it(list.dir, error);
    if (error) {
        list.problem = "Cannot read " + list.dir + ": " + error.message();
        return;
    }
    size_t unreadable = 0;
    // An entry whose type cannot be read is skipped without ending the loop: increment overwrites
    // the error before the condition tests it again.
    for (; !error && it != fs::directory_iterator() && list.entries.size() < listed_most; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(".") || !name.ends_with(".cast") || !it->is_regular_file(error))
            continue;  // a recording still being written has a hidden name
        RecordingEntry entry;
        if (read_entry(*it, entry))
            list.entries.push_back(entry);
        else
            ++unreadable;
    }
    // Equal start times are ordered by path, so the same files come out in the same order at each
    // load, whatever order the directory gives.
    std::sort(list.entries.begin(), list.entries.end(), [](const RecordingEntry& a, const RecordingEntry& b) {
        return a.started != b.started ? a.started > b.started : a.path > b.path;
    });
    if (unreadable)
        list.problem = std::to_string(unreadable) + " file(s) named .cast are no recording";
    // The selection is an index that survives a reload, so it must be pulled back when the list
    // has shrunk: with 3 entries left, 4 becomes 2.
    if (list.selected >= list.entries.size())
        list.selected = list.entries.empty() ? 0 : list.entries.size() - 1;
}

void recording_list_draw(const RecordingList& list, bool utf8)
{
    erase();
    curs_set(0);
    int rows = getmaxy(stdscr);
    attr_set(A_BOLD, 0, nullptr);
    mvprintw(0, 1, "kelvmon: %zu recording%s in %s", list.entries.size(), list.entries.size() == 1 ? "" : "s",
             shown_utf8(utf8, list.dir).c_str());
    mvprintw(2, 1, "%-6s%-32s%s", "Node", "Caller", "Started");
    attr_set(A_NORMAL, 0, nullptr);
    int first_row = 3;
    if (!list.problem.empty())
        mvprintw(1, 1, "%s", shown_utf8(utf8, list.problem).c_str());
    // With 24 rows, 19 entries fit, from row 3 to row 21, above the help line on row 23. Selecting
    // entry 20 makes top 2, so the selected entry is the last one shown.
    size_t shown = size_t(std::max(rows - 2 - first_row, 0));
    size_t top = list.selected >= shown ? list.selected - shown + 1 : 0;
    for (size_t i = top; i < list.entries.size() && i - top < shown; ++i) {
        const RecordingEntry& entry = list.entries[i];
        attr_set(i == list.selected ? A_REVERSE : A_NORMAL, 0, nullptr);
        std::string node = entry.node ? std::to_string(entry.node) : "-";
        // These 31 columns and the space in the format below make up the 32 of the "Caller"
        // heading.
        std::string caller = fitted(shown_utf8(utf8, entry.caller), 31, true);
        mvprintw(first_row + int(i - top), 1, "%-6s%s %s", node.c_str(), caller.c_str(),
                 local_time(entry.started).c_str());
    }
    attr_set(A_NORMAL, 0, nullptr);
    if (list.entries.empty() && list.problem.empty())
        mvprintw(first_row, 1, "No recording is kept here.");
    mvprintw(rows - 1, 1, "Up/Down and Enter: replay   Esc: back to the nodes");
    refresh();
}
