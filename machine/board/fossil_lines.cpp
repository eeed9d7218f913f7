// The FOSSIL driver's view of COM1-COM4: it takes what the lines received
// before any UART sees it, and sends past the UART straight onto the line.
#include "machine/board/com_ports.h"

namespace {

ComPort& port(int number)
{
    return com_ports.com[number];
}

bool present(int number)
{
    return number >= 0 && number < com_port_count;
}

bool carrier(int number)
{
    return com_carrier(port(number));
}

bool receive(int number, uint8_t& byte)
{
    std::deque<uint8_t>& pending = port(number).rx_pending;
    if (pending.empty())
        return false;
    byte = pending.front();
    pending.pop_front();
    return true;
}

void transmit(int number, uint8_t byte)
{
    com_transmit(port(number), byte);
}

void set_dtr(int number, bool raised)
{
    com_set_dtr(port(number), raised);
}

void set_rate(int number, uint32_t bits_per_second)
{
    com_set_rate(port(number), bits_per_second);
}

}  // namespace

const FossilLines com_fossil_lines = {present, carrier, receive, transmit, set_dtr, set_rate};
