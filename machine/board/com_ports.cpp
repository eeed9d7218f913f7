#include "machine/board/com_ports.h"

#include <algorithm>
#include <utility>

#include "machine/board/interrupt_controllers.h"
#include "machine/board/machine_state.h"
#include "machine/cpu/ports.h"
#include "machine/devices/clock.h"
#include "machine/dos/runtime_services.h"
#include "machine/host/lines.h"
#include "machine/host/signals.h"
#include "machine/testing.h"

ComPorts com_ports;

namespace {

constexpr int32_t uart_clock_rate = 115200;  // bit/s at divisor 1

// Reading the clock costs more than a port access: the devices take the time
// of the last look at it.
int64_t now_us()
{
    return clock_recent_us();
}

// What a UART access changed that the rest of the machine must see: the
// interrupt output, the modem control (OUT2, DTR), the receiver's setup, or
// a read that leaves bytes to follow (the next one, the FIFO time-out).
bool uart_read_needs_service(const ComPort& com, int reg, bool intr_before)
{
    if (com.uart.intr != intr_before)
        return true;
    return reg == uart_rbr && (com.uart.rx_count > 0 || !com.rx_pending.empty());
}

bool uart_write_needs_service(const ComPort& com, int reg, bool intr_before, uint8_t mcr_before)
{
    if (com.uart.intr != intr_before)
        return true;
    if (reg == uart_mcr)
        return com.uart.mcr != mcr_before;
    return reg != uart_rbr && reg != uart_scr;
}

void poll_opens_receiver(ComPort& com);
void update_thr_sink(ComPort& com);

// A driver without the interrupt looks for data: the line status, or the
// data register once DTR is up (before that, a read of it only clears the
// UART as the port is opened).
bool polls_receiver(const Uart16550& uart, int reg)
{
    if (reg == uart_lsr)
        return true;
    return reg == uart_rbr && !(uart.lcr & uart_lcr_dlab) && (uart.mcr & uart_mcr_dtr);
}

void note_read(const ComPort& com, uint16_t port)
{
    if (uart_status_register(port - com.base))
        ports_note_poll();
    else
        ports_end_poll();
}

// Any register of a UART, through the register model. The registers the
// driver touches for every byte it sends are also cells on the bus
// (uart_cell) and THR a sink (update_thr_sink): while an access of them
// changes nothing but the poll count or the line's buffer, the bus makes
// it and this is not called.
uint8_t uart_port_read(void* device, uint16_t port)
{
    ComPort& com = *static_cast<ComPort*>(device);
    int reg = port - com.base;
    if (!com.receiver_open && polls_receiver(com.uart, reg))
        poll_opens_receiver(com);
    uint8_t value;
    if (!uart_read_quiet(com.uart, reg, value)) {
        bool intr = com.uart.intr;
        value = uart_read(com.uart, reg, now_us());
        if (uart_read_needs_service(com, reg, intr))
            machine_request_service();
    }
    note_read(com, port);
    update_thr_sink(com);
    return value;
}

// Any register, through the register model. Kept out of THR's path below,
// which would otherwise pay for its calls on every byte.
[[gnu::noinline]] void uart_register_write(ComPort& com, int reg, uint8_t value)
{
    bool intr = com.uart.intr;
    uint8_t mcr = com.uart.mcr;
    if (uart_write(com.uart, reg, value, now_us()))
        com_transmit(com, value);
    if (uart_write_needs_service(com, reg, intr, mcr))
        machine_request_service();
    // A tty behind the port runs at the rate of the divisor.
    if (com.uart.divisor != com.rate_divisor && !(com.uart.lcr & uart_lcr_dlab)) {
        com.rate_divisor = com.uart.divisor;
        com_set_rate(com, com_uart_rate(com));
    }
    update_thr_sink(com);
}

void uart_port_write(void* device, uint16_t port, uint8_t value)
{
    ComPort& com = *static_cast<ComPort*>(device);
    ports_end_poll();
    uart_register_write(com, port - com.base, value);
}

// A byte to send goes through the chip's transmit straight to the line: it
// needs no time. The divisor latch and loopback take the register model.
void uart_thr_write(void* device, uint16_t, uint8_t value)
{
    ComPort& com = *static_cast<ComPort*>(device);
    ports_end_poll();
    if (!uart_thr_write_sends(com.uart)) {
        uart_register_write(com, uart_rbr, value);
        return;
    }
    bool intr = com.uart.intr;
    uart_thr_emptied(com.uart);
    com_transmit(com, value);
    if (com.uart.intr != intr)
        machine_request_service();
    update_thr_sink(com);
}

// THR's sink on the bus: open while a byte written there does nothing but go
// out on a host line, as uart_thr_write would send it (the chip's
// uart_thr_write_only_sends). The line's buffer takes what it sends as it is.
struct ThrSink {
    PortSink sink;
    bool open;
};
ThrSink thr_sinks[com_port_count];

void update_thr_sink(ComPort& com)
{
    HostLine* line = com.backend->direct_line(com);
    bool open = line && uart_thr_write_only_sends(com.uart);
    ThrSink& thr = thr_sinks[&com - com_ports.com];
    if (open == thr.open)
        return;
    thr.open = open;
    if (open) {
        thr.sink = {line->out_buf, &line->out_len, &line->out_limit, {}};
        for (int byte = 0; byte < 256; ++byte)
            thr.sink.handled[byte] = !line_sends_as_is(*line, uint8_t(byte));
    }
    ports_set_sink(com.base, open ? &thr.sink : nullptr);
}

// The cells of the registers the driver touches for every byte: MCR, LSR
// and MSR, each answered as the chip's quiet read answers it
// (uart_register_byte, uart_read_changing_bits); LSR's only once the
// receiver is open, as the first poll of it opens the receiver. An MCR write
// of the value it holds changes nothing; it compares as written: one with
// bits that do not exist goes to the register model, which drops them.
PortCell uart_cell(const ComPort& com, int reg)
{
    bool cell = reg == uart_mcr || reg == uart_msr || (reg == uart_lsr && com.receiver_open);
    if (!cell)
        return ports_no_cell;
    return {uart_register_byte(com.uart, reg), uart_read_changing_bits(reg), uart_status_register(reg),
            reg == uart_mcr ? &com.uart.mcr : nullptr};
}

void open_receiver(ComPort& com)
{
    com.receiver_open = true;
    if (PortCell* lsr = ports_cell(uint16_t(com.base + uart_lsr)))
        *lsr = uart_cell(com, uart_lsr);
}

ComPort& owner_of(Uart16550& uart)
{
    return *static_cast<ComPort*>(uart.owner);
}

void uart_modem_control(Uart16550& uart, uint8_t mcr)
{
    ComPort& com = owner_of(uart);
    com.backend->modem_control(com, mcr);
    com_set_dtr(com, (mcr & uart_mcr_dtr) != 0);
}

// A port with nothing behind it and nothing pending has nothing to do.
bool port_idle(const ComPort& com)
{
    return com.backend->idle(com) && com.rx_pending.empty() && !com.uart.intr && com.uart.rx_count == 0;
}

// What the caller typed before the driver was ready for it stays on the
// line: opening the UART discards what it holds. The receiver is open once
// its interrupt can reach the processor (ERBFI, OUT2, the IRQ unmasked, IF),
// or when the driver polls for data.
bool receive_interrupt_on(const ComPort& com)
{
    return (com.uart.ier & uart_ier_erbfi) && (com.uart.mcr & uart_mcr_out2) && machine_entry.interrupts_enabled &&
        !interrupt_controllers_irq_masked(com.irq);
}

void feed_uart(ComPort& com)
{
    if (!com.receiver_open && receive_interrupt_on(com))
        open_receiver(com);
    while (com.receiver_open && !com.rx_pending.empty() && uart_rx_room(com.uart)) {
        uart_receive(com.uart, com.rx_pending.front(), now_us());
        com.rx_pending.pop_front();
    }
    uint8_t inputs = 0;
    if (com_cts(com))
        inputs |= uart_msr_cts;
    if (com_carrier(com))
        inputs |= uart_msr_dcd | uart_msr_dsr;
    if (inputs != (com.uart.line_inputs & 0xF0))
        uart_set_line_inputs(com.uart, inputs);
    uart_advance_time(com.uart, now_us());
}

void service_port(ComPort& com)
{
    if (port_idle(com))
        return;
    com.backend->service(com);
    if (!com_ports.fossil_installed)  // the FOSSIL driver takes the bytes from rx_pending itself
        feed_uart(com);
}

bool awaits_receiver(const ComPort& com)
{
    return !com_ports.fossil_installed && !com.receiver_open && !com.rx_pending.empty();
}

// A polling driver looks at the line status: from now on the bytes come.
void poll_opens_receiver(ComPort& com)
{
    if (com.receiver_open || com_ports.fossil_installed)
        return;
    open_receiver(com);
    feed_uart(com);
    machine_request_service();
}

// Ports that share an IRQ drive it together; OUT2 connects a UART's output.
void drive_irq_lines()
{
    uint16_t wired = 0;
    uint16_t raised = 0;
    for (const ComPort& com : com_ports.com) {
        uint16_t bit = uint16_t(1 << com.irq);
        wired |= bit;
        if (com.uart.intr && (com.uart.mcr & uart_mcr_out2))
            raised |= bit;
    }
    interrupt_controllers_drive(wired, raised);
}

// The time-driven work of a port: its line's next poll, the hang-up after
// DTR fell, the scripted modem's next event, the FIFO time-out.
int64_t port_next_due_us(const ComPort& com)
{
    if (port_idle(com))
        return clock_no_deadline;
    int64_t next = com.backend->next_due_us(com);
    if (!com_ports.fossil_installed)
        next = std::min(next, uart_timeout_due_us(com.uart));
    return next;
}

// Once a termination signal has come and the program is ending, no exit
// handler waits on a line: it is clear to send, and without carrier a
// caller's XOFF holds nothing back.
bool lines_let_go()
{
    return dos_exit_state.exiting && signals_exit_requested();
}

}  // namespace

bool com_carrier(const ComPort& com)
{
    if (lines_let_go())
        return false;
    // Carrier goes down only after what was received has reached the port.
    return com.backend->carrier(com) || !com.rx_pending.empty();
}

bool com_cts(const ComPort& com)
{
    if (lines_let_go())
        return true;
    return com.backend->cts(com);
}

void com_set_dtr(ComPort& com, bool raised)
{
    if (raised) {
        com.dtr_low_since_us = -1;
        com.backend->dtr_raised(com);
    } else if (com.dtr_low_since_us < 0) {
        com.dtr_low_since_us = now_us();
    }
}

void com_set_rate(ComPort& com, uint32_t bits_per_second)
{
    com.backend->set_rate(com, bits_per_second);
}

uint32_t com_uart_rate(const ComPort& com)
{
    return uint32_t(uart_clock_rate / (com.uart.divisor ? com.uart.divisor : 65536));
}

void com_port_clear(ComPort& port)
{
    // A port starts out as a value-initialised record; only a port
    // configured before (test mode) is put back.
    if (port.backend) {
        port.backend->release(port);
        port = ComPort{};
    }
    port.backend = &com_no_line_backend;
}

void com_port_plug(ComPort& port, const ComBackend& backend, std::unique_ptr<ComBackendState> state)
{
    if (port.backend)
        port.backend->release(port);
    port.backend = &backend;
    port.state = std::move(state);
}

bool com_ports_stdio_in_use()
{
    for (const ComPort& com : com_ports.com)
        for (int stream : {0, 1, 2})
            if (com.backend->on_stream(com, stream))
                return true;
    return false;
}

void com_ports_power_on()
{
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = com_ports.com[i];
        com.base = com_wiring[i].base;
        com.irq = com_ports.irq_of[i];
        com.dtr_low_since_us = -1;
        com.uart.owner = &com;
        com.uart.modem_control = uart_modem_control;
        uart_reset(com.uart);
        com.rate_divisor = com.uart.divisor;
        for (int reg = uart_rbr; reg <= uart_scr; reg++)
            ports_attach(uint16_t(com.base + reg), 1, uart_port_read,
                         reg == uart_rbr ? uart_thr_write : uart_port_write, &com, uart_cell(com, reg));
        thr_sinks[i].open = false;
    }
    if (com_ports.fossil_installed)
        fossil_install(com_fossil_lines);
}

void com_ports_service()
{
    bool await = false;
    for (ComPort& com : com_ports.com) {
        service_port(com);
        await = await || awaits_receiver(com);
    }
    drive_irq_lines();
    // A line holds bytes until its UART's receive interrupt can reach the
    // processor, which STI may make so.
    machine_entry.waits_for_if = await;
}

int64_t com_ports_next_due_us()
{
    int64_t next = clock_no_deadline;
    for (const ComPort& com : com_ports.com)
        next = std::min(next, port_next_due_us(com));
    return next;
}

void machine_test_uart_full_model()
{
    for (ComPort& com : com_ports.com)
        ports_attach(com.base, 8, uart_port_read, uart_port_write, &com);
}

int64_t com_ports_next_fifo_timeout_us()
{
    int64_t next = clock_no_deadline;
    if (com_ports.fossil_installed)
        return next;
    for (const ComPort& com : com_ports.com)
        next = std::min(next, uart_timeout_due_us(com.uart));
    return next;
}

void com_ports_flush()
{
    for (ComPort& com : com_ports.com)
        com.backend->flush(com);
    machine_request_service();
}

void com_ports_close_all()
{
    for (ComPort& com : com_ports.com)
        com.backend->close(com);
}
