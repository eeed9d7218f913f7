// A FOSSIL driver on INT 14h serving the lines of COM1-COM4, for drivers
// that talk to it instead of the UART.
#include "machine/bios/fossil.h"

#include <cstdint>
#include <deque>

#include "machine/cpu/interrupts.h"
#include "machine/cpu/ports.h"

namespace {

constexpr uint16_t fossil_signature = 0x1954;
constexpr uint8_t fossil_max_function = 0x1B;
constexpr uint8_t fossil_revision = 5;
constexpr size_t fossil_rx_limit = 65536;

constexpr uint8_t status_rx_ready = 0x01;  // AH bit 0: a byte is waiting
constexpr uint8_t status_tx_room = 0x20;   // AH bit 5
constexpr uint8_t status_tx_empty = 0x40;  // AH bit 6
constexpr uint8_t status_timeout = 0x80;   // AH bit 7: nothing received
constexpr uint8_t status_always = 0x08;    // AL bit 3 is always set
constexpr uint8_t status_carrier = 0x80;   // AL bit 7: DCD

constexpr uint8_t flow_xon_xoff_transmit = 0x01;

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;

// The driver's own state for a port.
struct FossilPort {
    int number;  // 0 for COM1
    bool active;
    uint8_t flow;
    bool xoff_received;
    std::deque<uint8_t> rx;  // received, XON and XOFF taken out
};

FossilLines lines;
FossilPort ports[fossil_port_count];

FossilPort* port_of(const CpuRegs& regs)
{
    return regs.dx < fossil_port_count && lines.present(regs.dx) ? &ports[regs.dx] : nullptr;
}

bool carrier(const FossilPort& port)
{
    return lines.carrier(port.number);
}

// Received bytes into the driver's buffer as they come; XON and XOFF stop
// and restart our transmitter when the caller asked for that, wherever they
// are in the stream.
void take_received(FossilPort& f)
{
    uint8_t b;
    while (f.rx.size() < fossil_rx_limit && lines.receive(f.number, b)) {
        if ((f.flow & flow_xon_xoff_transmit) && (b == xon || b == xoff))
            f.xoff_received = b == xoff;
        else
            f.rx.push_back(b);
    }
}

uint16_t status_of(FossilPort& port)
{
    take_received(port);
    uint8_t ah = status_tx_room | status_tx_empty;
    if (!port.rx.empty())
        ah |= status_rx_ready;
    uint8_t al = status_always;
    if (carrier(port))
        al |= status_carrier;
    return reg_pair(ah, al);
}

uint32_t rate_of(uint8_t code)
{
    static const uint32_t rates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
    return rates[code >> 5];
}

void transmit(FossilPort& port, uint8_t byte)
{
    take_received(port);
    while (port.xoff_received && carrier(port)) {
        machine_board.idle();
        take_received(port);
    }
    lines.transmit(port.number, byte);
}

uint16_t receive(FossilPort& port)
{
    for (;;) {
        take_received(port);
        if (!port.rx.empty()) {
            uint8_t b = port.rx.front();
            port.rx.pop_front();
            return b;
        }
        if (!carrier(port))
            return reg_pair(status_timeout, 0);  // waiting would never end
        machine_board.idle();
    }
}

}  // namespace

void fossil_int14(CpuRegs& regs)
{
    FossilPort* port = port_of(regs);
    if (!port)
        return;
    // A driver that asks for the status over and over, and nothing else,
    // waits on the line: the machine waits with it.
    if (reg_high(regs.ax) == 0x03)
        ports_note_poll();
    else
        ports_end_poll();
    switch (reg_high(regs.ax)) {
    case 0x00:
        lines.set_rate(port->number, rate_of(reg_low(regs.ax)));
        regs.ax = status_of(*port);
        break;
    case 0x01:
        transmit(*port, reg_low(regs.ax));
        regs.ax = status_of(*port);
        break;
    case 0x02: regs.ax = receive(*port); break;
    case 0x03: regs.ax = status_of(*port); break;
    case 0x04:
        *port = FossilPort{port->number, true, 0, false, {}};
        lines.set_dtr(port->number, true);
        regs.ax = fossil_signature;
        regs.bx = reg_pair(fossil_revision, fossil_max_function);
        break;
    case 0x05:
        port->active = false;  // DTR stays as it is
        break;
    case 0x06: lines.set_dtr(port->number, reg_low(regs.ax) != 0); break;
    case 0x0F: port->flow = reg_low(regs.ax); break;
    default: break;
    }
}

void fossil_install(const FossilLines& attached)
{
    lines = attached;
    for (int number = 0; number < fossil_port_count; ++number)
        ports[number] = FossilPort{number, false, 0, false, {}};
    interrupts_set_service(0x14, fossil_int14);
    FarPtr entry = interrupts_service_entry(0x14);
    mem_pokew(entry.segment, uint16_t(entry.offset + 6), fossil_signature);
}
