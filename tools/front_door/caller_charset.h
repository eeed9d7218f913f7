// Telling whether a telnet caller's terminal shows CP437 or takes UTF-8,
// before the door is started for it.
#pragma once
#include <string>

enum class CallerCharset { cp437, utf8 };

struct CharsetFinding {
    CallerCharset charset;
    std::string terminal_type;  // as the client named it; empty when it did not
    bool probed;                // the cursor probe decided
};

// The telnet TERMINAL-TYPE answer first: BBS terminals name themselves, and
// the names of xterm-like terminals mean UTF-8. Where the name says nothing,
// one character of two UTF-8 bytes is sent and the cursor position asked
// for: a UTF-8 terminal moved one column, a CP437 one two. A client that
// answers nothing within the time-outs is served as CP437. Also asks the
// client to leave echoing to us, so that its answers are not held in a line.
CharsetFinding caller_charset_detect(int fd);
