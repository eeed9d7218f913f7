// Telling whether a telnet caller's terminal shows CP437, takes UTF-8 or
// takes neither (served ASCII), before the door is started for it.
#pragma once
#include <string>

enum class CallerCharset { cp437, utf8, ascii };

// The longest terminal name kept.
constexpr size_t caller_name_kept = 40;

struct CharsetFinding {
    CallerCharset charset;
    std::string terminal_type;  // as the client named it (up to 40 bytes); empty when it did not
    std::string reason;         // why, for the front door's log
    std::string dropped;        // not empty: the client was dropped, and why
};

// The telnet TERMINAL-TYPE answer first: a BBS terminal's name means CP437.
// Any other terminal is sent one character of two UTF-8 bytes and asked for
// its cursor: a UTF-8 terminal moved one column. One that did not is CP437,
// unless its name is that of a terminal of today (xterm, PuTTY, screen and
// the like, which also run in 8-bit modes that take neither UTF-8 nor CP437):
// that one is served ASCII. Also asks the client to leave echoing to us, so
// that its answers are not held in a line. The whole detection ends within a
// few seconds whatever the client does, sends without ever blocking, and
// keeps only what it needs; a client whose answers do not drain, or that
// sends more than a few dozen negotiation commands, is dropped.
CharsetFinding caller_charset_detect(int fd);

// The name as the sysop's terminal may show it: printable ASCII, the rest
// (and the backslash) escaped as \xNN.
std::string caller_printable(const std::string& name);
