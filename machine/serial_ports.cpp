#include "machine/serial_ports.h"

#include <cstring>

#include "machine/clock.h"
#include "machine/host/host_wait.h"
#include "machine/host/settings.h"
#include "machine/interrupts.h"
#include "machine/machine_state.h"
#include "machine/ports.h"

SerialPorts serial_ports;

namespace {

struct ComWiring {
    uint16_t base;
    int irq;
    const char* setting;
};

constexpr ComWiring com_wiring[com_port_count] = {
    {0x3F8, 4, "KELV_COM1"}, {0x2F8, 3, "KELV_COM2"}, {0x3E8, 4, "KELV_COM3"}, {0x2E8, 3, "KELV_COM4"}};

// Like a modem, the line is hung up only when DTR stays low for a moment.
constexpr int64_t dtr_hangup_delay_us = 250000;
constexpr size_t rx_pending_limit = 65536;

int64_t now_us() { return clock_elapsed_us(); }

ComPort* port_at(uint16_t port)
{
    for (ComPort& com : serial_ports.com)
        if (port >= com.base && port < com.base + 8)
            return &com;
    return nullptr;
}

uint8_t uart_port_read(uint16_t port)
{
    ComPort* com = port_at(port);
    return uart_read(com->uart, port - com->base, now_us());
}

void uart_port_write(uint16_t port, uint8_t value)
{
    ComPort* com = port_at(port);
    uart_write(com->uart, port - com->base, value, now_us());
}

uint8_t pic_port_read(uint16_t port) { return pic_read(serial_ports.pics, port); }
void pic_port_write(uint16_t port, uint8_t value) { pic_write(serial_ports.pics, port, value); }
bool pic_controller(uint8_t& vector) { return pic_acknowledge(serial_ports.pics, vector); }

ComPort& owner_of(Uart16550& uart) { return *static_cast<ComPort*>(uart.owner); }

void uart_transmitted(Uart16550& uart, uint8_t byte) { com_transmit(owner_of(uart), byte); }

void uart_modem_control(Uart16550& uart, uint8_t mcr)
{
    ComPort& com = owner_of(uart);
    if (com.modem.attached && (com.modem.controls.empty() || com.modem.controls.back().mcr != mcr))
        com.modem.controls.push_back({now_us() / 1000, mcr});
    com_set_dtr(com, (mcr & uart_mcr_dtr) != 0);
}

// Bytes from the line or the script, into the holding queue.
void gather_received(ComPort& com)
{
    if (com.modem.attached) {
        while (!com.modem.to_send.empty() && com.modem.carrier) {
            com.rx_pending.push_back(com.modem.to_send.front());
            com.modem.to_send.pop_front();
        }
        return;
    }
    if (!com.line_opened)
        return;
    uint8_t buf[512];
    while (com.rx_pending.size() < rx_pending_limit) {
        size_t n = line_read(com.line, buf, sizeof buf);
        if (n == 0)
            break;
        com.rx_pending.insert(com.rx_pending.end(), buf, buf + n);
    }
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
    if (com.line_opened && now_us() - com.dtr_low_since_us >= dtr_hangup_delay_us)
        line_set_dtr(com.line, false);
}

// A port with nothing behind it and nothing pending has nothing to do.
bool port_idle(const ComPort& com)
{
    return !com.line_opened && !com.modem.attached && com.rx_pending.empty() && !com.uart.intr &&
           com.uart.rx_count == 0;
}

void service_port(ComPort& com)
{
    if (port_idle(com))
        return;
    gather_received(com);
    watch_dtr_hangup(com);
    if (serial_ports.fossil_installed)
        return;  // the FOSSIL driver takes the bytes from rx_pending itself
    while (!com.rx_pending.empty() && uart_rx_room(com.uart)) {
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
    pic_set_irq(serial_ports.pics, com.irq, com.uart.intr && (com.uart.mcr & uart_mcr_out2));
}

}  // namespace

bool com_carrier(const ComPort& com)
{
    // Carrier goes down only after what was received has reached the port.
    bool up = com.modem.attached ? com.modem.carrier : com.line_opened && line_carrier(com.line);
    return up || !com.rx_pending.empty();
}

bool com_cts(const ComPort& com)
{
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
    if (line_wait_fd(com.line) >= 0)
        host_wait_watch(line_wait_fd(com.line));
}

void com_transmit(ComPort& com, uint8_t byte)
{
    if (com.modem.attached) {
        if (com.modem.carrier)
            com.modem.received.push_back(char(byte));
        return;
    }
    if (com.line_opened)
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

bool serial_ports_configure(std::string& error)
{
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        if (com.line_opened)
            line_close(com.line);
        com = ComPort{};
        std::string why;
        if (!line_parse(setting_get(com_wiring[i].setting), com.line, why)) {
            error = std::string(com_wiring[i].setting) + ": " + why;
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

void serial_ports_power_on()
{
    pic_reset(serial_ports.pics);
    ports_attach(0x20, 2, pic_port_read, pic_port_write);
    ports_attach(0xA0, 2, pic_port_read, pic_port_write);
    interrupts_attach_controller(pic_controller);
    for (int i = 0; i < com_port_count; i++) {
        ComPort& com = serial_ports.com[i];
        com.base = com_wiring[i].base;
        com.irq = com_wiring[i].irq;
        com.dtr_low_since_us = -1;
        com.uart.owner = &com;
        com.uart.transmit = uart_transmitted;
        com.uart.modem_control = uart_modem_control;
        uart_reset(com.uart);
        ports_attach(com.base, 8, uart_port_read, uart_port_write);
    }
    if (serial_ports.fossil_installed)
        fossil_install();
}

void serial_ports_service()
{
    for (ComPort& com : serial_ports.com)
        service_port(com);
}

void serial_ports_flush()
{
    for (ComPort& com : serial_ports.com)
        if (com.line_opened)
            line_flush(com.line);
}

void serial_ports_close_all()
{
    for (ComPort& com : serial_ports.com) {
        if (!com.line_opened)
            continue;
        line_flush(com.line);
        if (line_wait_fd(com.line) >= 0)
            host_wait_unwatch(line_wait_fd(com.line));
    }
}

// The scripted modem of the test mode.

namespace {

ComPort& scripted(int com)
{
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

}  // namespace

void machine_test_modem(int com) { scripted(com); }

void machine_test_modem_send(int com, const std::string& bytes)
{
    ComPort& port = scripted(com);
    port.modem.to_send.insert(port.modem.to_send.end(), bytes.begin(), bytes.end());
}

void machine_test_modem_carrier(int com, bool present) { scripted(com).modem.carrier = present; }
void machine_test_modem_cts(int com, bool present) { scripted(com).modem.cts = present; }

void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms)
{
    scripted(com).modem.drop_carrier_after_dtr_us = after_ms < 0 ? -1 : after_ms * 1000;
}

std::string machine_test_modem_received(int com) { return scripted(com).modem.received; }

const std::vector<ModemControlChange>& machine_test_modem_controls(int com)
{
    return scripted(com).modem.controls;
}
