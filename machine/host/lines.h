// The host lines behind COM1-COM4: what the KELV_COMn settings name (no
// cable, a TCP connection out or in, an inherited descriptor, standard input
// and output, a tty device), optionally speaking telnet, optionally to a
// caller whose terminal takes UTF-8 or ASCII rather than CP437. The replies
// a caller's terminal sends on its own never reach the PC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "machine/host/line_charset.h"
#include "machine/host/telnet.h"
#include "machine/host/terminal_replies.h"

enum LineKind : uint8_t {
    line_none,
    line_tcp,
    line_listen,
    line_fd,
    line_stdio,
    line_device,
    line_kind_count,
};

// Output is sent in pieces this large, so the line is never the limit: it is
// flushed before every wait, at delays, when full and at exit.
constexpr size_t line_out_buffer_bytes = 65536;

// Made empty by its constructor, which leaves the output buffer as it is:
// it holds nothing while out_len is 0, and clearing 64 KB for each line at
// start-up would cost more than the rest of the start. Every other member
// starts from its initialiser here.
struct HostLine {
    HostLine() { }
    LineKind kind{};
    bool telnet{};
    std::string host;
    int port{};
    std::string device;
    int fd{};         // connected descriptor (or input side), -1 while none
    int out_fd{};     // output side (differs only for stdio)
    int listen_fd{};  // listen: the listening socket
    bool up{};        // connected and not hung up
    bool dtr{};
    bool modem_lines{};  // a tty with DCD, CTS and DTR
    bool out_socket{};   // the output side is a socket (sends without SIGPIPE)
    bool dcd{}, cts{};   // a tty's modem inputs as last read
    uint8_t out_buf[line_out_buffer_bytes];
    size_t out_len{};
    size_t out_limit{};  // below it a byte as it is goes straight into out_buf (up, CP437); 0 otherwise
    TelnetLineState telnet_state{};
    LineCharset charset{};  // its kind: what the caller's terminal takes
    TerminalReplies replies{};
};

// Parses a KELV_COMn value; on a wrong value returns false with a message.
bool line_parse(const char* value, HostLine& line, std::string& error);

// At start-up, before anything is shown: connects (tcp, giving up after 10
// seconds), listens (listen), opens the device or checks the descriptor.
// A line that cannot be had is false with the reason.
bool line_prepare(HostLine& line, std::string& error);
// The line is the process's standard stream (0, 1 or 2), or the same file:
// the caller's connection or terminal. What the process itself writes does
// not go there (process_keep_off), and the machine runs headless.
bool line_is_stream(const HostLine& line, int stream);
// Start-up made a descriptor of the line's own (tcp, listen, device).
inline bool line_prepared(const HostLine& line)
{
    bool own = line.kind == line_tcp || line.kind == line_listen || line.kind == line_device;
    return own && (line.fd >= 0 || line.listen_fd >= 0);
}
// The driver raised DTR: connects (tcp), waits for the caller (listen), or
// takes the descriptor, where start-up has not already. An inherited
// descriptor (stdio, fd:N) is made non-blocking, a terminal raw, for the call. A line that cannot
// come up stays without carrier. While it waits for a caller it calls
// serve_while_waiting (when given) between waits that end early when a
// descriptor the machine watches is ready.
void line_open(HostLine& line, void (*serve_while_waiting)() = nullptr);
// Room line_read needs besides what it reads.
constexpr size_t line_read_margin = terminal_reply_held_max + 1;
// Bytes from the line, without blocking (size above line_read_margin);
// telnet commands are answered and removed, the line's character set
// translated, the terminal's replies taken out. 0 when nothing is there; the
// line goes down on end of input.
size_t line_read(HostLine& line, uint8_t* buf, size_t size);
// A tty's modem inputs, read again.
void line_read_modem_inputs(HostLine& line);
// A CP437 byte from the driver, as the line's character set has it.
void line_write_encoded(HostLine& line, uint8_t byte);
// A byte the line sends as it is, when out_limit lets it: all but IAC and CR
// on a telnet line.
inline bool line_sends_as_is(const HostLine& line, uint8_t byte)
{
    return !line.telnet || (byte != telnet_iac && byte != '\r');
}
// The same, inline for such a byte: the driver sends every byte through here.
inline void line_write(HostLine& line, uint8_t byte)
{
    if (line.out_len >= line.out_limit || !line_sends_as_is(line, byte)) {
        line_write_encoded(line, byte);
        return;
    }
    line.out_buf[line.out_len++] = byte;
}
void line_flush(HostLine& line);
bool line_carrier(const HostLine& line);
bool line_cts(const HostLine& line);
// DTR dropped: the caller is hung up (the connection closed; a tty's real DTR).
void line_set_dtr(HostLine& line, bool raised);
// The rate the driver set, for a tty.
void line_set_rate(HostLine& line, uint32_t bits_per_second);
// Descriptor to wait on for received bytes, -1 when none.
int line_wait_fd(const HostLine& line);
// A socket line that went down (its caller gone, or taking nothing) is hung
// up: closed now, so that the caller and whoever handed it over see the end.
void line_end_if_down(HostLine& line);
// Also what start-up prepared of a line never opened. An inherited
// descriptor gets back what the call changed (line_give_back_inherited).
void line_close(HostLine& line);
// The line's inherited descriptors (stdio, fd:N) as the call found them: their
// blocking mode, which they share with whoever handed them over, and a
// terminal's settings.
void line_give_back_inherited(const HostLine& line);
// The same for every line: for a signal handler.
void lines_give_back_inherited();
