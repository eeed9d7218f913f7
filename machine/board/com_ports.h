// COM1-COM4 on the PC: a 16550 at each standard address, its interrupt
// output gated by OUT2 onto IRQ 4 or 3 of the interrupt controllers (or the
// line that KELV_COMn_IRQ jumpers it to), and behind its pins what
// com_backend.h describes: the host line of the KELV_COMn setting, in test
// mode a scripted modem, or nothing. The settings are read in config.cpp.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>

#include "machine/bios/fossil.h"
#include "machine/board/com_backend.h"
#include "machine/devices/uart16550.h"

constexpr int com_port_count = 4;

// Where the ports are on the bus and the IRQ each raises, as a PC wires them.
struct ComWiring {
    uint16_t base;
    int irq;
};

constexpr ComWiring com_wiring[com_port_count] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

struct ComPort {
    Uart16550 uart;
    uint16_t base;
    int irq;
    const ComBackend* backend;
    std::unique_ptr<ComBackendState> state;  // the backend's own, none for one that keeps nothing
    int64_t dtr_low_since_us;                // -1 while DTR is raised
    uint16_t rate_divisor;                   // the divisor the line's rate was set from
    std::deque<uint8_t> rx_pending;          // received from the line, not yet in the FIFO
    bool receiver_open;                      // the driver takes bytes: until then the line keeps them
};

struct ComPorts {
    ComPort com[com_port_count];
    int irq_of[com_port_count];  // as configured
    bool fossil_installed;
};

extern ComPorts com_ports;

// Before the port is configured again: its backend releases what it holds,
// the port is as at start, with no line behind it.
void com_port_clear(ComPort& port);
// The backend behind the port from now on, with its state; the one there
// before releases what it holds.
void com_port_plug(ComPort& port, const ComBackend& backend, std::unique_ptr<ComBackendState> state);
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
