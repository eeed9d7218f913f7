#include "machine/board/serial_ports.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "machine/devices/clock.h"
#include "machine/host/host_wait.h"
#include "machine/host/settings.h"
#include "machine/host/signals.h"
#include "machine/cpu/interrupts.h"
#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "machine/cpu/ports.h"

SerialPorts serial_ports;

namespace {

struct ComWiring {
    uint16_t base;
    int irq;
    const char* setting;
    const char* irq_setting;
};

constexpr ComWiring com_wiring[com_port_count] = {{0x3F8, 4, "KELV_COM1", "KELV_COM1_IRQ"},
                                                  {0x2F8, 3, "KELV_COM2", "KELV_COM2_IRQ"},
                                                  {0x3E8, 4, "KELV_COM3", "KELV_COM3_IRQ"},
                                                  {0x2E8, 3, "KELV_COM4", "KELV_COM4_IRQ"}};

constexpr int irq_lines = 16;
constexpr int32_t uart_clock_rate = 115200;  // bit/s at divisor 1
// Like a modem, the line is hung up only when DTR stays low for a moment.
constexpr int64_t dtr_hangup_delay_us = 250000;
constexpr size_t rx_pending_limit = 65536;
// A host line is read at most this often between waits: a system call at
// every port access would cost more than the access.
constexpr int64_t line_poll_interval_us = 1000;
// Reads of an unchanged status before the machine waits with the driver.
constexpr int status_polls_before_idle = 64;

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

uint32_t uart_rate(const Uart16550& uart)
{
    return uint32_t(uart_clock_rate / (uart.divisor ? uart.divisor : 65536));
}

void poll_opens_receiver(ComPort& com);

// A driver without the interrupt looks for data: the line status, or the
// data register once DTR is up (before that, a read of it only clears the
// UART as the port is opened).
bool polls_receiver(const Uart16550& uart, int reg)
{
    if (reg == uart_lsr)
        return true;
    return reg == uart_rbr && !(uart.lcr & uart_lcr_dlab) && (uart.mcr & uart_mcr_dtr);
}

void note_read(ComPort& com, int reg, uint8_t value)
{
    if (reg == uart_lsr || reg == uart_msr)
        com_note_status(com, reg, value);
    else
        com.status_poll.count = 0;
}

// Any register of a UART, through the register model. Kept out of the short
// paths below, which would otherwise pay for its calls on every access.
[[gnu::noinline]] uint8_t uart_port_read(void* device, uint16_t port)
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
    note_read(com, reg, value);
    return value;
}

[[gnu::noinline]] void uart_register_write(ComPort& com, int reg, uint8_t value)
{
    bool intr = com.uart.intr;
    uint8_t mcr = com.uart.mcr;
    uart_write(com.uart, reg, value, now_us());
    if (uart_write_needs_service(com, reg, intr, mcr))
        machine_request_service();
    // A tty behind the port runs at the rate of the divisor.
    if (com.uart.divisor != com.rate_divisor && !(com.uart.lcr & uart_lcr_dlab)) {
        com.rate_divisor = com.uart.divisor;
        com_set_rate(com, uart_rate(com.uart));
    }
}

void uart_port_write(void* device, uint16_t port, uint8_t value)
{
    ComPort& com = *static_cast<ComPort*>(device);
    com.status_poll.count = 0;
    uart_register_write(com, port - com.base, value);
}

// The registers the driver touches for every byte it sends have short paths
// of their own on the bus: a status read that changes nothing only counts an
// unchanged status, an MCR write of the value already there returns at once,
// a byte to send goes straight to the line.
uint8_t status_read(ComPort& com, int reg, uint8_t value)
{
    StatusPoll& poll = com.status_poll;
    if (poll.count == 0 || poll.source != reg || poll.value != value)
        poll = {reg, value, 1};
    else
        com_note_status(com, reg, value);
    return value;
}

uint8_t uart_lsr_read(void* device, uint16_t port)
{
    ComPort& com = *static_cast<ComPort*>(device);
    uint8_t value = com.uart.lsr;
    if (!com.receiver_open || (value & uart_lsr_errors))
        return uart_port_read(device, port);
    return status_read(com, uart_lsr, value);
}

uint8_t uart_msr_read(void* device, uint16_t port)
{
    ComPort& com = *static_cast<ComPort*>(device);
    uint8_t value = com.uart.msr;
    if (value & uart_msr_deltas)
        return uart_port_read(device, port);
    return status_read(com, uart_msr, value);
}

uint8_t uart_mcr_read(void* device, uint16_t)
{
    ComPort& com = *static_cast<ComPort*>(device);
    com.status_poll.count = 0;
    return com.uart.mcr;
}

// The driver raises DTR, RTS and OUT2 again before every byte.
void uart_mcr_write(void* device, uint16_t, uint8_t value)
{
    ComPort& com = *static_cast<ComPort*>(device);
    com.status_poll.count = 0;
    if ((value & uart_mcr_writable) != com.uart.mcr)
        uart_register_write(com, uart_mcr, value);
}

void uart_thr_write(void* device, uint16_t, uint8_t value)
{
    ComPort& com = *static_cast<ComPort*>(device);
    com.status_poll.count = 0;
    if (com.uart.lcr & uart_lcr_dlab) {
        uart_register_write(com, uart_rbr, value);
        return;
    }
    bool intr = com.uart.intr;
    if (com.uart.mcr & uart_mcr_loop) {
        uart_transmit(com.uart, value, now_us());
    } else {
        com_transmit(com, value);
        uart_thr_sent(com.uart);
    }
    if (com.uart.intr != intr)
        machine_request_service();
}

struct UartRegisterPort {
    int reg;
    PortRead read;
    PortWrite write;
};

constexpr UartRegisterPort uart_register_ports[] = {
    {uart_rbr, uart_port_read, uart_thr_write},  {uart_ier, uart_port_read, uart_port_write},
    {uart_iir, uart_port_read, uart_port_write}, {uart_lcr, uart_port_read, uart_port_write},
    {uart_mcr, uart_mcr_read, uart_mcr_write},   {uart_lsr, uart_lsr_read, uart_port_write},
    {uart_msr, uart_msr_read, uart_port_write},  {uart_scr, uart_port_read, uart_port_write},
};

uint8_t pic_port_read(void*, uint16_t port)
{
    return pic_read(serial_ports.pics, port);
}
// An end of interrupt or a new mask changes what may be served.
void pic_port_write(void*, uint16_t port, uint8_t value)
{
    pic_write(serial_ports.pics, port, value);
    interrupts_request();
}
bool pic_controller(uint8_t& vector)
{
    return pic_acknowledge(serial_ports.pics, vector);
}

ComPort& owner_of(Uart16550& uart)
{
    return *static_cast<ComPort*>(uart.owner);
}

void uart_transmitted(Uart16550& uart, uint8_t byte)
{
    com_transmit(owner_of(uart), byte);
}

void uart_modem_control(Uart16550& uart, uint8_t mcr)
{
    ComPort& com = owner_of(uart);
    if (com.modem.attached && (com.modem.controls.empty() || com.modem.controls.back().mcr != mcr))
        com.modem.controls.push_back({now_us() / 1000, mcr});
    com_set_dtr(com, (mcr & uart_mcr_dtr) != 0);
}

// The host's waits watch the line's descriptor while it is up.
void sync_watch(ComPort& com)
{
    int fd = com.line_opened ? line_wait_fd(com.line) : -1;
    if (fd == com.watched_fd)
        return;
    if (com.watched_fd >= 0)
        host_wait_unwatch(com.watched_fd);
    if (fd >= 0)
        host_wait_watch(fd);
    com.watched_fd = fd;
}

void apply_scheduled(ScriptedModem& modem)
{
    while (!modem.scheduled.empty() && modem.scheduled.front().at_us <= now_us()) {
        const ScheduledModemEvent& event = modem.scheduled.front();
        if (event.carrier_change)
            modem.carrier = event.carrier;
        else
            modem.to_send.insert(modem.to_send.end(), event.bytes.begin(), event.bytes.end());
        modem.scheduled.erase(modem.scheduled.begin());
    }
}

// Out of the line's path, which runs for every byte sent.
[[gnu::noinline]] void modem_take(ScriptedModem& modem, uint8_t byte)
{
    if (!modem.carrier)
        return;
    modem.received.push_back(char(byte));
    modem.received_at_ms.push_back(now_us() / 1000);
}

void gather_from_modem(ComPort& com)
{
    ScriptedModem& modem = com.modem;
    apply_scheduled(modem);
    while (!modem.to_send.empty() && modem.carrier) {
        com.rx_pending.push_back(modem.to_send.front());
        modem.to_send.pop_front();
    }
}

void gather_from_line(ComPort& com)
{
    int64_t now = now_us();
    if (!com.line_opened || now < com.next_line_poll_us)
        return;
    com.next_line_poll_us = now + line_poll_interval_us;
    line_read_modem_inputs(com.line);
    uint8_t buf[512];
    while (com.rx_pending.size() < rx_pending_limit) {
        size_t n = line_read(com.line, buf, sizeof buf);
        if (n == 0)
            break;
        com.rx_pending.insert(com.rx_pending.end(), buf, buf + n);
    }
    sync_watch(com);
}

void watch_dtr_hangup(ComPort& com)
{
    if (com.dtr_low_since_us < 0)
        return;
    if (com.modem.attached) {
        int64_t after = com.modem.drop_carrier_after_dtr_us;
        if (after >= 0 && now_us() - com.dtr_low_since_us >= after)
            com.modem.carrier = false;
        return;
    }
    if (com.line_opened && now_us() - com.dtr_low_since_us >= dtr_hangup_delay_us) {
        line_set_dtr(com.line, false);
        sync_watch(com);
    }
}

// A port with nothing behind it and nothing pending has nothing to do.
bool port_idle(const ComPort& com)
{
    return !com.line_opened && !com.modem.attached && com.rx_pending.empty() && !com.uart.intr &&
        com.uart.rx_count == 0;
}

// What the caller typed before the driver was ready for it stays on the
// line: opening the UART discards what it holds. The receiver is open once
// its interrupt can reach the processor (ERBFI, OUT2, the IRQ unmasked, IF),
// or when the driver polls for data.
bool receive_interrupt_on(const ComPort& com)
{
    return (com.uart.ier & uart_ier_erbfi) && (com.uart.mcr & uart_mcr_out2) && machine_entry.interrupts_enabled &&
        !pic_irq_masked(serial_ports.pics, com.irq);
}

void feed_uart(ComPort& com)
{
    if (!com.receiver_open)
        com.receiver_open = receive_interrupt_on(com);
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
    if (com.modem.attached)
        gather_from_modem(com);
    else
        gather_from_line(com);
    watch_dtr_hangup(com);
    if (!serial_ports.fossil_installed)  // the FOSSIL driver takes the bytes from rx_pending itself
        feed_uart(com);
}

bool awaits_receiver(const ComPort& com)
{
    return !serial_ports.fossil_installed && !com.receiver_open && !com.rx_pending.empty();
}

// A polling driver looks at the line status: from now on the bytes come.
void poll_opens_receiver(ComPort& com)
{
    if (com.receiver_open || serial_ports.fossil_installed)
        return;
    com.receiver_open = true;
    feed_uart(com);
    machine_request_service();
}

// Ports that share an IRQ drive it together; OUT2 connects a UART's output.
void update_irq_lines()
{
    uint16_t wired = 0;
    uint16_t raised = 0;
    for (const ComPort& com : serial_ports.com) {
        uint16_t bit = uint16_t(1 << com.irq);
        wired |= bit;
        if (com.uart.intr && (com.uart.mcr & uart_mcr_out2))
            raised |= bit;
    }
    if (raised == serial_ports.irqs_raised)
        return;
    if (raised & ~serial_ports.irqs_raised)
        interrupts_request();
    serial_ports.irqs_raised = raised;
    for (int irq = 0; irq < irq_lines; irq++)
        if (wired & (1 << irq))
            pic_set_irq(serial_ports.pics, irq, (raised & (1 << irq)) != 0);
}

// The time-driven work of a port: its line's next poll, the hang-up after
// DTR fell, the scripted modem's next event, the FIFO time-out.
int64_t port_next_due_us(const ComPort& com)
{
    if (port_idle(com))
        return clock_no_deadline;
    int64_t next = clock_no_deadline;
    bool dtr_low = com.dtr_low_since_us >= 0;
    if (com.modem.attached) {
        const ScriptedModem& modem = com.modem;
        if (!modem.scheduled.empty())
            next = modem.scheduled.front().at_us;
        if (dtr_low && modem.carrier && modem.drop_carrier_after_dtr_us >= 0)
            next = std::min(next, com.dtr_low_since_us + modem.drop_carrier_after_dtr_us);
    } else if (com.line_opened) {
        next = com.next_line_poll_us;
        if (dtr_low && com.line.up && com.line.dtr)
            next = std::min(next, com.dtr_low_since_us + dtr_hangup_delay_us);
    }
    if (!serial_ports.fossil_installed)
        next = std::min(next, uart_timeout_due_us(com.uart));
    return next;
}

bool parse_irq(const char* value, int& irq)
{
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (!*value || *end || n < 1 || n >= irq_lines || n == pic_cascade_irq)
        return false;
    irq = int(n);
    return true;
}

// Once a termination signal has come and the program is ending, no exit
// handler waits on a line: it is clear to send, and without carrier a
// caller's XOFF holds nothing back.
bool lines_let_go()
{
    return machine.exit.exiting && signals_exit_requested();
}

}  // namespace

bool com_carrier(const ComPort& com)
{
    if (lines_let_go())
        return false;
    // Carrier goes down only after what was received has reached the port.
    bool up = com.modem.attached ? com.modem.carrier : com.line_opened && line_carrier(com.line);
    return up || !com.rx_pending.empty();
}

bool com_cts(const ComPort& com)
{
    if (lines_let_go())
        return true;
    if (com.modem.attached)
        return com.modem.cts;
    return line_cts(com.line);
}

void com_open_line(ComPort& com)
{
    if (com.modem.attached || com.line_opened || com.line.kind == line_none)
        return;
    com.line_opened = true;
    line_open(com.line);
    line_set_rate(com.line, uart_rate(com.uart));
    sync_watch(com);
}

void com_transmit(ComPort& com, uint8_t byte)
{
    if (com.modem.attached)
        modem_take(com.modem, byte);
    else if (com.line_opened)
        line_write(com.line, byte);
}

void com_set_dtr(ComPort& com, bool raised)
{
    if (raised) {
        com.dtr_low_since_us = -1;
        com_open_line(com);
        if (com.line_opened)
            line_set_dtr(com.line, true);
    } else if (com.dtr_low_since_us < 0) {
        com.dtr_low_since_us = now_us();
    }
}

void com_set_rate(ComPort& com, uint32_t bits_per_second)
{
    if (com.line_opened)
        line_set_rate(com.line, bits_per_second);
}

// In test mode the wait moves the clock on to the next tick; on the host it
// leaves the processor to others until the line or the tick comes.
void com_note_status(ComPort& com, int source, uint16_t value)
{
    StatusPoll& poll = com.status_poll;
    if (poll.count == 0 || poll.source != source || poll.value != value) {
        poll = {source, value, 1};
        return;
    }
    if (++poll.count < status_polls_before_idle)
        return;
    poll.count = 0;
    machine_idle();
}

bool serial_ports_configure(std::string& error)
{
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        if (com.line_opened || line_prepared(com.line))
            line_close(com.line);
        if (com.watched_fd >= 0)
            host_wait_unwatch(com.watched_fd);
        com = ComPort{};
        com.watched_fd = -1;
        std::string why;
        const char* value = setting_get(com_wiring[i].setting);
        if (!line_parse(value, com.line, why)) {
            error = std::string(com_wiring[i].setting) + ": " + why;
            return false;
        }
        if (!line_prepare(com.line, why)) {
            error = std::string(com_wiring[i].setting) + "=" + value + ": " + why;
            return false;
        }
        serial_ports.irq_of[i] = com_wiring[i].irq;
        const char* irq = setting_get(com_wiring[i].irq_setting);
        if (irq && !parse_irq(irq, serial_ports.irq_of[i])) {
            error = std::string(com_wiring[i].irq_setting) + "=" + irq + ": expected an IRQ line 1-15 other than 2";
            return false;
        }
    }
    const char* fossil = setting_get("KELV_FOSSIL");
    if (fossil && std::strcmp(fossil, "0") != 0 && std::strcmp(fossil, "1") != 0) {
        error = "KELV_FOSSIL: 0 or 1";
        return false;
    }
    serial_ports.fossil_installed = fossil && std::strcmp(fossil, "1") == 0;
    return true;
}

const char* machine_com_missing_line(int port)
{
    if (port < 1 || port > com_port_count)
        return nullptr;
    const ComPort& com = serial_ports.com[port - 1];
    return com.line.kind == line_none && !com.modem.attached ? com_wiring[port - 1].setting : nullptr;
}

bool serial_ports_stdio_in_use()
{
    for (const ComPort& com : serial_ports.com)
        if (com.line.kind == line_stdio)
            return true;
    return false;
}

void serial_ports_power_on()
{
    pic_reset(serial_ports.pics);
    serial_ports.irqs_raised = 0;
    ports_attach(0x20, 2, pic_port_read, pic_port_write);
    ports_attach(0xA0, 2, pic_port_read, pic_port_write);
    interrupts_attach_controller(pic_controller);
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        com.base = com_wiring[i].base;
        com.irq = serial_ports.irq_of[i];
        com.dtr_low_since_us = -1;
        com.uart.owner = &com;
        com.uart.transmit = uart_transmitted;
        com.uart.modem_control = uart_modem_control;
        uart_reset(com.uart);
        com.rate_divisor = com.uart.divisor;
        for (const UartRegisterPort& reg : uart_register_ports)
            ports_attach(uint16_t(com.base + reg.reg), 1, reg.read, reg.write, &com);
    }
    if (serial_ports.fossil_installed)
        fossil_install();
}

void serial_ports_service()
{
    bool await = false;
    for (ComPort& com : serial_ports.com) {
        service_port(com);
        await = await || awaits_receiver(com);
    }
    update_irq_lines();
    machine_entry.bytes_await_receiver = await;
}

int64_t serial_ports_next_due_us()
{
    int64_t next = clock_no_deadline;
    for (const ComPort& com : serial_ports.com)
        next = std::min(next, port_next_due_us(com));
    return next;
}

void serial_ports_flush()
{
    for (ComPort& com : serial_ports.com) {
        if (!com.line_opened)
            continue;
        line_flush(com.line);
        com.next_line_poll_us = 0;
        sync_watch(com);
    }
    machine_request_service();
}

void serial_ports_close_all()
{
    for (ComPort& com : serial_ports.com) {
        if (!com.line_opened)
            continue;
        line_flush(com.line);
        if (com.watched_fd >= 0)
            host_wait_unwatch(com.watched_fd);
        com.watched_fd = -1;
    }
}

// The scripted modem of the test mode.

namespace {

ComPort& scripted(int com)
{
    ComPort& port = serial_ports.com[(com - 1) & 3];
    machine_request_service();  // what the test changed is seen at the next entry point
    if (!port.modem.attached) {
        port.modem = ScriptedModem{};
        port.modem.attached = true;
        port.modem.carrier = true;
        port.modem.cts = true;
        port.modem.drop_carrier_after_dtr_us = -1;
    }
    return port;
}

void schedule(int com, ScheduledModemEvent event)
{
    std::vector<ScheduledModemEvent>& events = scripted(com).modem.scheduled;
    auto later = events.begin();
    while (later != events.end() && later->at_us <= event.at_us)
        ++later;
    events.insert(later, std::move(event));
}

}  // namespace

void machine_test_modem(int com)
{
    scripted(com);
}

void machine_test_modem_send(int com, const std::string& bytes)
{
    ComPort& port = scripted(com);
    port.modem.to_send.insert(port.modem.to_send.end(), bytes.begin(), bytes.end());
}

void machine_test_modem_send_at(int com, int64_t at_ms, const std::string& bytes)
{
    schedule(com, {at_ms * 1000, false, false, bytes});
}

void machine_test_modem_carrier(int com, bool present)
{
    scripted(com).modem.carrier = present;
}

void machine_test_modem_carrier_at(int com, int64_t at_ms, bool present)
{
    schedule(com, {at_ms * 1000, true, present, {}});
}

void machine_test_modem_cts(int com, bool present)
{
    scripted(com).modem.cts = present;
}

void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms)
{
    scripted(com).modem.drop_carrier_after_dtr_us = after_ms < 0 ? -1 : after_ms * 1000;
}

std::string machine_test_modem_received(int com)
{
    return scripted(com).modem.received;
}

std::vector<int64_t> machine_test_modem_received_ms(int com)
{
    return scripted(com).modem.received_at_ms;
}

const std::vector<ModemControlChange>& machine_test_modem_controls(int com)
{
    return scripted(com).modem.controls;
}
