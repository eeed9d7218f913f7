// COM1-COM4 on the PC: a 16550 at each standard address, its interrupt
// output gated by OUT2 onto IRQ 4 or 3 of the interrupt controllers, and
// behind its pins the host line of the KELV_COMn setting (or, in test mode,
// a scripted modem).
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "machine/host/lines.h"
#include "machine/pic8259.h"
#include "machine/testing.h"
#include "machine/uart16550.h"

constexpr int com_port_count = 4;

struct ScriptedModem {
    bool attached;
    bool carrier;
    bool cts;
    int64_t drop_carrier_after_dtr_us;  // -1: the modem ignores DTR
    std::deque<uint8_t> to_send;        // what the caller types
    std::string received;               // what the door sent
    std::vector<ModemControlChange> controls;
};

struct ComPort {
    Uart16550 uart;
    uint16_t base;
    int irq;
    HostLine line;
    bool line_opened;
    int64_t dtr_low_since_us;       // -1 while DTR is raised
    std::deque<uint8_t> rx_pending; // received from the line, not yet in the FIFO
    ScriptedModem modem;
};

struct SerialPorts {
    ComPort com[com_port_count];
    PicPair pics;
    bool fossil_installed;
};

extern SerialPorts serial_ports;

// Reads KELV_COM1-KELV_COM4 and KELV_FOSSIL; false with a message when one is wrong.
bool serial_ports_configure(std::string& error);
// Attaches the UARTs and the interrupt controllers to the bus (and the FOSSIL
// driver to INT 14h when configured).
void serial_ports_power_on();
// Entry-point work: bytes from the lines into the FIFOs, modem inputs, the
// interrupt lines.
void serial_ports_service();
// Everything transmitted goes out now: before every wait, at delays, at exit.
void serial_ports_flush();
void serial_ports_close_all();

// The FOSSIL driver model on INT 14h.
void fossil_int14(CpuRegs& regs);
void fossil_install();

// What the line of a port carries, for both drivers.
bool com_carrier(const ComPort& port);
bool com_cts(const ComPort& port);
void com_open_line(ComPort& port);
void com_transmit(ComPort& port, uint8_t byte);
void com_set_dtr(ComPort& port, bool raised);
void com_set_rate(ComPort& port, uint32_t bits_per_second);
