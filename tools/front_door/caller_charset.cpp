#include "tools/front_door/caller_charset.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/host/telnet.h"

namespace {

constexpr uint8_t ttype_is = 0, ttype_send = 1;

// Long enough for an answer from across the world, short enough for a caller
// who waits for the title screen.
constexpr int answer_wait_ms = 1000;
constexpr size_t longest_name = 40;

// The probe: at the start of the line, U+00E9 in UTF-8, then where is the cursor.
const char probe[] = "\r\xC3\xA9\x1b[6n";
const char probe_erased[] = "\r        \r";
constexpr int utf8_probe_column = 2;

const char* const cp437_terminals[] = {"syncterm", "ansi",  "pcansi",  "cterm",   "netrunner",
                                       "mtelnet",  "qodem", "icyterm", "magiterm"};
const char* const utf8_terminals[] = {"xterm",   "screen",  "tmux",  "rxvt",      "putty",  "linux",
                                      "konsole", "gnome",   "vte",   "alacritty", "kitty",  "foot",
                                      "st",      "wezterm", "iterm", "iterm2",    "mintty", "contour"};

using Clock = std::chrono::steady_clock;

// What the client sent, telnet commands taken apart from the data.
struct ClientReader {
    int fd = -1;
    TelnetReceiver telnet{};
    std::string data_bytes;
    bool ttype_settled = false;
    std::string terminal_type;
};

void send_bytes(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

std::string command(uint8_t verb, uint8_t option)
{
    return {char(telnet_iac), char(verb), char(option)};
}

// We echo and suppress go-ahead, and want to know the terminal type; other
// requests are refused, so that no client waits for an answer.
void answer_option(ClientReader& r, uint8_t verb, uint8_t option)
{
    if (option == telnet_code_ttype && (verb == telnet_will || verb == telnet_wont)) {
        if (verb == telnet_will)
            send_bytes(r.fd,
                       std::string{char(telnet_iac), char(telnet_sb), char(telnet_code_ttype), char(ttype_send),
                                   char(telnet_iac), char(telnet_se)});
        else
            r.ttype_settled = true;
        return;
    }
    bool ours = option == telnet_code_echo || option == telnet_code_sga;
    if (verb == telnet_do && !ours)
        send_bytes(r.fd, command(telnet_wont, option));
    if (verb == telnet_will)
        send_bytes(r.fd, command(telnet_dont, option));
}

void take_subnegotiation(ClientReader& r)
{
    const TelnetReceiver& t = r.telnet;
    if (t.sub_option != telnet_code_ttype || t.sub_length < 1 || t.sub[0] != ttype_is || r.ttype_settled)
        return;
    size_t length = std::min(size_t(t.sub_length - 1), longest_name);
    r.terminal_type.assign(reinterpret_cast<const char*>(t.sub + 1), length);
    r.ttype_settled = true;
}

void take_byte(ClientReader& r, uint8_t b)
{
    TelnetToken token = telnet_receive(r.telnet, b);
    switch (token.kind) {
    case telnet_data: r.data_bytes += char(token.byte); return;
    case telnet_negotiation: answer_option(r, token.byte, token.option); return;
    case telnet_subnegotiation: take_subnegotiation(r); return;
    default: return;
    }
}

// Reads what comes until done() holds or the time is up; false on time-out
// or when the client has gone.
template <typename Done> bool read_until(ClientReader& r, Done done)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(answer_wait_ms);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd ready{r.fd, POLLIN, 0};
        int got = poll(&ready, 1, int(left));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        uint8_t buf[256];
        ssize_t n = recv(r.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            take_byte(r, buf[i]);
    }
    return true;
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

template <size_t N> bool listed(const char* const (&names)[N], const std::string& family)
{
    for (const char* name : names)
        if (family == name)
            return true;
    return false;
}

size_t skip_digits(const std::string& text, size_t& i)
{
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i - start;
}

// The column of an ESC [ row ; column R among what the client sent; 0 while none.
int reported_column(const std::string& data)
{
    for (size_t at = data.find("\x1b["); at != std::string::npos; at = data.find("\x1b[", at + 1)) {
        size_t i = at + 2;
        if (skip_digits(data, i) == 0 || i >= data.size() || data[i] != ';')
            continue;
        size_t column = ++i;
        if (skip_digits(data, i) == 0 || i >= data.size() || data[i] != 'R')
            continue;
        return std::atoi(data.c_str() + column);
    }
    return 0;
}

}  // namespace

CharsetFinding caller_charset_detect(int fd)
{
    ClientReader reader;
    reader.fd = fd;
    send_bytes(fd,
               command(telnet_will, telnet_code_echo) + command(telnet_will, telnet_code_sga) +
                   command(telnet_do, telnet_code_ttype));
    read_until(reader, [&] { return reader.ttype_settled; });
    std::string family = family_of(reader.terminal_type);
    if (listed(cp437_terminals, family))
        return {CallerCharset::cp437, reader.terminal_type, false};
    if (listed(utf8_terminals, family))
        return {CallerCharset::utf8, reader.terminal_type, false};

    reader.data_bytes.clear();
    send_bytes(fd, probe);
    int column = 0;
    read_until(reader, [&] { return (column = reported_column(reader.data_bytes)) > 0; });
    send_bytes(fd, probe_erased);
    return {column == utf8_probe_column ? CallerCharset::utf8 : CallerCharset::cp437, reader.terminal_type, true};
}
