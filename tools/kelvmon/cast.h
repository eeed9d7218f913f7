// A call's recording as the door's line writes it (asciicast version 2): a
// header line, then one line for each piece the caller was sent ("o") or
// typed ("i"), with its time from the call's start.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct CastEvent {
    double seconds;
    bool typed;        // "i": what the caller typed; else "o": what the caller was sent
    std::string text;  // UTF-8
};

struct CastHeader {
    int width = 80, height = 25;
    int64_t timestamp = 0;  // the call's start, seconds since 1970; 0 when not given
    std::string title;
    // The part of a long call that the recording left out, in seconds from
    // its start; -1 when nothing was.
    double omitted_from = -1, omitted_to = -1;
};

struct Cast {
    CastHeader header;
    std::vector<CastEvent> events;  // in the order of the file, their times never going back
    std::string cut_short;          // why the file ends before its end, or empty
};

// The header of a recording's first line; false when it is not one.
bool cast_parse_header(const std::string& line, CastHeader& header);
// The whole file. False, with what is wrong in error, when it is not a
// recording at all; a recording that breaks off later keeps what came before
// and says where it broke in cut_short.
bool cast_read(const std::string& path, Cast& cast, std::string& error);
