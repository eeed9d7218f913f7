#include "pc/serial.h"

#include "door/session.h"
#include "machine/cpu.h"

// The port record that the UART and FOSSIL drivers keep.
struct SerialPort {
    uint16_t rx_head = 0;
    uint16_t rx_tail = 0;
    uint16_t uart_base = 0;
    bool irq_on_slave = false;
    bool cts_flow = true;
    bool xoff_received = false;
    bool xon_xoff_flow = true;
    uint8_t rx_ring[1024] = {};
    bool port_open = false;
    FarPtr saved_vector = {};
    uint16_t pic_base = 0;
    uint8_t irq_mask = 0;
    uint16_t irq_vector = 0;
};

SerialPort serial_port;

namespace {

constexpr int16_t nothing_waiting = -1;

bool serial_local()
{
    return door_session.connect_baud == 0;
}

} // namespace

// No driver opens a port yet, so a remote session has no line: it reports no
// carrier (door input then ends the session), receives nothing and sends
// nothing, without touching an I/O port.

int16_t serial_carrier()
{
    return serial_local() ? 1 : 0;
}

int16_t serial_rx_ready()
{
    return 0;
}

int16_t serial_getc()
{
    return serial_local() ? 0 : nothing_waiting;
}

void serial_putc(uint8_t)
{
}

void serial_puts(const char* s)
{
    for (; *s; ++s)
        serial_putc(uint8_t(*s));
}
