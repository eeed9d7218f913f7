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

// The UART's registers that every byte sent touches, offsets from uart_base,
// the highest of the eight MSR.
constexpr uint16_t serial_reg_modem_control = 4;
constexpr uint16_t serial_reg_line_status = 5;
constexpr uint16_t serial_reg_modem_status = 6;
constexpr uint8_t serial_mcr_raised = 0x0B;  // DTR, RTS and OUT2
constexpr uint8_t serial_msr_cts = 0x10;
constexpr uint8_t serial_msr_carrier = 0x80;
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

// The UART's steps are written once, over the way their accesses are made:
// the full way makes each with port_in and port_out and waits where a step
// waits; the quick way makes them together as one run of the machine
// (port_run_begin), and refuses, with nothing done, where one of them
// needs more or a step would wait. A way gives
//   read(port, value), write(port, value): one access;
//   ready(port, bit): the register shows the bit, or comes to;
//   not_stopped(): the caller has not stopped us with XOFF, or has gone;
//   send(port, byte): the byte into the holding register in one write that
//     no interrupt splits, the last access of the byte;
// each false where the byte goes no further.

// The full way's accesses, one by one (its waits: serial_tx_full).
struct SerialFullAccess {
    static bool read(uint16_t port, uint8_t& value)
    {
        value = port_in(port);
        return true;
    }
    static bool write(uint16_t port, uint8_t value)
    {
        port_out(port, value);
        return true;
    }
};

// The accesses of the byte's run, at most this many: MCR read and write,
// MSR, LSR, THR.
constexpr int serial_tx_accesses = 5;

// The quick way: the accesses of one run, made at its end (send, or the
// caller's port_run_done); a step that would wait refuses.
struct SerialQuickWay {
    PortRun run;

    bool read(uint16_t port, uint8_t& value) { return port_run_read(run, port, value); }
    bool write(uint16_t port, uint8_t value) { return port_run_write(run, port, value); }
    bool ready(uint16_t port, uint8_t bit)
    {
        uint8_t value;
        return port_run_read(run, port, value) && (value & bit);
    }
    static bool not_stopped() { return !serial_port.xoff_received; }
    bool send(uint16_t port, uint8_t byte)
    {
        if (!port_run_write(run, port, byte))
            return false;
        // The sink's byte last: nothing else looks at it.
        cpu_disable();
        port_run_count(run);
        cpu_enable();
        port_run_fill(run);
        return true;
    }
};

// A run over the UART's registers up to MSR, their slots found once.
inline bool serial_run_begin(SerialQuickWay& way, int limit)
{
    return port_run_begin_on(way.run, limit, serial_port.uart_base, serial_reg_modem_status + 1);
}

// The carrier: MSR's DCD.
template <class Way> inline bool serial_carrier_steps(Way& way, bool& carrier)
{
    uint8_t msr;
    if (!way.read(serial_uart_port(serial_port.uart_base, serial_reg_modem_status), msr))
        return false;
    carrier = (msr & serial_msr_carrier) != 0;
    return true;
}

inline bool serial_uart_carrier()
{
    SerialFullAccess way;
    bool carrier;
    serial_carrier_steps(way, carrier);
    return carrier;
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

// The carrier of the UART by the quick way: false with nothing done when the
// port is not on the UART or the read needs more.
inline bool serial_carrier_quick(int16_t& carrier)
{
    SerialQuickWay way;
    bool on;
    if (!serial_port.on_uart || !serial_run_begin(way, 1) || !serial_carrier_steps(way, on))
        return false;
    port_run_done(way.run);
    carrier = on ? 1 : 0;
    return true;
}

// The UART's transmit of a byte. The address is read once: it stays in a
// register across the accesses.
template <class Way> inline bool serial_tx_steps(Way& way, uint8_t b)
{
    uint16_t base = serial_port.uart_base;
    uint16_t mcr_port = serial_uart_port(base, serial_reg_modem_control);
    uint8_t mcr;
    // DTR, RTS and OUT2 up again before every byte.
    if (!way.read(mcr_port, mcr) || !way.write(mcr_port, uint8_t(mcr | serial_mcr_raised)))
        return false;
    // The modem is ready to take it.
    if (serial_port.cts_flow && !way.ready(serial_uart_port(base, serial_reg_modem_status), serial_msr_cts))
        return false;
    // The caller has not stopped us, or has gone.
    if (serial_port.xon_xoff_flow && !way.not_stopped())
        return false;
    // The holding register is free; the byte goes out to it, at the base.
    return way.ready(serial_uart_port(base, serial_reg_line_status), serial_lsr_thr_empty) && way.send(base, b);
}

// The byte by the full way, out of line: a wait for CTS or the holding
// register that uses up its allowance drops the byte.
void serial_tx_full(uint8_t b);

// The byte by the quick way: true when it is in the holding register, false
// with nothing done.
inline bool serial_tx_quick(uint8_t b)
{
    SerialQuickWay way;
    return serial_run_begin(way, serial_tx_accesses) && serial_tx_steps(way, b);
}

// The carrier's look and, with the carrier there, the byte's transmit, as
// one run: true when the run was made (`carrier` says whether the byte was
// sent), false with nothing done, where the two are then made apart.
inline bool serial_carrier_tx_quick(uint8_t b, bool& carrier)
{
    SerialQuickWay way;
    if (!serial_port.on_uart || !serial_run_begin(way, 1 + serial_tx_accesses) || !serial_carrier_steps(way, carrier))
        return false;
    if (carrier)
        return serial_tx_steps(way, b);
    port_run_done(way.run);
    return true;
}

// Inline, as the door sends every byte through it: the quick way while that
// serves.
inline void serial_tx_byte(uint8_t b)
{
    if (!serial_tx_quick(b))
        serial_tx_full(b);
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
