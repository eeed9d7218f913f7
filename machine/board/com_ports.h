// COM1-COM4 on the PC: a 16550 at each standard address, its interrupt
// output gated by OUT2 onto IRQ 4 or 3 of the interrupt controllers (or the
// line that KELV_COMn_IRQ jumpers it to), and behind its pins what
// com_backend.h describes: the host line of the KELV_COMn setting, in test
// mode a scripted modem, or nothing.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "machine/bios/fossil.h"
#include "machine/board/com_backend.h"
#include "machine/devices/uart16550.h"
#include "machine/host/lines.h"

constexpr int com_port_count = 4;

struct ScheduledModemEvent {
    int64_t at_us;  // virtual time
    bool carrier_change;
    bool carrier;       // carrier_change: the new carrier
    std::string bytes;  // otherwise: what the caller types then
};

struct ScriptedModem {
    bool carrier;
    bool cts;
    int64_t drop_carrier_after_dtr_us;           // -1: the modem ignores DTR
    std::deque<uint8_t> to_send;                 // what the caller types
    std::vector<ScheduledModemEvent> scheduled;  // in order of time
    std::string received;                        // what the door sent
    std::vector<int64_t> received_at_ms;
    std::vector<ModemControlChange> controls;
};

// The host line behind a port and what the glue keeps of it.
struct ComLine {
    HostLine host;
    bool opened;
    int watched_fd;        // the descriptor the host's waits watch, -1 none
    int64_t next_poll_us;  // the line is read again from then on
    uint32_t rate;         // bit/s the port was set to: what its receiver can take
    int64_t rx_credit;     // what the receiver may take now, in bit-microseconds
    int64_t rx_credit_us;  // machine time the credit was counted up to
    bool rx_held;          // bytes were left on the line for want of credit or room
};

struct ComPort {
    Uart16550 uart;
    uint16_t base;
    int irq;
    const ComBackend* backend;
    ComLine line;                    // com_line_backend
    ScriptedModem modem;             // com_scripted_modem_backend
    int64_t dtr_low_since_us;        // -1 while DTR is raised
    uint16_t rate_divisor;           // the divisor the line's rate was set from
    std::deque<uint8_t> rx_pending;  // received from the line, not yet in the FIFO
    bool receiver_open;              // the driver takes bytes: until then the line keeps them
};

struct ComPorts {
    ComPort com[com_port_count];
    int irq_of[com_port_count];  // as configured
    bool fossil_installed;
};

extern ComPorts com_ports;

// Reads KELV_COM1-KELV_COM4, KELV_COM1_IRQ-KELV_COM4_IRQ and KELV_FOSSIL;
// false with a message when one is wrong.
bool com_ports_configure(std::string& error);
// A line is the process's standard input, output or error (stdio, or a
// descriptor or device that is the same connection or terminal): the
// caller's, so the machine runs headless and its own output goes elsewhere.
bool com_ports_stdio_in_use();
// Attaches the UARTs to the bus (and the FOSSIL driver to INT 14h when
// configured).
void com_ports_power_on();
// Entry-point work: bytes from the lines into the FIFOs, modem inputs, the
// interrupt lines.
void com_ports_service();
// Machine time of the ports' next time-driven work.
int64_t com_ports_next_due_us();
// Machine time of the earliest receive FIFO time-out: what a wait must not
// sleep past, or a typed key would wait for the next tick.
int64_t com_ports_next_fifo_timeout_us();
// Everything transmitted goes out now: before every wait, at delays, at exit.
// The lines are read again at the next entry point.
void com_ports_flush();
void com_ports_close_all();

// The lines as the FOSSIL driver drives them.
extern const FossilLines com_fossil_lines;

// What the line of a port carries, for both drivers.
bool com_carrier(const ComPort& port);
bool com_cts(const ComPort& port);
inline void com_transmit(ComPort& port, uint8_t byte)
{
    port.backend->transmit(port, byte);
}
void com_set_dtr(ComPort& port, bool raised);
void com_set_rate(ComPort& port, uint32_t bits_per_second);
// The rate of the UART's divisor.
uint32_t com_uart_rate(const ComPort& port);
