#include "machine/cpu/ports.h"

#include <cassert>
#include <cstring>

#include "machine/cpu.h"
#include "machine/devices/clock.h"

PortBus port_bus;
const uint8_t ports_no_cell_value = 0xFF;

namespace {

std::vector<PortAccess> test_log;
bool tracing;  // trace is kept
std::vector<PortTrace> trace;

// Nothing drives the data bus on a port nobody decodes: it reads all ones.
uint8_t read_nothing(void*, uint16_t)
{
    return 0xFF;
}
void write_nothing(void*, uint16_t, uint8_t) { }

}  // namespace

void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write, void* device, const PortCell& cell)
{
    PortBus& bus = port_bus;
    assert(count > 0 && bus.count < port_device_slots && read && write);
    assert(cell.value == &ports_no_cell_value || count == 1);
    bus.devices[bus.count] = {cell, read, write, device, first, count};
    std::memset(&bus.decode[first], int(bus.count), count);
    ++bus.count;
}

void ports_power_on()
{
    port_bus.devices[0] = {ports_no_cell, read_nothing, write_nothing, nullptr, 0, 0};
    port_bus.count = 1;
    ports_end_poll();
    std::memset(port_bus.decode, 0, sizeof port_bus.decode);
    test_log.clear();
    tracing = false;
    trace.clear();
}

std::vector<PortAccess>& ports_test_log()
{
    return test_log;
}

void ports_test_start_trace()
{
    tracing = true;
    trace.clear();
}

const std::vector<PortTrace>& ports_test_trace()
{
    return trace;
}

void ports_polled_out()
{
    ports_end_poll();
    machine_board.idle();
}

PortCell* ports_cell(uint16_t port)
{
    PortDevice& device = port_bus.devices[port_bus.decode[port]];
    return device.count == 1 && device.read != read_nothing ? &device.cell : nullptr;
}

bool ports_decoded(uint16_t port)
{
    return port_bus.decode[port] != 0;
}

uint8_t machine_test_port_in(uint16_t port)
{
    clock_bus_cycle();
    machine_entry_point();
    uint8_t value = ports_read(port);
    if (tracing)
        trace.push_back({port, value, false, clock_elapsed_us()});
    return value;
}

void machine_test_port_out(uint16_t port, uint8_t value)
{
    clock_bus_cycle();
    test_log.push_back({port, value, true});
    if (tracing)
        trace.push_back({port, value, true, clock_elapsed_us()});
    ports_write(port, value);
    machine_entry_point();
}
