// The host line behind a COM port (machine/host/lines.h): opened when the
// driver first raises DTR, read at most every millisecond between waits and
// no faster than the port's rate lets a UART receive, hung up when DTR stays
// low for a moment, as a modem would. With KELV_RECORD the call is recorded
// (machine/host/recording.h): every byte sent then takes the full way, so
// that the recording sees it, and the recording is kept when the driver hung
// the caller up.
#include <algorithm>
#include <string>

#include "machine/board/com_line.h"
#include "machine/board/com_ports.h"
#include "machine/board/console.h"
#include "machine/devices/clock.h"
#include "machine/host/host_wait.h"
#include "machine/program.h"

namespace {

ComLine& line_of(ComPort& com)
{
    return static_cast<ComLine&>(*com.state);
}
const ComLine& line_of(const ComPort& com)
{
    return static_cast<const ComLine&>(*com.state);
}

constexpr int64_t dtr_hangup_delay_us = 250000;
constexpr size_t rx_pending_limit = 65536;
// A system call at every port access would cost more than the access.
constexpr int64_t line_poll_interval_us = 1000;
constexpr int64_t us_per_second = 1000000;
// A byte on the wire: start bit, eight data bits, stop bit.
constexpr int64_t bits_per_byte = 10;
// What the line carries in a BIOS tick at most waits for the receiver: an idle
// machine, which looks at the line once a tick, takes the full rate.
constexpr int64_t rx_credit_max_us = 54925;

// The call as the door named it, for recordings begun before or after.
struct CallName {
    bool named = false;
    int node = 0;
    std::string caller;
};
CallName call_name;

// The host's waits watch the line's descriptor while it is up and holds
// nothing back: a line whose caller sends faster than the port receives
// waits in its socket until the next tick, rather than waking every wait.
void sync_watch(ComLine& line)
{
    int fd = line.opened && !line.rx_held ? line_wait_fd(line.host) : -1;
    if (fd == line.watched_fd)
        return;
    if (line.watched_fd >= 0)
        host_wait_unwatch(line.watched_fd);
    if (fd >= 0)
        host_wait_watch(fd);
    line.watched_fd = fd;
}

bool line_idle(const ComPort& com)
{
    return !line_of(com).opened;
}

// The bytes the port's receiver could have taken since the last count, at
// most what the line carries in a tick.
size_t rx_allowance(ComLine& line, int64_t now)
{
    int64_t elapsed = std::clamp<int64_t>(now - line.rx_credit_us, 0, rx_credit_max_us);
    line.rx_credit_us = now;
    line.rx_credit = std::min<int64_t>(line.rx_credit + elapsed * line.rate, rx_credit_max_us * line.rate);
    return size_t(line.rx_credit / (bits_per_byte * us_per_second));
}

void gather(ComPort& com)
{
    ComLine& line = line_of(com);
    int64_t now = clock_recent_us();
    if (now < line.next_poll_us)
        return;
    line.next_poll_us = now + line_poll_interval_us;
    line_read_modem_inputs(line.host);
    size_t allowed = rx_allowance(line, now);
    uint8_t buf[512];
    line.rx_held = false;
    for (;;) {
        size_t room = std::min(rx_pending_limit - std::min(rx_pending_limit, com.rx_pending.size()), allowed);
        if (room == 0) {
            line.rx_held = true;
            break;
        }
        size_t n = line_read(line.host, buf, std::min(sizeof buf, room + line_read_margin));
        if (n == 0)
            break;
        com.rx_pending.insert(com.rx_pending.end(), buf, buf + n);
        if (line.recording)
            recording_typed(*line.recording, buf, n);
        allowed -= std::min(allowed, n);
        line.rx_credit -= int64_t(n) * bits_per_byte * us_per_second;
    }
    line_end_if_down(line.host);
    sync_watch(line);
    if (!line.recording)
        return;
    // The caller left first: the call was not the door's to end.
    if (line_carrier(line.host))
        line.carrier_seen = true;
    else if (line.carrier_seen || !line.host.up)
        recording_end(std::move(line.recording), false);
}

void line_service(ComPort& com)
{
    ComLine& line = line_of(com);
    if (!line.opened)
        return;
    gather(com);
    if (com.dtr_low_since_us >= 0 && clock_recent_us() - com.dtr_low_since_us >= dtr_hangup_delay_us) {
        bool caller_there = line.host.up && line.host.dtr;
        line_set_dtr(line.host, false);
        sync_watch(line);
        // The door hung the caller up: the call is kept.
        if (caller_there && line.recording)
            recording_end(std::move(line.recording), true);
    }
}

int64_t line_next_due_us(const ComPort& com)
{
    const ComLine& line = line_of(com);
    if (!line.opened)
        return clock_no_deadline;
    int64_t next = line.next_poll_us;
    if (com.dtr_low_since_us >= 0 && line.host.up && line.host.dtr)
        next = std::min(next, com.dtr_low_since_us + dtr_hangup_delay_us);
    return next;
}

void line_transmit(ComPort& com, uint8_t byte)
{
    ComLine& line = line_of(com);
    if (!line.opened)
        return;
    if (line.recording && line.host.up)
        recording_sent(*line.recording, byte);
    line_write(line.host, byte);
}

// A recorded call has no quick way for THR: every byte comes through line_transmit.
HostLine* direct_line(ComPort& com)
{
    ComLine& line = line_of(com);
    return line.opened && !line.recording ? &line.host : nullptr;
}

bool on_stream(const ComPort& com, int stream)
{
    return line_is_stream(line_of(com).host, stream);
}

bool carrier(const ComPort& com)
{
    const ComLine& line = line_of(com);
    return line.opened && line_carrier(line.host);
}

bool cts(const ComPort& com)
{
    return line_cts(line_of(com).host);
}

void set_rate(ComPort& com, uint32_t bits_per_second)
{
    ComLine& line = line_of(com);
    line.rate = bits_per_second;
    if (line.opened)
        line_set_rate(line.host, bits_per_second);
}

void dtr_raised(ComPort& com)
{
    ComLine& line = line_of(com);
    if (!line.opened) {
        line.opened = true;
        line_open(line.host, console_pump_keys);  // the console is served while the line waits for its caller
        if (line.host.up && !line.record.dir.empty())
            line.recording = recording_open(line.record);
        if (line.recording && call_name.named)
            recording_name(*line.recording, call_name.node, call_name.caller.c_str());
        set_rate(com, com_uart_rate(com));
        // What the caller sent before is on its way already.
        line.rx_credit_us = clock_recent_us();
        line.rx_credit = rx_credit_max_us * line.rate;
        sync_watch(line);
    }
    line_set_dtr(line.host, true);
}

void modem_control(ComPort&, uint8_t) { }

void flush(ComPort& com)
{
    ComLine& line = line_of(com);
    if (!line.opened)
        return;
    line_flush(line.host);
    line.next_poll_us = 0;
    sync_watch(line);
    if (line.recording)
        recording_flush(*line.recording);
}

// The program ends: a call it returned to the BBS is not kept, unless the
// driver had DTR low on a caller still there.
void end_recording(ComPort& com)
{
    ComLine& line = line_of(com);
    bool hung_up = com.dtr_low_since_us >= 0 && line.host.up;
    recording_end(std::move(line.recording), hung_up);
}

void flush_at_exit(ComPort& com)
{
    ComLine& line = line_of(com);
    if (!line.opened)
        return;
    line_flush(line.host);
    end_recording(com);
    line_give_back_inherited(line.host);
    if (line.watched_fd >= 0)
        host_wait_unwatch(line.watched_fd);
    line.watched_fd = -1;
}

void release(ComPort& com)
{
    ComLine& line = line_of(com);
    end_recording(com);
    if (line.opened || line_prepared(line.host))
        line_close(line.host);
    if (line.watched_fd >= 0)
        host_wait_unwatch(line.watched_fd);
    line.opened = false;
    line.watched_fd = -1;
}

}  // namespace

const ComBackend com_line_backend = {
    .idle = line_idle,
    .service = line_service,
    .next_due_us = line_next_due_us,
    .transmit = line_transmit,
    .direct_line = direct_line,
    .on_stream = on_stream,
    .carrier = carrier,
    .cts = cts,
    .dtr_raised = dtr_raised,
    .modem_control = modem_control,
    .set_rate = set_rate,
    .flush = flush,
    .close = flush_at_exit,
    .release = release,
};

void machine_name_call(int node, const char* caller)
{
    call_name = {true, node, caller};
    for (ComPort& com : com_ports.com) {
        if (com.backend != &com_line_backend)
            continue;
        ComLine& line = line_of(com);
        if (line.recording)
            recording_name(*line.recording, node, caller);
    }
}
