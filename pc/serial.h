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
    bool on_uart = false;  // open for a caller on the UART (neither local nor FOSSIL): what every byte looks at first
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
// Inline below: the door sends every byte through it.
//   void serial_putc(uint8_t c);
void serial_puts(const char* s);
int16_t serial_rx_ready();

constexpr uint16_t serial_reg_modem_status = 6;  // offset from uart_base
constexpr uint8_t serial_msr_carrier = 0x80;

inline bool serial_uart_carrier()
{
    return (port_in(uint16_t(serial_port.uart_base + serial_reg_modem_status)) & serial_msr_carrier) != 0;
}

// The carrier of a port not open on the UART: 1 in local operation, 0 while
// closed, otherwise the FOSSIL driver's.
int16_t serial_carrier_off_uart();

// Inline: the door asks before every byte it sends.
inline int16_t serial_carrier()
{
    if (serial_port.on_uart)
        return serial_uart_carrier() ? 1 : 0;
    return serial_carrier_off_uart();
}

// The carrier of the UART by the machine's quick way (port_run_begin):
// false with nothing done when the port is not on the UART or the read
// needs more.
inline bool serial_carrier_quick(int16_t& carrier)
{
    PortRun run;
    uint8_t msr;
    if (!serial_port.on_uart || !port_run_begin(run, 1) ||
        !port_run_read(run, uint16_t(serial_port.uart_base + serial_reg_modem_status), msr))
        return false;
    port_run_done(run);
    carrier = (msr & serial_msr_carrier) ? 1 : 0;
    return true;
}

// The UART's transmit of a byte: inline, as the door sends every byte
// through it, by the machine's quick way while that serves; the steps in
// full out of line.
constexpr uint16_t serial_reg_modem_control = 4;
constexpr uint16_t serial_reg_line_status = 5;
constexpr uint8_t serial_mcr_raised = 0x0B;  // DTR, RTS and OUT2
constexpr uint8_t serial_msr_cts = 0x10;
constexpr uint8_t serial_lsr_thr_empty = 0x20;

inline uint16_t serial_uart_port(uint16_t base, uint16_t reg)
{
    return uint16_t(base + reg);
}

// The BIOS timer tick count, advanced 18.2 times a second.
inline uint16_t serial_bios_ticks()
{
    return mem_peekw(0x0040, 0x006C);
}

// The byte's steps in full.
void serial_tx_in_full(uint8_t b);

// The byte's steps as one run of the machine's quick way (port_run_begin),
// while each of them takes it: true when the byte is in the holding
// register, false with nothing done. The address is read once: it stays in
// a register across the accesses.
inline bool serial_tx_quick(uint8_t b)
{
    uint16_t base = serial_port.uart_base;
    uint16_t mcr_port = serial_uart_port(base, serial_reg_modem_control);
    PortRun run;
    uint8_t mcr, msr, lsr;
    // DTR, RTS and OUT2 up again before every byte; the modem ready to take
    // it; the caller has not stopped us; the holding register free; the
    // byte into it.
    if (!port_run_begin(run, 5) || !port_run_read(run, mcr_port, mcr) ||
        !port_run_write(run, mcr_port, uint8_t(mcr | serial_mcr_raised)))
        return false;
    if (serial_port.cts_flow &&
        (!port_run_read(run, serial_uart_port(base, serial_reg_modem_status), msr) || !(msr & serial_msr_cts)))
        return false;
    if (serial_port.xon_xoff_flow && serial_port.xoff_received)
        return false;
    if (!port_run_read(run, serial_uart_port(base, serial_reg_line_status), lsr) || !(lsr & serial_lsr_thr_empty) ||
        !port_run_write(run, base, b))
        return false;
    cpu_disable();
    port_run_done(run);
    cpu_enable();
    return true;
}

inline void serial_tx_byte(uint8_t b)
{
    if (!serial_tx_quick(b))
        serial_tx_in_full(b);
}

void serial_fossil_putc(uint8_t c);

// Nothing in local operation or while closed.
inline void serial_putc(uint8_t c)
{
    if (serial_port.on_uart)
        serial_tx_byte(c);
    else if (serial_port.port_open && !serial_port.settings.local)
        serial_fossil_putc(c);
}

void serial_set_dtr(int16_t raise);
void serial_modem_command(const char* text);
