// No cable behind a COM port: bytes sent are lost, nothing comes in, no
// carrier and no CTS.
#include "machine/board/com_ports.h"
#include "machine/devices/clock.h"

namespace {

bool idle(const ComPort&)
{
    return true;
}
void nothing(ComPort&) { }
int64_t next_due_us(const ComPort&)
{
    return clock_no_deadline;
}
void transmit(ComPort&, uint8_t) { }
bool low(const ComPort&)
{
    return false;
}
void modem_control(ComPort&, uint8_t) { }
void set_rate(ComPort&, uint32_t) { }

}  // namespace

HostLine* com_no_direct_line(ComPort&)
{
    return nullptr;
}

bool com_no_stream(const ComPort&, int)
{
    return false;
}

const ComBackend com_no_line_backend = {
    .idle = idle,
    .service = nothing,
    .next_due_us = next_due_us,
    .transmit = transmit,
    .direct_line = com_no_direct_line,
    .on_stream = com_no_stream,
    .carrier = low,
    .cts = low,
    .dtr_raised = nothing,
    .modem_control = modem_control,
    .set_rate = set_rate,
    .flush = nothing,
    .close = nothing,
    .release = nothing,
};
