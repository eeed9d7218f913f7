/*
 * Connects four UARTs and the interrupt controllers to the I/O bus, each UART talking to a host
 * line or, in tests, to a scripted modem. Received bytes go from the line or modem into rx_pending
 * and from there into the UART, unless the FOSSIL driver takes them; transmitted bytes go straight
 * out through the UART's callback. serial_ports_configure must run before serial_ports_power_on,
 * which copies the chosen IRQs and sets the callbacks. After that serial_ports_service does the
 * recurring work, on the one time it stores in serial_ports.now_us.
 */
#include "machine/serial_ports.h"

#include <cstdlib>
#include <cstring>

#include "machine/clock.h"
#include "machine/host/host_wait.h"
#include "machine/host/settings.h"
#include "machine/host/signals.h"
#include "machine/interrupts.h"
#include "machine/machine.h"
#include "machine/machine_state.h"
#include "machine/ports.h"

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
// Checked before each read of up to 512 bytes, so the queue can reach 65535 + 512 = 66047 bytes.
constexpr size_t rx_pending_limit = 65536;
// A host line is read at most this often between waits: a system call at
// every port access would cost more than the access.
constexpr int64_t line_poll_interval_us = 1000;
// Reads of an unchanged status before the machine waits with the driver.
constexpr int status_polls_before_idle = 64;

// Reading the clock costs more than a port access: the devices take the time
// of the last service, at most one entry point old.
int64_t now_us() { return serial_ports.now_us; }

ComPort* port_at(uint16_t port)
{
    for (ComPort& com : serial_ports.com)
        if (port >= com.base && port < com.base + 8)
            return &com;
    return nullptr;
}

uint32_t uart_rate(const Uart16550& uart)
{
    // Divisor 12 gives 9600 bit/s; 0 counts as 65536, as on the 16550, which also avoids a
    // division by zero.
    return uint32_t(uart_clock_rate / (uart.divisor ? uart.divisor : 65536));
}

uint8_t uart_port_read(uint16_t port)
{
    // Never null here: the bus calls this only for the eight ports from com.base that
    // serial_ports_power_on attached.
    ComPort* com = port_at(port);
    // Port 3FDh on COM1 gives 3FDh - 3F8h = 5, the line status register.
    int reg = port - com->base;
    uint8_t value = uart_read(com->uart, reg, now_us());
    // Only repeated status reads look like waiting; access to another register shows the program
    // at work and starts the count again.
    if (reg == uart_lsr || reg == uart_msr)
        com_note_status(*com, reg, value);
    else
        com->status_poll.count = 0;
    return value;
}

void uart_port_write(uint16_t port, uint8_t value)
{
    ComPort* com = port_at(port);
    com->status_poll.count = 0;
    uart_write(com->uart, port - com->base, value, now_us());
    // A tty behind the port runs at the rate of the divisor.
    if (com->uart.divisor != com->rate_divisor && !(com->uart.lcr & uart_lcr_dlab)) {
        // The divisor is written as two separate bytes while DLAB is set, so the line hears of it
        // only once DLAB is clear and both halves are in place.
        com->rate_divisor = com->uart.divisor;
        com_set_rate(*com, uart_rate(com->uart));
    }
}

uint8_t pic_port_read(uint16_t port) { return pic_read(serial_ports.pics, port); }
void pic_port_write(uint16_t port, uint8_t value) { pic_write(serial_ports.pics, port, value); }
bool pic_controller(uint8_t& vector) { return pic_acknowledge(serial_ports.pics, vector); }

ComPort& owner_of(Uart16550& uart) { return *static_cast<ComPort*>(uart.owner); }

void uart_transmitted(Uart16550& uart, uint8_t byte) { com_transmit(owner_of(uart), byte); }

void uart_modem_control(Uart16550& uart, uint8_t mcr)
{
    ComPort& com = owner_of(uart);
    // Logs a write only when it changes the register, with the time in milliseconds; DTR below is
    // passed on with every write.
    if (com.modem.attached && (com.modem.controls.empty() || com.modem.controls.back().mcr != mcr))
        com.modem.controls.push_back({now_us() / 1000, mcr});
    com_set_dtr(com, (mcr & uart_mcr_dtr) != 0);
}

// The host's waits watch the line's descriptor while it is up.
void sync_watch(ComPort& com)
{
    // The descriptor can change or go away when the line is opened, read, flushed or hung up, so
    // this is called after each of those. watched_fd remembers what the host's waits were last
    // given, and -1 means nothing.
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
    // schedule keeps the events in time order, so the loop can stop at the first one not yet due.
    while (!modem.scheduled.empty() && modem.scheduled.front().at_us <= now_us()) {
        const ScheduledModemEvent& event = modem.scheduled.front();
        if (event.carrier_change)
            modem.carrier = event.carrier;
        else
            modem.to_send.insert(modem.to_send.end(), event.bytes.begin(), event.bytes.end());
        // Last, because event refers to the element that is erased here.
        modem.scheduled.erase(modem.scheduled.begin());
    }
}

void gather_from_modem(ComPort& com)
{
    ScriptedModem& modem = com.modem;
    apply_scheduled(modem);
    // Without carrier the bytes stay in to_send and arrive once carrier is back.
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
    // A negative time means that DTR is high.
    if (com.dtr_low_since_us < 0)
        return;
    if (com.modem.attached) {
        int64_t after = com.modem.drop_carrier_after_dtr_us;
        // A negative delay means that the scripted modem keeps its carrier whatever DTR does.
        if (after >= 0 && now_us() - com.dtr_low_since_us >= after)
            com.modem.carrier = false;
        return;
    }
    // With DTR low since 1,000,000 us, the line is hung up by the first service at or after
    // 1,250,000 us.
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

void feed_uart(ComPort& com)
{
    // Before the carrier is looked at below: com_carrier reports it up while rx_pending holds
    // bytes, so the program sees DCD fall only after the last byte has moved into the UART.
    while (!com.rx_pending.empty() && uart_rx_room(com.uart)) {
        uart_receive(com.uart, com.rx_pending.front(), now_us());
        com.rx_pending.pop_front();
    }
    uint8_t inputs = 0;
    if (com_cts(com))
        inputs |= uart_msr_cts;
    if (com_carrier(com))
        inputs |= uart_msr_dcd | uart_msr_dsr;
    // The upper four bits are the input levels, as in the modem status register; the UART is told
    // only when one of them differs.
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

// Ports that share an IRQ drive it together; OUT2 connects a UART's output.
void update_irq_lines()
{
    uint16_t wired = 0;
    uint16_t raised = 0;
    for (const ComPort& com : serial_ports.com) {
        uint16_t bit = uint16_t(1 << com.irq);
        // With COM1 and COM3 both on IRQ 4, each sets bit 10h. When COM1's interrupt is served
        // while COM3's is still pending, raised stays 10h and the line is not lowered.
        wired |= bit;
        if (com.uart.intr && (com.uart.mcr & uart_mcr_out2))
            raised |= bit;
    }
    if (raised == serial_ports.irqs_raised)
        return;
    serial_ports.irqs_raised = raised;
    // Only lines that have a port wired to them are driven from here.
    for (int irq = 0; irq < irq_lines; irq++)
        if (wired & (1 << irq))
            pic_set_irq(serial_ports.pics, irq, (raised & (1 << irq)) != 0);
}

bool parse_irq(const char* value, int& irq)
{
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    // Refuses an empty value, trailing characters as in "4x", numbers outside 1-15 and the cascade
    // line; irq then keeps the value it had.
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
    // A scripted modem takes the place of the host line, which then is never opened.
    if (com.modem.attached || com.line_opened || com.line.kind == line_none)
        return;
    com.line_opened = true;
    line_open(com.line);
    // com_set_rate passes nothing on before the line is open, so the rate the program has set by
    // now is handed over here.
    line_set_rate(com.line, uart_rate(com.uart));
    sync_watch(com);
}

void com_transmit(ComPort& com, uint8_t byte)
{
    if (com.modem.attached) {
        // Without carrier the byte is lost. received and received_at_ms grow together, so the same
        // index gives a byte and its time.
        if (com.modem.carrier) {
            com.modem.received.push_back(char(byte));
            com.modem.received_at_ms.push_back(now_us() / 1000);
        }
        return;
    }
    if (com.line_opened)
        line_write(com.line, byte);
}

void com_set_dtr(ComPort& com, bool raised)
{
    if (raised) {
        // Forgets a short drop of DTR: if it rises again before the delay is over, there is no
        // hang-up. The line is opened here, the first time the program raises DTR.
        com.dtr_low_since_us = -1;
        com_open_line(com);
        if (com.line_opened)
            line_set_dtr(com.line, true);
    } else if (com.dtr_low_since_us < 0) {
        // Set only on the fall; further writes with DTR low do not restart the delay.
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
    // The first read sets the count to 1, so the 64th equal read in a row gives up the time slice,
    // and the count starts over.
    if (++poll.count < status_polls_before_idle)
        return;
    poll.count = 0;
    machine_idle();
}

bool serial_ports_configure(std::string& error)
{
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        if (com.line_opened)
            line_close(com.line);
        if (com.watched_fd >= 0)
            host_wait_unwatch(com.watched_fd);
        // Also removes a scripted modem and the UART's callbacks, so serial_ports_power_on has to
        // follow.
        com = ComPort{};
        // 0 is a real descriptor, so "none" has to be set explicitly.
        com.watched_fd = -1;
        std::string why;
        if (!line_parse(setting_get(com_wiring[i].setting), com.line, why)) {
            error = std::string(com_wiring[i].setting) + ": " + why;
            return false;
        }
        // The default goes in first; parse_irq replaces it only with a valid number.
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
    // An unset KELV_FOSSIL means no driver.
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
    // Goes by the settings alone, so the answer is known before a line is opened.
    for (const ComPort& com : serial_ports.com)
        if (com.line.kind == line_stdio)
            return true;
    return false;
}

void serial_ports_power_on()
{
    pic_reset(serial_ports.pics);
    serial_ports.irqs_raised = 0;
    serial_ports.now_us = 0;
    // The bus must have been emptied by ports_power_on before this, as attaching only adds to its
    // table.
    ports_attach(0x20, 2, pic_port_read, pic_port_write);
    ports_attach(0xA0, 2, pic_port_read, pic_port_write);
    interrupts_attach_controller(pic_controller);
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        com.base = com_wiring[i].base;
        com.irq = serial_ports.irq_of[i];
        com.dtr_low_since_us = -1;
        // Lets the callbacks get from the UART back to its port; the pointer stays good because
        // the ports live in a global array.
        com.uart.owner = &com;
        com.uart.transmit = uart_transmitted;
        com.uart.modem_control = uart_modem_control;
        uart_reset(com.uart);
        // Taken after the reset, so that the first port write does not report a rate change that
        // never happened.
        com.rate_divisor = com.uart.divisor;
        ports_attach(com.base, 8, uart_port_read, uart_port_write);
    }
    if (serial_ports.fossil_installed)
        fossil_install();
}

void serial_ports_service()
{
    // First, so that every port and callback in this round works with the same time.
    serial_ports.now_us = clock_elapsed_us();
    for (ComPort& com : serial_ports.com)
        service_port(com);
    // After all ports, since a line shared by two of them depends on both UARTs.
    update_irq_lines();
}

void serial_ports_flush()
{
    for (ComPort& com : serial_ports.com) {
        if (!com.line_opened)
            continue;
        line_flush(com.line);
        // Lifts the polling limit, so the next service reads the line at once.
        com.next_line_poll_us = 0;
        sync_watch(com);
    }
}

void serial_ports_close_all()
{
    for (ComPort& com : serial_ports.com) {
        if (!com.line_opened)
            continue;
        line_flush(com.line);
        if (com.watched_fd >= 0)
            host_wait_unwatch(com.watched_fd);
        // Keeps a later sync_watch from unwatching the same descriptor again.
        com.watched_fd = -1;
    }
}

// The scripted modem of the test mode.

namespace {

ComPort& scripted(int com)
{
    // COM1-COM4 become 0-3; the mask wraps other numbers, so 5 means COM1 again. The first call
    // for a port, even one that only asks what was received, attaches a modem with carrier and CTS
    // on.
    ComPort& port = serial_ports.com[(com - 1) & 3];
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
    // Goes past events of the same time, so those run in the order they were scheduled: a second
    // event for 100 ms lands after the first and before one for 200 ms.
    while (later != events.end() && later->at_us <= event.at_us)
        ++later;
    events.insert(later, std::move(event));
}

}  // namespace

void machine_test_modem(int com) { scripted(com); }

void machine_test_modem_send(int com, const std::string& bytes)
{
    ComPort& port = scripted(com);
    port.modem.to_send.insert(port.modem.to_send.end(), bytes.begin(), bytes.end());
}

void machine_test_modem_send_at(int com, int64_t at_ms, const std::string& bytes)
{
    schedule(com, {at_ms * 1000, false, false, bytes});
}

void machine_test_modem_carrier(int com, bool present) { scripted(com).modem.carrier = present; }

void machine_test_modem_carrier_at(int com, int64_t at_ms, bool present)
{
    schedule(com, {at_ms * 1000, true, present, {}});
}

void machine_test_modem_cts(int com, bool present) { scripted(com).modem.cts = present; }

void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms)
{
    // 500 becomes 500000 us; 0 drops carrier at the next service after DTR falls, and a negative
    // value never does.
    scripted(com).modem.drop_carrier_after_dtr_us = after_ms < 0 ? -1 : after_ms * 1000;
}

std::string machine_test_modem_received(int com) { return scripted(com).modem.received; }

std::vector<int64_t> machine_test_modem_received_ms(int com) { return scripted(com).modem.received_at_ms; }

// Refers to the live log, which grows as the program writes the register; copy it to compare two
// moments.
const std::vector<ModemControlChange>& machine_test_modem_controls(int com)
{
    return scripted(com).modem.controls;
}
