// The caller's side of a telnet line: a BBS terminal program on a loopback
// TCP connection. What the door sends is rebuilt by libvterm as a caller's
// ANSI terminal shows it: CP437 glyphs, and where such a terminal differs
// from libvterm's the stream is rewritten before libvterm sees it (ESC[2J
// and form feed clear and home the cursor, ESC[s and ESC[u save and restore
// the position, a character in column 80 wraps at once). A terminal of today
// (UTF-8, or 8-bit) clears without homing and takes a form feed as a line
// feed, as libvterm does. Rows and columns
// count from 1. Every wait has a real-time deadline and returns false when it
// passes.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/pty_terminal.h"

// The caller's terminal program. The default is a BBS terminal that shows
// CP437, keeps its name to itself and does not answer cursor queries.
struct CallerKind {
    bool utf8 = false;                  // shows and types UTF-8, as a Linux or macOS terminal does
    std::string terminal_type;          // told when the telnet peer asks; empty: refuses to tell
    bool answers_cursor_query = false;  // ESC[6n is answered with ESC[row;colR
    bool negotiates = true;             // false: answers nothing at all, not even telnet
    // An xterm in an 8-bit locale: shows Latin-1 and takes 80h-9Fh for C1
    // controls, answering its device attributes to them.
    bool eight_bit = false;
};

struct CallerTerminal;
struct CallerTerminalEnd {
    void operator()(CallerTerminal* t) const;
};
using CallerHandle = std::unique_ptr<CallerTerminal, CallerTerminalEnd>;

// A connected pair on loopback: the caller's end, and the door's end as a
// descriptor that a child inherits (the caller's does not).
struct CallerConnection {
    CallerHandle caller;
    int door_fd;
};
CallerConnection caller_connection();
// Calls a door (or a BBS) that listens on the port, trying again until it
// answers; from the loopback address given (127.0.0.2, ...), else 127.0.0.1.
CallerHandle caller_dial(int port, int timeout_ms = pty_default_timeout_ms, const char* from = nullptr);
// The caller on a descriptor of the test's own: a connection the door made,
// or the master side of a pty that the door takes as its serial line.
CallerHandle caller_attach(int fd);
// A loopback port that nothing listens on at the moment.
int caller_free_port();
// A socket listening on a free loopback port, and that port; -1 on failure.
int loopback_listener(int& port);
// A socket connected to the loopback port; -1 on failure.
int loopback_connect(int port);
// The same from one loopback address to another (127.0.0.2, ...), with a
// receive buffer of that size when given: a client that reads little.
int loopback_connect_from(const char* from, const char* to, int port, int receive_buffer = 0);

// Set before the first wait: what kind of terminal the caller has.
void caller_set_kind(CallerTerminal& t, const CallerKind& kind);

// Typed by the caller; FFh is doubled as telnet wants.
void caller_send(CallerTerminal& t, std::string_view bytes);
// The caller puts the receiver down.
void caller_hang_up(CallerTerminal& t);

bool caller_wait_for(CallerTerminal& t, const std::function<bool(const CallerTerminal&)>& condition,
                     int timeout_ms = pty_default_timeout_ms);
bool caller_wait_for_text(CallerTerminal& t, std::string_view cp437_text, int timeout_ms = pty_default_timeout_ms);
// The door closed the connection (true) before the time was up.
bool caller_wait_closed(CallerTerminal& t, int timeout_ms = pty_default_timeout_ms);
// Takes in what arrives within the time, whatever it is.
void caller_take_for(CallerTerminal& t, int ms);

bool caller_connected(const CallerTerminal& t);
// The cell's colours as an IBM text attribute, -1 when not IBM colours.
int caller_attribute(const CallerTerminal& t, int row, int col);
std::string caller_row_text(const CallerTerminal& t, int row);
bool caller_screen_contains(const CallerTerminal& t, std::string_view cp437_text);
std::string caller_screen_dump(const CallerTerminal& t);
PtyCursor caller_cursor(const CallerTerminal& t);
// The door's bytes as it sent them, telnet commands taken out.
const std::string& caller_data(const CallerTerminal& t);
