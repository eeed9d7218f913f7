#include "tools/front_door/caller_charset.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/host/telnet.h"

namespace {

constexpr uint8_t ttype_is = 0, ttype_send = 1;

// Long enough for an answer from across the world, short enough for a caller
// who waits for the title screen; the whole detection, what we send drained
// included, ends within detection_limit_ms.
constexpr int answer_wait_ms = 1000;
constexpr int detection_limit_ms = 3000;
// What an honest client sends is a handful of commands and answers a
// handful; one that sends more, or does not take our answers, is not served.
constexpr size_t negotiations_allowed = 48;
constexpr size_t unsent_allowed = 1024;

// The probe: at the start of the line, U+00E9 in UTF-8, then where is the cursor.
const char probe[] = "\r\xC3\xA9\x1b[6n";
const char probe_erased[] = "\r        \r";
constexpr int utf8_probe_column = 2;
constexpr int longest_column = 9999;

const char* const bbs_terminals[] = {"syncterm", "ansi",  "pcansi",  "cterm",   "netrunner",
                                     "mtelnet",  "qodem", "icyterm", "magiterm"};
// Terminals of today; most also run in an 8-bit mode (a locale that is not
// UTF-8), where they take neither UTF-8 nor CP437.
const char* const todays_terminals[] = {"xterm",   "screen",  "tmux",  "rxvt",      "putty",  "linux",
                                        "konsole", "gnome",   "vte",   "alacritty", "kitty",  "foot",
                                        "st",      "wezterm", "iterm", "iterm2",    "mintty", "contour"};

using Clock = std::chrono::steady_clock;

// A cursor position report ESC [ row ; column R, found among the data one
// byte at a time.
struct CursorReport {
    enum { none, esc, bracket, row, semicolon, column } phase = none;
    int value = 0;

    // The column once the report is whole; 0 before.
    int take(uint8_t b)
    {
        bool digit = b >= '0' && b <= '9';
        switch (phase) {
        case esc: phase = b == '[' ? bracket : none; break;
        case bracket:
        case row: phase = digit ? row : b == ';' && phase == row ? semicolon : none; break;
        case semicolon:
        case column:
            if (digit) {
                value = phase == semicolon ? b - '0' : std::min(value * 10 + (b - '0'), longest_column);
                phase = column;
            } else {
                phase = none;
                if (b == 'R' && value > 0)
                    return value;
            }
            break;
        default: break;
        }
        if (b == 0x1b)
            phase = esc;
        return 0;
    }
};

struct Detection {
    int fd = -1;
    Clock::time_point deadline;  // the whole detection's
    TelnetReceiver telnet{};
    std::string unsent;
    size_t negotiations = 0;
    std::string dropped;
    bool ttype_settled = false;
    std::string terminal_type;
    bool probing = false;
    CursorReport report;
    int column = 0;
};

void drop(Detection& d, const char* why)
{
    if (d.dropped.empty())
        d.dropped = why;
}

// Queued, and sent as far as the client takes it without waiting.
void send_bytes(Detection& d, const std::string& bytes)
{
    if (d.unsent.size() + bytes.size() > unsent_allowed) {
        drop(d, "it does not take our answers");
        return;
    }
    d.unsent += bytes;
}

void send_some(Detection& d)
{
    while (!d.unsent.empty() && d.dropped.empty()) {
        ssize_t n = send(d.fd, d.unsent.data(), d.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            drop(d, "the connection failed");
            return;
        }
        d.unsent.erase(0, size_t(n));
    }
}

std::string command(uint8_t verb, uint8_t option)
{
    return {char(telnet_iac), char(verb), char(option)};
}

// We echo and suppress go-ahead, and want to know the terminal type; other
// requests are refused, so that no client waits for an answer.
void answer_option(Detection& d, uint8_t verb, uint8_t option)
{
    if (++d.negotiations > negotiations_allowed) {
        drop(d, "it sends more negotiation than a client needs");
        return;
    }
    if (option == telnet_code_ttype && (verb == telnet_will || verb == telnet_wont)) {
        if (verb == telnet_will)
            send_bytes(d,
                       std::string{char(telnet_iac), char(telnet_sb), char(telnet_code_ttype), char(ttype_send),
                                   char(telnet_iac), char(telnet_se)});
        else
            d.ttype_settled = true;
        return;
    }
    bool ours = option == telnet_code_echo || option == telnet_code_sga;
    if (verb == telnet_do && !ours)
        send_bytes(d, command(telnet_wont, option));
    if (verb == telnet_will)
        send_bytes(d, command(telnet_dont, option));
}

void take_subnegotiation(Detection& d)
{
    if (++d.negotiations > negotiations_allowed) {
        drop(d, "it sends more negotiation than a client needs");
        return;
    }
    const TelnetReceiver& t = d.telnet;
    if (t.sub_option != telnet_code_ttype || t.sub_length < 1 || t.sub[0] != ttype_is || d.ttype_settled)
        return;
    size_t length = std::min(size_t(t.sub_length - 1), caller_name_kept);
    d.terminal_type.assign(reinterpret_cast<const char*>(t.sub + 1), length);
    d.ttype_settled = true;
}

void take_byte(Detection& d, uint8_t b)
{
    TelnetToken token = telnet_receive(d.telnet, b);
    switch (token.kind) {
    case telnet_data:
        if (d.probing && d.column == 0)
            d.column = d.report.take(token.byte);
        return;
    case telnet_negotiation: answer_option(d, token.byte, token.option); return;
    case telnet_subnegotiation: take_subnegotiation(d); return;
    default: return;
    }
}

int left_ms(Clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Sends what is queued and reads what comes until done() holds, wait_ms has
// passed or the detection's deadline has come; false unless done() holds.
template <typename Done> bool read_until(Detection& d, int wait_ms, Done done)
{
    Clock::time_point until = std::min(Clock::now() + std::chrono::milliseconds(wait_ms), d.deadline);
    for (;;) {
        send_some(d);
        if (!d.dropped.empty())
            return false;
        if (done())
            return true;
        int left = left_ms(until);
        if (left == 0)
            return false;
        pollfd ready{d.fd, short(POLLIN | (d.unsent.empty() ? 0 : POLLOUT)), 0};
        int got = poll(&ready, 1, left);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        if (!(ready.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        uint8_t buf[4096];
        ssize_t n = recv(d.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            drop(d, "it left");
            return false;
        }
        for (ssize_t i = 0; i < n && d.dropped.empty(); ++i)
            take_byte(d, buf[i]);
    }
}

// The name's family: "xterm-256color" is an xterm, "screen.xterm" a screen.
std::string family_of(const std::string& name)
{
    std::string family;
    for (char c : name) {
        if (c == '-' || c == '.')
            break;
        family += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return family;
}

template <size_t N> bool listed(const char* const (&names)[N], const std::string& name)
{
    std::string family = family_of(name);
    for (const char* listed_name : names)
        if (family == listed_name)
            return true;
    return false;
}

std::string cursor_moved(int column)
{
    if (column == 0)
        return "no cursor report came";
    int moved = column - 1;
    return "the cursor moved " + std::to_string(moved) + (moved == 1 ? " column" : " columns") +
        " for one UTF-8 character";
}

// A BBS terminal's name decides without the probe.
bool needs_probe(const std::string& terminal_type)
{
    return !listed(bbs_terminals, terminal_type);
}

// The decision from the terminal's name and the column its cursor reported
// after the probe (0: no report).
CharsetFinding decide(const std::string& terminal_type, int column)
{
    if (!needs_probe(terminal_type))
        return {CallerCharset::cp437, terminal_type, "the name of a BBS terminal", ""};
    if (column == utf8_probe_column)
        return {CallerCharset::utf8, terminal_type, cursor_moved(column), ""};
    if (listed(todays_terminals, terminal_type))
        return {CallerCharset::ascii, terminal_type,
                "the name of a terminal that has 8-bit modes too, and " + cursor_moved(column), ""};
    return {CallerCharset::cp437, terminal_type, cursor_moved(column), ""};
}

}  // namespace

std::string caller_printable(const std::string& name)
{
    std::string shown;
    for (char c : name) {
        uint8_t b = uint8_t(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            shown += c;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", b);
        shown += escaped;
    }
    return shown;
}

CharsetFinding caller_charset_detect(int fd)
{
    Detection d;
    d.fd = fd;
    d.deadline = Clock::now() + std::chrono::milliseconds(detection_limit_ms);
    send_bytes(d,
               command(telnet_will, telnet_code_echo) + command(telnet_will, telnet_code_sga) +
                   command(telnet_do, telnet_code_ttype));
    read_until(d, answer_wait_ms, [&] { return d.ttype_settled; });
    if (d.dropped.empty() && needs_probe(d.terminal_type)) {
        d.probing = true;
        send_bytes(d, probe);
        read_until(d, answer_wait_ms, [&] { return d.column > 0; });
        send_bytes(d, probe_erased);
    }
    // What we sent must have reached the client before the door speaks.
    read_until(d, detection_limit_ms, [&] { return d.unsent.empty(); });
    if (d.dropped.empty() && !d.unsent.empty())
        drop(d, "it does not take what we send");
    CharsetFinding found = decide(d.terminal_type, d.column);
    found.dropped = d.dropped;
    return found;
}
