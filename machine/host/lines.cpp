#include "machine/host/lines.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "machine/host/host_clock.h"
#include "machine/host/host_wait.h"
#include "machine/host/line_charset.h"
#include "machine/host/process_io.h"
#include "machine/host/signals.h"

namespace {

// A wait for the first caller looks round this often besides when something arrives.
constexpr int64_t caller_wait_slice_us = 250000;
// A caller that takes nothing for this long is gone.
constexpr int write_stall_limit_ms = 5000;
// A host that does not answer a connect within this long is not there.
constexpr int64_t connect_limit_ms = 10000;

bool parse_port(const std::string& text, int& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    port = std::atoi(text.c_str());
    return port > 0 && port < 65536;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool is_socket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Two descriptors of one file: the same socket or pipe, or the same terminal
// opened twice.
bool same_file(int a, int b)
{
    struct stat sa {
    }, sb{};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0)
        return false;
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode))
        return sa.st_rdev == sb.st_rdev;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Each byte goes out as the driver hands it over, not after Nagle's wait.
void tune_socket(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

addrinfo* resolve(const std::string& host, int port, bool passive)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (passive)
        hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0)
        return nullptr;
    return found;
}

// A connect that gives up after connect_limit_ms; a termination signal
// meanwhile gives up at once. errno tells why it failed (ETIMEDOUT: no answer).
int connect_bounded(const addrinfo& a)
{
    int fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    if (fd < 0)
        return -1;
    int result = connect(fd, a.ai_addr, a.ai_addrlen);
    int64_t deadline = host_clock_steady_us() + connect_limit_ms * 1000;
    while (result != 0 && (errno == EINPROGRESS || errno == EINTR) && !signals_exit_requested()) {
        int64_t left_ms = (deadline - host_clock_steady_us()) / 1000;
        pollfd p{fd, POLLOUT, 0};
        int ready = left_ms > 0 ? poll(&p, 1, int(left_ms)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error;
        break;
    }
    if (result == 0)
        return fd;
    int why = errno;
    close(fd);
    errno = why;
    return -1;
}

int connect_tcp(const HostLine& line, std::string& why)
{
    addrinfo* found = resolve(line.host, line.port, false);
    if (!found) {
        why = "cannot find the host " + line.host;
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
        fd = connect_bounded(*a);
    if (fd < 0)
        why = errno == ETIMEDOUT ? "no answer within " + std::to_string(connect_limit_ms / 1000) + " seconds"
                                 : std::string("cannot connect: ") + std::strerror(errno);
    freeaddrinfo(found);
    return fd;
}

int listen_tcp(const HostLine& line)
{
    addrinfo* found = resolve(line.host, line.port, true);
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        int one = 1;
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd >= 0 && (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 1) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    if (found)
        freeaddrinfo(found);
    return fd;
}

// The first caller. Meanwhile the wait serves what else the machine waits on
// (its console's viewers); a termination signal gives it up.
int accept_caller(int listen_fd, void (*serve_while_waiting)())
{
    if (fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK) != 0)
        return -1;
    host_wait_watch(listen_fd);
    int fd = -1;
    for (;;) {
        fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        bool waiting = fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (!waiting || signals_exit_requested())
            break;
        if (serve_while_waiting)
            serve_while_waiting();
        host_wait(caller_wait_slice_us);
    }
    host_wait_unwatch(listen_fd);
    return fd;
}

// The inherited descriptors as the call found them: their blocking mode,
// which they share with the BBS's own, and a terminal's settings. They are
// given back at the end of the line, and from a signal handler when the
// process dies of a signal (fcntl and tcsetattr are async-signal-safe).
struct Inherited {
    int fd;
    int flags;
    bool terminal;
    termios settings;
};
constexpr int inherited_max = 8;  // both descriptors of each of four lines
Inherited inherited[inherited_max];
volatile sig_atomic_t inherited_count = 0;

void keep_as_found(int fd)
{
    for (int i = 0; i < inherited_count; ++i)
        if (inherited[i].fd == fd)
            return;
    Inherited found{fd, fcntl(fd, F_GETFL), false, {}};
    found.terminal = tcgetattr(fd, &found.settings) == 0;
    if (found.flags < 0 || inherited_count == inherited_max)
        return;
    inherited[inherited_count] = found;
    inherited_count = inherited_count + 1;
}

void give_back(const Inherited& d)
{
    fcntl(d.fd, F_SETFL, d.flags);
    if (d.terminal)
        tcsetattr(d.fd, TCSANOW, &d.settings);
}

// Bytes pass unchanged. A line of our own also gets modem control and hangs
// up on close; an inherited tty keeps the control settings it was given.
void make_raw(int fd, bool own_line)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return;
    tcflag_t control = t.c_cflag;
    cfmakeraw(&t);
    if (own_line) {
        t.c_cflag |= CREAD | HUPCL;
        t.c_cflag &= ~CLOCAL;
    } else {
        t.c_cflag = control;
    }
    // With VMIN 0 a read that finds nothing returns 0, which would read as
    // the end of the line; with 1 it fails with EAGAIN.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// A pty has no modem lines: TIOCMGET fails on it.
bool read_modem_bits(int fd, int& bits)
{
    return isatty(fd) && ioctl(fd, TIOCMGET, &bits) == 0;
}

// Connected or gone. Only while up does a CP437 line take a byte into its
// buffer as it is (line_write).
void set_up(HostLine& line, bool up)
{
    line.up = up;
    line.out_limit = up && line.charset.kind == line_cp437 ? sizeof line.out_buf - 1 : 0;
}

void write_all(HostLine& line, const uint8_t* data, size_t len)
{
    while (len > 0 && line.out_fd >= 0) {
        ssize_t n = line.out_socket ? send(line.out_fd, data, len, MSG_NOSIGNAL) : write(line.out_fd, data, len);
        if (n > 0) {
            data += n;
            len -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Once a termination signal has come, a caller who takes nothing is not waited for.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !signals_exit_requested()) {
            pollfd p{line.out_fd, POLLOUT, 0};
            if (poll(&p, 1, write_stall_limit_ms) > 0)
                continue;
        }
        // A line that fails shows as carrier loss. A socket whose caller takes
        // nothing more is reset when it closes: what it did not take is dropped.
        if (line.out_socket) {
            linger reset{1, 0};
            setsockopt(line.out_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        set_up(line, false);
        return;
    }
}

void send_raw(HostLine& line, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (line.out_len == sizeof line.out_buf)
            line_flush(line);
        line.out_buf[line.out_len++] = bytes[i];
    }
}

void telnet_greet(HostLine& line)
{
    uint8_t greeting[telnet_greeting_size];
    telnet_line_greet(line.telnet_state, greeting);
    send_raw(line, greeting, sizeof greeting);
    line_flush(line);
}

// One received byte through the telnet receiver; true when it is data.
// Negotiation is answered; other commands and subnegotiations mean nothing
// to a host line.
bool telnet_take(HostLine& line, uint8_t b)
{
    TelnetToken token = telnet_receive(line.telnet_state.receiver, b);
    if (token.kind == telnet_negotiation) {
        uint8_t answer[telnet_answer_max];
        send_raw(line, answer, telnet_line_answer(line.telnet_state, token.byte, token.option, answer));
    }
    return token.kind == telnet_data;
}

// In telnet an FFh of ours is doubled, and outside binary mode a CR is
// followed by NUL, so that the peer never takes it for a line end pair.
void put_on_line(HostLine& line, uint8_t byte)
{
    if (!line.up)
        return;
    if (line.out_len + 2 > sizeof line.out_buf)
        line_flush(line);
    line.out_buf[line.out_len++] = byte;
    if (!line.telnet)
        return;
    if (byte == telnet_iac)
        line.out_buf[line.out_len++] = telnet_iac;
    else if (byte == '\r' && line.telnet_state.ours[tn_opt_binary] != tn_yes)
        line.out_buf[line.out_len++] = 0;
}

// Options after the line, in any order: telnet, and utf8 or ascii.
bool parse_line_options(const std::string& options, HostLine& line, std::string& error)
{
    size_t start = 0;
    for (;;) {
        size_t end = options.find(',', start);
        std::string option = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (option == "telnet") {
            line.telnet = true;
        } else if ((option == "utf8" || option == "ascii") && line.charset.kind == line_cp437) {
            line.charset.kind = option == "utf8" ? line_utf8 : line_ascii;
        } else if (option == "utf8" || option == "ascii") {
            error = "a line takes utf8 or ascii, not both";
            return false;
        } else {
            error = "unknown line option '" + option + "' (telnet, utf8, ascii)";
            return false;
        }
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

bool line_parse(const char* value, HostLine& line, std::string& error)
{
    std::destroy_at(&line);
    std::construct_at(&line);
    line.fd = line.out_fd = line.listen_fd = -1;
    line.host = "127.0.0.1";
    std::string text = value ? value : "none";
    size_t comma = text.find(',');
    if (comma != std::string::npos) {
        if (!parse_line_options(text.substr(comma + 1), line, error))
            return false;
        text.resize(comma);
    }
    auto rest_after = [&](const char* prefix) { return text.substr(std::strlen(prefix)); };
    if (text == "none" || text.empty()) {
        line.kind = line_none;
    } else if (text.rfind("tcp:", 0) == 0) {
        std::string rest = rest_after("tcp:");
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || !parse_port(rest.substr(colon + 1), line.port)) {
            error = "tcp needs HOST:PORT";
            return false;
        }
        line.kind = line_tcp;
        line.host = rest.substr(0, colon);
    } else if (text.rfind("listen:", 0) == 0) {
        std::string rest = rest_after("listen:");
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos)
            line.host = rest.substr(0, colon);
        if (!parse_port(colon == std::string::npos ? rest : rest.substr(colon + 1), line.port) || line.host.empty()) {
            error = "listen needs PORT or HOST:PORT";
            return false;
        }
        line.kind = line_listen;
    } else if (text.rfind("fd:", 0) == 0) {
        std::string n = rest_after("fd:");
        char* end = nullptr;
        long fd = std::strtol(n.c_str(), &end, 10);
        if (n.empty() || *end || fd < 0 || fd > 65535) {
            error = "fd needs a descriptor number";
            return false;
        }
        line.kind = line_fd;
        line.fd = int(fd);
    } else if (text == "stdio") {
        line.kind = line_stdio;
    } else if (text[0] == '/') {
        line.kind = line_device;
        line.device = text;
    } else {
        error = "unknown line '" + text + "' (none, tcp:HOST:PORT, listen:[HOST:]PORT, fd:N, stdio or a device path)";
        return false;
    }
    return true;
}

bool line_prepare(HostLine& line, std::string& error)
{
    std::string why;
    switch (line.kind) {
    case line_tcp: line.fd = connect_tcp(line, why); break;
    case line_listen:
        line.listen_fd = listen_tcp(line);
        if (line.listen_fd < 0)
            why = "cannot listen on " + line.host + ":" + std::to_string(line.port) + ": " + std::strerror(errno);
        break;
    case line_fd:
        if (fcntl(line.fd, F_GETFD) < 0)
            why = "descriptor " + std::to_string(line.fd) + " is not open";
        break;
    case line_device:
        line.fd = open(line.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line.fd < 0)
            why = std::string("cannot open: ") + std::strerror(errno);
        break;
    default: break;
    }
    if (!why.empty()) {
        error = why;
        return false;
    }
    // The process's own output never goes to the caller.
    for (int stream : {1, 2})
        if (line_is_stream(line, stream))
            process_keep_off(stream);
    return true;
}

bool line_is_stream(const HostLine& line, int stream)
{
    if (line.kind == line_stdio)
        return stream <= 1 || same_file(0, stream) || same_file(1, stream);
    bool inherited = line.kind == line_fd || line.kind == line_device;
    return inherited && line.fd >= 0 && same_file(line.fd, stream);
}

void line_open(HostLine& line, void (*serve_while_waiting)())
{
    if (line.up || line.kind == line_none)
        return;
    std::string why;
    switch (line.kind) {
    case line_tcp:
        if (line.fd < 0)
            line.fd = connect_tcp(line, why);
        break;
    case line_listen:
        if (line.listen_fd < 0)
            line.listen_fd = listen_tcp(line);
        if (line.listen_fd >= 0) {
            line.fd = accept_caller(line.listen_fd, serve_while_waiting);
            close(line.listen_fd);
            line.listen_fd = -1;
        }
        break;
    case line_fd:
        if (fcntl(line.fd, F_GETFD) < 0) {
            line.fd = -1;
            break;
        }
        keep_as_found(line.fd);
        if (isatty(line.fd))
            make_raw(line.fd, false);
        break;
    case line_stdio:
        line.fd = 0;
        line.out_fd = 1;
        keep_as_found(0);
        keep_as_found(1);
        if (isatty(0))
            make_raw(0, false);
        if (isatty(1) && !same_file(0, 1))
            make_raw(1, false);
        break;
    case line_device:
        if (line.fd < 0)
            line.fd = open(line.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line.fd >= 0)
            make_raw(line.fd, true);
        break;
    default: break;
    }
    if (line.fd < 0)
        return;
    if (line.out_fd < 0)
        line.out_fd = line.fd;
    if (is_socket(line.fd))
        tune_socket(line.fd);
    line.out_socket = is_socket(line.out_fd);
    int bits = 0;
    line.modem_lines = line.kind != line_stdio && read_modem_bits(line.fd, bits);
    set_nonblocking(line.fd);
    if (line.out_fd != line.fd)
        set_nonblocking(line.out_fd);
    set_up(line, true);
    line.dtr = true;
    line_read_modem_inputs(line);
    if (line.telnet)
        telnet_greet(line);
}

size_t line_read(HostLine& line, uint8_t* buf, size_t size)
{
    if (!line.up || line.fd < 0 || size <= line_read_margin)
        return 0;
    uint8_t raw[512];
    size_t room = std::min(size - line_read_margin, sizeof raw);
    ssize_t n = read(line.fd, raw, room);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        set_up(line, false);  // end of input, or the other side is gone
        return 0;
    }
    size_t kept = 0;
    for (ssize_t i = 0; i < n; i++)
        if (!line.telnet || telnet_take(line, raw[i]))
            raw[kept++] = raw[i];
    if (line.telnet && line.out_len)
        line_flush(line);  // negotiation answers go out at once
    // Held bytes whose rest is overdue are given up on at the first read
    // after it was due, whether or not anything came.
    int64_t now = host_clock_steady_us();
    uint8_t decoded[sizeof raw + 1];
    const uint8_t* data = raw;
    if (line.charset.kind != line_cp437) {
        kept = line_charset_receive(line.charset, raw, kept, decoded, now);
        kept += line_charset_give_up_due(line.charset, now, decoded + kept);
        data = decoded;
    }
    size_t got = terminal_replies_filter(line.replies, data, kept, buf, now);
    return got + terminal_replies_release_due(line.replies, now, buf + got);
}

void line_read_modem_inputs(HostLine& line)
{
    int bits = 0;
    if (!line.modem_lines || line.fd < 0 || ioctl(line.fd, TIOCMGET, &bits) != 0)
        return;
    line.dcd = (bits & TIOCM_CD) != 0;
    line.cts = (bits & TIOCM_CTS) != 0;
}

void line_write_encoded(HostLine& line, uint8_t byte)
{
    if (line.charset.kind == line_cp437) {
        put_on_line(line, byte);
        return;
    }
    uint8_t encoded[line_charset_out_max];
    size_t n = line_charset_transmit(line.charset, byte, encoded);
    for (size_t i = 0; i < n; i++)
        put_on_line(line, encoded[i]);
}

void line_flush(HostLine& line)
{
    if (line.out_len && line.up)
        write_all(line, line.out_buf, line.out_len);
    line.out_len = 0;
}

bool line_carrier(const HostLine& line)
{
    return line.up && (!line.modem_lines || line.dcd);
}

bool line_cts(const HostLine& line)
{
    if (line.kind == line_none)
        return false;
    return !line.modem_lines || line.cts;
}

void line_set_dtr(HostLine& line, bool raised)
{
    if (line.dtr == raised || !line.up)
        return;
    line.dtr = raised;
    if (line.modem_lines) {
        int bits = TIOCM_DTR;
        ioctl(line.fd, raised ? TIOCMBIS : TIOCMBIC, &bits);
        return;
    }
    if (raised)
        return;
    // No modem lines: dropping DTR hangs the caller up.
    line_flush(line);
    line_close(line);
}

void line_set_rate(HostLine& line, uint32_t bits_per_second)
{
    if (!line.modem_lines || line.fd < 0)
        return;
    static const struct {
        uint32_t rate;
        speed_t speed;
    } rates[] = {{300, B300},     {1200, B1200},   {2400, B2400},   {4800, B4800},    {9600, B9600},
                 {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (const auto& r : rates) {
        if (r.rate != bits_per_second)
            continue;
        termios t{};
        if (tcgetattr(line.fd, &t) == 0) {
            cfsetispeed(&t, r.speed);
            cfsetospeed(&t, r.speed);
            tcsetattr(line.fd, TCSANOW, &t);
        }
    }
}

int line_wait_fd(const HostLine& line)
{
    return line.up ? line.fd : -1;
}

void line_give_back_inherited(const HostLine& line)
{
    int kept = 0;
    for (int i = 0; i < inherited_count; ++i) {
        if (inherited[i].fd == line.fd || inherited[i].fd == line.out_fd)
            give_back(inherited[i]);
        else
            inherited[kept++] = inherited[i];
    }
    inherited_count = kept;
}

void line_end_if_down(HostLine& line)
{
    if (line.up || line.fd < 0 || line.kind == line_stdio || !is_socket(line.fd))
        return;
    line_close(line);
}

void line_close(HostLine& line)
{
    set_up(line, false);
    line.out_len = 0;
    line_give_back_inherited(line);
    if (line.kind == line_stdio) {
        if (line.fd >= 0)
            close(1);  // the BBS sees the end of our output
    } else if (line.fd >= 0) {
        if (is_socket(line.fd))
            shutdown(line.fd, SHUT_RDWR);
        close(line.fd);
    }
    if (line.listen_fd >= 0)
        close(line.listen_fd);
    line.fd = line.out_fd = line.listen_fd = -1;
}

void lines_give_back_inherited()
{
    for (int i = 0; i < inherited_count; ++i)
        give_back(inherited[i]);
}
