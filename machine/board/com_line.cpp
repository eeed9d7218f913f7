// The host line behind a COM port (machine/host/lines.h): opened when the
// driver first raises DTR, read at most every millisecond between waits,
// hung up when DTR stays low for a moment, as a modem would.
#include <algorithm>

#include "machine/board/console.h"
#include "machine/board/serial_ports.h"
#include "machine/devices/clock.h"
#include "machine/host/host_wait.h"

namespace {

constexpr int64_t dtr_hangup_delay_us = 250000;
// Checked before a read of up to 512 bytes, so the queue can end at most 511 bytes above this.
constexpr size_t rx_pending_limit = 65536;
// A system call at every port access would cost more than the access.
constexpr int64_t line_poll_interval_us = 1000;

// The host's waits watch the line's descriptor while it is up.
void sync_watch(ComLine& line)
{
    // A line that is not open counts as -1, so one comparison covers opening, closing and a
    // changed descriptor. The old descriptor is unwatched by its remembered number, since the host
    // line may no longer know it.
    int fd = line.opened ? line_wait_fd(line.host) : -1;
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
    return !com.line.opened;
}

void gather(ComPort& com)
{
    ComLine& line = com.line;
    int64_t now = clock_recent_us();
    if (now < line.next_poll_us)
        return;
    // Set before reading, so a line with nothing to give is also left alone for the full interval.
    line.next_poll_us = now + line_poll_interval_us;
    line_read_modem_inputs(line.host);
    uint8_t buf[512];
    while (com.rx_pending.size() < rx_pending_limit) {
        size_t n = line_read(line.host, buf, sizeof buf);
        if (n == 0)
            break;
        com.rx_pending.insert(com.rx_pending.end(), buf, buf + n);
    }
    // The look at the line may have changed its descriptor, so the watch is compared again.
    sync_watch(line);
}

void line_service(ComPort& com)
{
    if (!com.line.opened)
        return;
    gather(com);
    // A negative dtr_low_since_us means DTR is not low. Low since 1,000,000, the line is hung up
    // at the first service from 1,250,000 on; a shorter drop never reaches the host.
    if (com.dtr_low_since_us >= 0 && clock_recent_us() - com.dtr_low_since_us >= dtr_hangup_delay_us) {
        line_set_dtr(com.line.host, false);
        sync_watch(com.line);
    }
}

int64_t line_next_due_us(const ComPort& com)
{
    const ComLine& line = com.line;
    if (!line.opened)
        return clock_no_deadline;
    int64_t next = line.next_poll_us;
    // Counted only until the hang-up is done: afterwards this moment lies in the past and would
    // make the port due all the time.
    if (com.dtr_low_since_us >= 0 && line.host.up && line.host.dtr)
        next = std::min(next, com.dtr_low_since_us + dtr_hangup_delay_us);
    return next;
}

void line_transmit(ComPort& com, uint8_t byte)
{
    if (com.line.opened)
        line_write(com.line.host, byte);
}

HostLine* direct_line(ComPort& com)
{
    return com.line.opened ? &com.line.host : nullptr;
}

bool carrier(const ComPort& com)
{
    return com.line.opened && line_carrier(com.line.host);
}

bool cts(const ComPort& com)
{
    return line_cts(com.line.host);
}

// The first call opens the line, later ones only raise DTR again. After release the next call
// opens it anew.
void dtr_raised(ComPort& com)
{
    ComLine& line = com.line;
    if (!line.opened) {
        line.opened = true;
        line_open(line.host, console_pump_keys);  // the console is served while the line waits for its caller
        // set_rate drops rates while the line is closed, so the UART's present rate is applied
        // here.
        line_set_rate(line.host, com_uart_rate(com));
        sync_watch(line);
    }
    line_set_dtr(line.host, true);
}

void modem_control(ComPort&, uint8_t) { }

void set_rate(ComPort& com, uint32_t bits_per_second)
{
    if (com.line.opened)
        line_set_rate(com.line.host, bits_per_second);
}

void flush(ComPort& com)
{
    ComLine& line = com.line;
    if (!line.opened)
        return;
    line_flush(line.host);
    // Lets the next gather read at once instead of after the rest of the millisecond.
    line.next_poll_us = 0;
    sync_watch(line);
}

// Only the watch is given up, after the last bytes are flushed; the line itself stays open and
// opened stays set.
void flush_at_exit(ComPort& com)
{
    ComLine& line = com.line;
    if (!line.opened)
        return;
    line_flush(line.host);
    if (line.watched_fd >= 0)
        host_wait_unwatch(line.watched_fd);
    line.watched_fd = -1;
}

void release(ComPort& com)
{
    ComLine& line = com.line;
    // A line can be prepared without DTR ever having been raised, and it needs closing too.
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
    .carrier = carrier,
    .cts = cts,
    .dtr_raised = dtr_raised,
    .modem_control = modem_control,
    .set_rate = set_rate,
    .flush = flush,
    .close = flush_at_exit,
    .release = release,
};
