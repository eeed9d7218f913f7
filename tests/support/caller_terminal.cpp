/*
 * Plays the caller's end of a connection and keeps the screen that the caller would see. Bytes
 * from the descriptor pass through pump to receive, which takes out the Telnet commands and
 * answers them; show then sorts controls and escape sequences from text, and libvterm draws the
 * result. Nothing is read in the background: screen, cursor and data move on only inside the
 * caller_wait_ functions and caller_take_for. The kind of terminal decides the replies and the
 * character set, so it should be set before the first of those calls.
 */
#include "tests/support/caller_terminal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vterm.h>

#include "machine/host/cp437.h"
#include "machine/host/utf8.h"
#include "tests/support/vterm_screen.h"

namespace {

constexpr int screen_rows = 25;
constexpr int screen_cols = 80;
constexpr int redial_pause_ms = 10;
// Beyond this many bytes an unfinished sequence is no longer collected.
constexpr size_t longest_sequence = 64;
constexpr int ansi_black = 0;
constexpr int ansi_white = 7;

constexpr uint8_t iac = 255;
constexpr uint8_t cmd_dont = 254, cmd_do = 253, cmd_wont = 252, cmd_will = 251, cmd_sb = 250, cmd_se = 240;
constexpr uint8_t opt_binary = 0, opt_echo = 1, opt_sga = 3, opt_ttype = 24;
constexpr uint8_t ttype_is = 0, ttype_send = 1;

// The state outlives a read, so a command split over two reads is still understood.
enum class Telnet { data, iac, option, sub, sub_iac };
enum class Escape { none, esc, csi };

using Clock = std::chrono::steady_clock;

// Never negative, since poll would take a negative time as waiting for ever. Less than a whole
// millisecond counts as none.
int left_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

}  // namespace

// All state of one connection. It owns the descriptor and the libvterm terminal, and
// CallerTerminalEnd releases both.
struct CallerTerminal {
    int fd = -1;
    // Decides between send and write, as the descriptor need not be a socket.
    bool socket = true;
    bool connected = false;
    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    // All bytes received, less the Telnet commands but with the escape sequences; it only grows.
    std::string data;
    Telnet telnet = Telnet::data;
    // The command whose option byte is still to come.
    uint8_t command = 0;
    bool answered[4][256] = {};  // WILL, WONT, DO, DONT
    std::string subnegotiation;
    Escape escape = Escape::none;
    std::string sequence;
    // Counts from 0; the top left corner until the door saves a position.
    VTermPos saved{0, 0};
    CallerKind kind;
    std::string partial_utf8;      // a UTF-8 terminal's character still coming
    bool attributes_sent = false;  // an 8-bit terminal's reply to the C1 controls of one read
};

namespace {

// Goes on after a partial write. On an error the rest is dropped without a report, and it is left
// to pump to notice the end of the connection.
void write_socket(CallerTerminal& t, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && t.connected) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        ssize_t n = t.socket ? send(t.fd, p, left, MSG_NOSIGNAL) : write(t.fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

// libvterm is set to UTF-8, so text of other character sets must be converted first.
void feed(CallerTerminal& t, const std::string& bytes)
{
    vterm_input_write(t.vt, bytes.data(), bytes.size());
}

VTermPos cursor_of(const CallerTerminal& t)
{
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(t.vt), &pos);
    return pos;
}

std::string utf8(char32_t c)
{
    uint8_t bytes[utf8_max_length];
    return std::string(reinterpret_cast<char*>(bytes), utf8_encode(c, bytes));
}

// A caller's ANSI terminal wraps as soon as column 80 is written.
void put_character(CallerTerminal& t, char32_t c)
{
    // Has to be asked before the character is drawn: libvterm keeps the cursor in the last column
    // and puts the wrap off until the next character. The line break added below makes the wrap
    // happen now.
    bool last_column = cursor_of(t).col == screen_cols - 1;
    feed(t, utf8(c));
    if (last_column)
        feed(t, "\r\n");
}

const char device_attributes[] = "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c";

void put_glyph(CallerTerminal& t, uint8_t b)
{
    if (t.kind.eight_bit) {
        // These bytes are C1 controls: they show nothing but draw a reply, one per read however
        // many there are, because pump clears the flag before each read.
        if (b >= 0x80 && b < 0xA0 && !t.attributes_sent) {
            t.attributes_sent = true;
            write_socket(t, device_attributes);
        }
        if (b >= 0x20 && (b < 0x7F || b >= 0xA0))
            put_character(t, b);  // Latin-1
        return;
    }
    if (!t.kind.utf8) {
        put_character(t, cp437_to_unicode(b));
        return;
    }
    if (b < 0x20)
        return;  // a control code shows nothing
    // ASCII may skip the decoder only when nothing is pending; otherwise it must go in, to end the
    // broken character before it.
    if (b < 0x80 && t.partial_utf8.empty()) {
        put_character(t, b);
        return;
    }
    t.partial_utf8 += char(b);
    Utf8Step step = utf8_next(reinterpret_cast<const uint8_t*>(t.partial_utf8.data()), t.partial_utf8.size());
    // More bytes are needed; what has come so far stays for the next call.
    if (step.length == 0)
        return;
    put_character(t, step.valid ? step.c : U'\uFFFD');
    // The rest is copied and the buffer cleared first, because the calls below fill it again. If
    // E2 41 is pending and the decoder rejects just the first byte, U+FFFD is shown and 41 then
    // comes round as A.
    std::string rest = t.partial_utf8.substr(step.length);
    t.partial_utf8.clear();
    for (char c : rest)
        put_glyph(t, uint8_t(c));
}

// A terminal of today, unlike a BBS terminal, takes a form feed for a line
// feed and leaves the cursor where it was on a clear.
bool todays_terminal(const CallerTerminal& t)
{
    return t.kind.utf8 || t.kind.eight_bit;
}

// Handles the sequences whose effect or answer depends on the caller's terminal, and hands the
// others to libvterm unchanged.
void end_sequence(CallerTerminal& t)
{
    const std::string& s = t.sequence;
    char final = s.back();
    // Leaves out ESC, [ and the final byte: ESC[2J has four bytes, so one is left, the 2.
    std::string params = s.substr(2, s.size() - 3);
    if (final == 'J' && params == "2") {
        feed(t, todays_terminal(t) ? s : "\x1b[2J\x1b[H");
    } else if (final == 's' && params.empty()) {
        t.saved = cursor_of(t);
    } else if (final == 'n' && params == "6") {
        if (t.kind.answers_cursor_query && t.kind.negotiates) {
            // libvterm counts from 0 and the reply from 1: row 0, column 4 is sent as ESC[1;5R.
            VTermPos pos = cursor_of(t);
            write_socket(t, "\x1b[" + std::to_string(pos.row + 1) + ";" + std::to_string(pos.col + 1) + "R");
        }
    } else if (final == 'u' && params.empty()) {
        feed(t, "\x1b[" + std::to_string(t.saved.row + 1) + ";" + std::to_string(t.saved.col + 1) + "H");
    } else {
        feed(t, s);
    }
    t.escape = Escape::none;
}

// One byte of the door's data through the BBS terminal.
void show(CallerTerminal& t, uint8_t b)
{
    // An open sequence comes before the controls below, so a byte that belongs to it is not acted
    // on by itself.
    if (t.escape == Escape::esc) {
        t.sequence += char(b);
        // Only ESC[ is collected further; other pairs go to libvterm at once.
        if (b == '[') {
            t.escape = Escape::csi;
        } else {
            feed(t, t.sequence);
            t.escape = Escape::none;
        }
        return;
    }
    if (t.escape == Escape::csi) {
        t.sequence += char(b);
        // A byte from 40h to 7Eh ends the sequence; parameters lie below that.
        if (b >= 0x40 && b <= 0x7E)
            end_sequence(t);
        else if (t.sequence.size() > longest_sequence) {
            // Without this limit, a sequence that never ends would swallow all the text after it.
            feed(t, t.sequence);
            t.escape = Escape::none;
        }
        return;
    }
    switch (b) {
    case 0x1B:
        t.sequence = "\x1b";
        t.escape = Escape::esc;
        break;
    case 0x0C: feed(t, todays_terminal(t) ? "\x0c" : "\x1b[2J\x1b[H"); break;
    // NUL is padding and takes no column.
    case 0x00: break;
    case '\a':
    case '\b':
    case '\t':
    case '\n':
    case '\r': feed(t, std::string(1, char(b))); break;
    default: put_glyph(t, b); break;
    }
}

// The door offers to echo, to suppress go-ahead and binary both ways: the
// caller agrees to those and refuses the rest, each option once; it tells
// its terminal type when it has one to tell.
void negotiate(CallerTerminal& t, uint8_t command, uint8_t option)
{
    // The four commands are consecutive numbers, so WILL is row 0, WONT 1, DO 2 and DONT 3. The
    // same option is thus answered once for WILL and once for DO, and two ends that keep
    // confirming each other cannot go on for ever.
    bool& answered = t.answered[command - cmd_will][option];
    if (answered || !t.kind.negotiates)
        return;
    answered = true;
    // What the door may do itself and what the caller will do are judged apart: WILL ECHO gets DO,
    // but DO ECHO gets WONT.
    bool known = option == opt_binary || option == opt_echo || option == opt_sga;
    bool ours = option == opt_binary || (option == opt_ttype && !t.kind.terminal_type.empty());
    uint8_t answer = 0;
    if (command == cmd_will)
        answer = known ? cmd_do : cmd_dont;
    else if (command == cmd_do)
        answer = ours ? cmd_will : cmd_wont;
    else
        return;
    // The braces build the string by length, so option 0 is sent as a byte and does not end it.
    write_socket(t, std::string{char(iac), char(answer), char(option)});
}

// Called when a subnegotiation is complete. Only the two bytes that ask for the terminal type get
// an answer.
void subnegotiate(CallerTerminal& t)
{
    const std::string& sub = t.subnegotiation;
    if (sub.size() != 2 || uint8_t(sub[0]) != opt_ttype || sub[1] != ttype_send || !t.kind.negotiates ||
        t.kind.terminal_type.empty())
        return;
    write_socket(t,
                 std::string{char(iac), char(cmd_sb), char(opt_ttype), char(ttype_is)} + t.kind.terminal_type +
                     std::string{char(iac), char(cmd_se)});
}

void receive(CallerTerminal& t, uint8_t b)
{
    switch (t.telnet) {
    case Telnet::iac:
        // A doubled 255 stands for one data byte of 255; it leaves the switch and is stored and
        // shown like the rest.
        if (b == iac) {
            t.telnet = Telnet::data;
            break;
        }
        if (b >= cmd_will && b <= cmd_dont) {
            t.command = b;
            t.telnet = Telnet::option;
        } else {
            // Any other command is just these two bytes and is ignored.
            t.telnet = b == cmd_sb ? Telnet::sub : Telnet::data;
            t.subnegotiation.clear();
        }
        return;
    case Telnet::option:
        negotiate(t, t.command, b);
        t.telnet = Telnet::data;
        return;
    case Telnet::sub:
        if (b == iac)
            t.telnet = Telnet::sub_iac;
        else
            t.subnegotiation += char(b);
        return;
    case Telnet::sub_iac:
        // After a 255 only SE ends the block; any other byte is kept as content, so a doubled 255
        // is stored once.
        t.telnet = b == cmd_se ? Telnet::data : Telnet::sub;
        if (b == cmd_se)
            subnegotiate(t);
        else
            t.subnegotiation += char(b);
        return;
    case Telnet::data:
        if (b == iac) {
            t.telnet = Telnet::iac;
            return;
        }
        break;
    }
    t.data += char(b);
    show(t, b);
}

// Waits up to timeout_ms for bytes and takes in all that are there.
void pump(CallerTerminal& t, int timeout_ms)
{
    uint8_t buf[4096];
    while (t.connected) {
        pollfd p{t.fd, POLLIN, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        // Only the first poll waits. The following ones just look for more, so the function
        // returns once the input is drained.
        timeout_ms = 0;
        t.attributes_sent = false;
        ssize_t n = read(t.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The other end has closed or failed. The descriptor stays open until the caller hangs up
        // or is destroyed.
        if (n <= 0) {
            t.connected = false;
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            receive(t, buf[i]);
    }
}

// Takes over the descriptor, which is closed together with the terminal.
CallerHandle caller_on(int fd)
{
    int one = 1;
    // Sends small pieces such as single keys without delay. The result is ignored, because a
    // descriptor other than TCP refuses the option.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    CallerHandle t(new CallerTerminal);
    int type = 0;
    socklen_t length = sizeof type;
    // The call succeeds only on a socket, which is how a terminal or pipe is told apart.
    t->socket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
    t->fd = fd;
    t->connected = true;
    t->vt = vterm_new(screen_rows, screen_cols);
    vterm_set_utf8(t->vt, 1);
    t->screen = vterm_obtain_screen(t->vt);
    // libvterm's screen has to be reset before its first use.
    vterm_screen_reset(t->screen, 1);
    return t;
}

// Port 0 lets the system choose one.
sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

void CallerTerminalEnd::operator()(CallerTerminal* t) const
{
    // It is -1 after a hang-up, which prevents closing a number that may by then belong to another
    // file.
    if (t->fd >= 0)
        close(t->fd);
    // The screen belongs to the terminal and goes with it.
    if (t->vt)
        vterm_free(t->vt);
    delete t;
}

CallerConnection caller_connection()
{
    int port = 0;
    int listener = loopback_listener(port);
    if (listener < 0) {
        ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        return {nullptr, -1};
    }
    // The connection completes in the listener's queue, so one thread can connect first and accept
    // afterwards.
    int client = loopback_connect(port);
    if (client < 0) {
        ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
        close(listener);
        return {nullptr, -1};
    }
    int door = accept(listener, nullptr, nullptr);  // inherited by the door
    close(listener);
    return {caller_on(client), door};
}

// Tries at least once, even with no time to wait, and reports a test failure when the time is up.
// A source address in from makes the call come from there.
CallerHandle caller_dial(int port, int timeout_ms, const char* from)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    sockaddr_in a = loopback(port);
    sockaddr_in source = loopback(0);
    if (from)
        inet_pton(AF_INET, from, &source.sin_addr);
    for (;;) {
        // Each attempt gets a new socket, as one whose connect has failed cannot be relied on for
        // another.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && from && bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return caller_on(fd);
        if (fd >= 0)
            close(fd);
        if (left_ms(deadline) == 0) {
            ADD_FAILURE() << "nothing answered on port " << port;
            return nullptr;
        }
        // With no descriptors, poll is just a pause.
        poll(nullptr, 0, redial_pause_ms);  // the door is still starting
    }
}

CallerHandle caller_attach(int fd)
{
    return caller_on(fd);
}

// The system picks the port, and closing the socket releases it for the program that is to listen
// there.
int caller_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

// Sets port only on success. The caller has to close the descriptor returned.
int loopback_listener(int& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int loopback_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int loopback_connect_from(const char* from, const char* to, int port, int receive_buffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = loopback(0), target = loopback(port);
    inet_pton(AF_INET, from, &source.sin_addr);
    inet_pton(AF_INET, to, &target.sin_addr);
    // Must come before connect, because TCP agrees on the window's scale while connecting. Zero or
    // less keeps the system's size.
    if (fd >= 0 && receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void caller_set_kind(CallerTerminal& t, const CallerKind& kind)
{
    t.kind = kind;
}

// Doubles each 255, so that the door takes it as data and not as a Telnet command: 41 FF goes out
// as 41 FF FF.
void caller_send(CallerTerminal& t, std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        out += c;
        if (uint8_t(c) == iac)
            out += c;
    }
    write_socket(t, out);
}

// May be called twice. Screen and data remain readable afterwards.
void caller_hang_up(CallerTerminal& t)
{
    if (t.fd >= 0)
        close(t.fd);
    t.fd = -1;
    t.connected = false;
}

bool caller_wait_for(CallerTerminal& t, const std::function<bool(const CallerTerminal&)>& condition, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Tested before the connection and the time, so text already on the screen counts at once,
        // and so does text that arrived just before the door closed.
        if (condition(t))
            return true;
        int left = left_ms(deadline);
        if (!t.connected || left == 0)
            return false;
        pump(t, left);
    }
}

bool caller_wait_for_text(CallerTerminal& t, std::string_view cp437_text, int timeout_ms)
{
    return caller_wait_for(
        t, [cp437_text](const CallerTerminal& s) { return caller_screen_contains(s, cp437_text); }, timeout_ms);
}

bool caller_wait_closed(CallerTerminal& t, int timeout_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (t.connected) {
        int left = left_ms(deadline);
        if (left == 0)
            return false;
        // Data that still comes is taken in, so the last screen is complete when this returns.
        pump(t, left);
    }
    return true;
}

void caller_take_for(CallerTerminal& t, int ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Goes on for the whole time even when nothing arrives; only a closed connection ends it
    // sooner.
    for (int left = ms; t.connected && left > 0; left = left_ms(deadline))
        pump(t, left);
}

bool caller_connected(const CallerTerminal& t)
{
    return t.connected;
}

// A caller's terminal starts, and resets with ESC[0m, in light grey on black.
int caller_attribute(const CallerTerminal& t, int row, int col)
{
    PtyCell cell = vterm_screen_cell(t.screen, row, col);
    // A negative colour means that the cell has the terminal's default.
    if (cell.fg < 0)
        cell.fg = ansi_white;
    if (cell.bg < 0)
        cell.bg = ansi_black;
    return vterm_cell_attribute(cell);
}

std::string caller_row_text(const CallerTerminal& t, int row)
{
    return vterm_row_text(t.vt, t.screen, row);
}

bool caller_screen_contains(const CallerTerminal& t, std::string_view cp437_text)
{
    return vterm_screen_contains(t.vt, t.screen, cp437_text);
}

std::string caller_screen_dump(const CallerTerminal& t)
{
    return vterm_screen_dump(t.vt, t.screen);
}

PtyCursor caller_cursor(const CallerTerminal& t)
{
    VTermPos pos = cursor_of(t);
    // From libvterm's count from 0 to one from 1.
    return {pos.row + 1, pos.col + 1, true};
}

// The reference stays valid as long as the terminal, and later reads add to the same string.
const std::string& caller_data(const CallerTerminal& t)
{
    return t.data;
}
