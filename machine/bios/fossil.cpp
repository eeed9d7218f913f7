// A FOSSIL driver on INT 14h serving the lines of COM1-COM4, for drivers
// that talk to it instead of the UART.
#include <cstdint>

#include "machine/cpu.h"
#include "machine/cpu/interrupts.h"
#include "machine/machine.h"
#include "machine/board/serial_ports.h"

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

ComPort* port_of(const CpuRegs& regs)
{
    return regs.dx < com_port_count ? &serial_ports.com[regs.dx] : nullptr;
}

// Received bytes into the driver's buffer as they come; XON and XOFF stop
// and restart our transmitter when the caller asked for that, wherever they
// are in the stream.
void take_received(ComPort& com)
{
    FossilPort& f = com.fossil;
    while (!com.rx_pending.empty() && f.rx.size() < fossil_rx_limit) {
        uint8_t b = com.rx_pending.front();
        com.rx_pending.pop_front();
        if ((f.flow & flow_xon_xoff_transmit) && (b == xon || b == xoff))
            f.xoff_received = b == xoff;
        else
            f.rx.push_back(b);
    }
}

uint16_t status_of(ComPort& com)
{
    take_received(com);
    uint8_t ah = status_tx_room | status_tx_empty;
    if (!com.fossil.rx.empty())
        ah |= status_rx_ready;
    uint8_t al = status_always;
    if (com_carrier(com))
        al |= status_carrier;
    return reg_pair(ah, al);
}

uint32_t rate_of(uint8_t code)
{
    static const uint32_t rates[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
    return rates[code >> 5];
}

void transmit(ComPort& com, uint8_t byte)
{
    take_received(com);
    while (com.fossil.xoff_received && com_carrier(com)) {
        machine_idle();
        take_received(com);
    }
    com_transmit(com, byte);
}

uint16_t receive(ComPort& com)
{
    for (;;) {
        take_received(com);
        if (!com.fossil.rx.empty()) {
            uint8_t b = com.fossil.rx.front();
            com.fossil.rx.pop_front();
            return b;
        }
        if (!com_carrier(com))
            return reg_pair(status_timeout, 0);  // waiting would never end
        machine_idle();
    }
}

}  // namespace

void fossil_int14(CpuRegs& regs)
{
    ComPort* com = port_of(regs);
    if (!com)
        return;
    switch (reg_high(regs.ax)) {
    case 0x00:
        com_set_rate(*com, rate_of(reg_low(regs.ax)));
        regs.ax = status_of(*com);
        break;
    case 0x01:
        transmit(*com, reg_low(regs.ax));
        regs.ax = status_of(*com);
        break;
    case 0x02: regs.ax = receive(*com); break;
    case 0x03:
        regs.ax = status_of(*com);
        com_note_status(*com, com_status_fossil, regs.ax);
        break;
    case 0x04:
        com->fossil = FossilPort{true, 0, false, {}};
        com_set_dtr(*com, true);
        regs.ax = fossil_signature;
        regs.bx = reg_pair(fossil_revision, fossil_max_function);
        break;
    case 0x05:
        com->fossil.active = false;  // DTR stays as it is
        break;
    case 0x06: com_set_dtr(*com, reg_low(regs.ax) != 0); break;
    case 0x0F: com->fossil.flow = reg_low(regs.ax); break;
    default: break;
    }
}

void fossil_install()
{
    interrupts_set_service(0x14, fossil_int14);
    FarPtr entry = interrupts_service_entry(0x14);
    mem_pokew(entry.segment, uint16_t(entry.offset + 6), fossil_signature);
}
