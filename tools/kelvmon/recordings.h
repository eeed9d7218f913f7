// The recordings the doors kept, listed for the sysop to pick one to replay.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RecordingEntry {
    std::string path;
    int node = 0;  // 0 when neither the title nor the name tells
    std::string caller;
    int64_t started = 0;  // seconds since 1970
};

struct RecordingList {
    std::string dir;
    std::vector<RecordingEntry> entries;  // newest first
    size_t selected = 0;
    std::string problem;  // shown above the list: the directory unreadable, a file not a recording
};

// Where the doors below the nodes directory keep their recordings: KELV_RECORD
// when the sysop set it, else its recordings folder, as the front door sets it.
std::string recordings_dir(const std::string& nodes_dir);
// The list read anew from its directory.
void recording_list_load(RecordingList& list);
// The list on the whole terminal, with its help line.
void recording_list_draw(const RecordingList& list, bool utf8);
