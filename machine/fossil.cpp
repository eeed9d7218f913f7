// A FOSSIL driver on INT 14h serving the lines of COM1-COM4, for drivers
// that talk to it instead of the UART.
#include <cstdint>

#include "machine/clock.h"
#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/machine.h"
#include "machine/serial_ports.h"

namespace {

constexpr uint16_t fossil_signature = 0x1954;
constexpr uint8_t fossil_max_function = 0x1B;
constexpr uint8_t fossil_revision = 5;

constexpr uint8_t status_rx_ready = 0x01;   // AH bit 0: a byte is waiting
constexpr uint8_t status_tx_room = 0x20;    // AH bit 5
constexpr uint8_t status_tx_empty = 0x40;   // AH bit 6
constexpr uint8_t status_timeout = 0x80;    // AH bit 7: nothing received
constexpr uint8_t status_always = 0x08;     // AL bit 3 is always set
constexpr uint8_t status_carrier = 0x80;    // AL bit 7: DCD

constexpr uint8_t flow_xon_xoff_transmit = 0x01;

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;

// The state of one line: flow holds the bits set by function 0Fh, and xoff_received holds back
// transmit until an XON comes or the carrier drops.
struct FossilPort {
    bool active;
    uint8_t flow;
    bool xoff_received;
};

FossilPort fossil_ports[com_port_count];

ComPort* port_of(const CpuRegs& regs)
{
    // DX counts lines from 0 and is unsigned, so the upper bound is the only check needed.
    return regs.dx < com_port_count ? &serial_ports.com[regs.dx] : nullptr;
}

// XON and XOFF stop and restart our transmitter when the caller asked for it.
void take_flow_bytes(ComPort& com, FossilPort& f)
{
    serial_ports_service();
    // Looks only at the front of the queue. With 'A' and then XOFF waiting, it stops at 'A', and
    // the XOFF takes effect once 'A' has been read. Flow bytes are removed and never reach the
    // caller; without the flag they stay as data.
    while (!com.rx_pending.empty() && (f.flow & flow_xon_xoff_transmit)) {
        uint8_t b = com.rx_pending.front();
        if (b != xon && b != xoff)
            break;
        f.xoff_received = b == xoff;
        com.rx_pending.pop_front();
    }
}

// With the carrier up and a byte waiting, AH is 20h + 40h + 01h = 61h and AL is 88h. Both
// transmitter bits are always reported, and flow bytes are taken first so that they do not count
// as received data.
uint16_t status_of(ComPort& com, FossilPort& f)
{
    take_flow_bytes(com, f);
    uint8_t ah = status_tx_room | status_tx_empty;
    if (!com.rx_pending.empty())
        ah |= status_rx_ready;
    uint8_t al = status_always;
    if (com_carrier(com))
        al |= status_carrier;
    return reg_pair(ah, al);
}

// The top three bits choose the rate, so the index stays within 0 to 7: E3h >> 5 is 7, which gives
// 9600. The lower bits are ignored.
uint32_t rate_of(uint8_t code)
{
    static const uint32_t rates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
    return rates[code >> 5];
}

void transmit(ComPort& com, FossilPort& f, uint8_t byte)
{
    // Waits for an XON. Each turn must let the machine run and look at the queue again, or the XON
    // would not be seen; losing the carrier also ends the wait, and the byte is then passed on.
    while (f.xoff_received && com_carrier(com)) {
        serial_ports_flush();
        machine_idle();
        take_flow_bytes(com, f);
    }
    com_transmit(com, byte);
}

uint16_t receive(ComPort& com, FossilPort& f)
{
    for (;;) {
        take_flow_bytes(com, f);
        // Checked before the carrier, so bytes that arrived before the line dropped are still
        // delivered. A byte returns with AH 0, a lost carrier as 8000h.
        if (!com.rx_pending.empty()) {
            uint8_t b = com.rx_pending.front();
            com.rx_pending.pop_front();
            return b;
        }
        if (!com_carrier(com))
            return reg_pair(status_timeout, 0);  // waiting would never end
        serial_ports_flush();
        machine_idle();
    }
}

}  // namespace

void fossil_int14(CpuRegs& regs)
{
    ComPort* com = port_of(regs);
    // An unknown line leaves the registers as they were, as do functions not handled below.
    if (!com)
        return;
    FossilPort& f = fossil_ports[regs.dx];
    switch (reg_high(regs.ax)) {
    case 0x00:
        com_set_rate(*com, rate_of(reg_low(regs.ax)));
        regs.ax = status_of(*com, f);
        break;
    case 0x01:
        transmit(*com, f, reg_low(regs.ax));
        regs.ax = status_of(*com, f);
        break;
    case 0x02:
        regs.ax = receive(*com, f);
        break;
    case 0x03:
        regs.ax = status_of(*com, f);
        break;
    case 0x04:
        // Initialising turns flow control off and forgets an earlier XOFF.
        f = FossilPort{true, 0, false};
        com_set_dtr(*com, true);
        regs.ax = fossil_signature;
        regs.bx = reg_pair(fossil_revision, fossil_max_function);
        break;
    case 0x05:
        f.active = false;  // DTR stays as it is
        break;
    case 0x06:
        com_set_dtr(*com, reg_low(regs.ax) != 0);
        break;
    case 0x0F:
        f.flow = reg_low(regs.ax);
        break;
    default:
        break;
    }
}

void fossil_install()
{
    for (FossilPort& f : fossil_ports)
        f = FossilPort{};
    interrupts_set_service(0x14, fossil_int14);
    FarPtr entry = interrupts_service_entry(0x14);
    // Programs recognise a FOSSIL driver by this word at offset 6 from the INT 14h entry.
    mem_pokew(entry.segment, uint16_t(entry.offset + 6), fossil_signature);
}
