// The serial port driver: a 16550 UART with an interrupt-driven receive ring,
// or a FOSSIL driver on INT 14h. In local operation (connect_baud 0) the byte
// and line operations do nothing; while no port is open a remote session has
// no carrier, receives and sends nothing, and touches no I/O port.
#pragma once
#include <cstdint>

#include "door/session.h"
#include "machine/cpu.h"

constexpr int serial_ring_size = 1024;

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
};

extern SerialPort serial_port;

int16_t serial_detect_fossil();
void serial_open(int16_t port);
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
    if (door_session.connect_baud == 0)
        return 1;
    if (!serial_port.port_open)
        return 0;
    if (door_session.fossil_active != 0)
        return serial_fossil_carrier();
    return serial_uart_carrier() ? 1 : 0;
}
void serial_set_dtr(int16_t raise);
void serial_modem_command(const char* text);
