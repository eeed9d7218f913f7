// The serial port driver: a 16550 UART with an interrupt-driven receive ring,
// or a FOSSIL driver on INT 14h. In local operation (connect_baud 0) the byte
// and line operations do nothing; while no port is open a remote session has
// no carrier, receives and sends nothing, and touches no I/O port.
#pragma once
#include <cstdint>

#include "machine/cpu.h"

constexpr int serial_ring_size = 1024;

// What the driver is told when the port is opened; kept until the next open.
struct SerialSettings {
    bool local = true;            // no caller on the line: the byte and line operations do nothing
    bool fossil = false;          // a FOSSIL driver on INT 14h serves the port
    int16_t port = 0;             // COM1-COM4; any other number opens nothing
    int16_t nonstandard_irq = 0;  // 1-15 instead of the port's standard IRQ; 0 keeps it
};

// The port record of both drivers. The interrupt handler writes rx_head,
// rx_ring and xoff_received behind the main flow's back.
struct SerialPort {
    volatile uint16_t rx_head = 0;
    uint16_t rx_tail = 0;
    uint16_t uart_base = 0;
    bool irq_on_slave = false;
    bool cts_flow = true;
    volatile bool xoff_received = false;
    bool xon_xoff_flow = true;
    volatile uint8_t rx_ring[serial_ring_size] = {};
    bool port_open = false;
    FarPtr saved_vector = {};
    uint16_t pic_base = 0;
    uint8_t irq_mask = 0;
    uint16_t irq_vector = 0;
    SerialSettings settings;
};

extern SerialPort serial_port;

// 1 when a FOSSIL driver is installed on INT 14h.
int16_t serial_detect_fossil();
// Takes the settings, then opens their port unless one is open already (the
// settings are then left as they were) or the number is not 1-4.
void serial_open(const SerialSettings& settings);
void serial_set_port(int32_t rate, int16_t data_bits, int16_t parity, int16_t stop_bits);
void serial_set_baud(int32_t rate);
void serial_set_format(int16_t data_bits, int16_t parity, int16_t stop_bits);
void serial_set_fifo(int16_t level);
void serial_close();
// The setting that would put a line behind the port (1-4), when nothing is
// behind it; nullptr when a line is there.
const char* serial_missing_line(int16_t port);

int16_t serial_getc();
void serial_putc(uint8_t c);
void serial_puts(const char* s);
int16_t serial_rx_ready();

constexpr uint16_t serial_reg_modem_status = 6;  // offset from uart_base
constexpr uint8_t serial_msr_carrier = 0x80;

inline bool serial_uart_carrier()
{
    return (port_in(uint16_t(serial_port.uart_base + serial_reg_modem_status)) & serial_msr_carrier) != 0;
}

int16_t serial_fossil_carrier();

// Inline: the door asks before every byte it sends.
inline int16_t serial_carrier()
{
    if (serial_port.settings.local)
        return 1;
    if (!serial_port.port_open)
        return 0;
    if (serial_port.settings.fossil)
        return serial_fossil_carrier();
    return serial_uart_carrier() ? 1 : 0;
}
void serial_set_dtr(int16_t raise);
void serial_modem_command(const char* text);
