#include "machine/cpu/ports.h"

#include <cassert>
#include <cstring>

#include "machine/cpu/registers.h"
#include "machine/devices/clock.h"

PortBus port_bus;
const uint8_t ports_no_cell_value = 0xFF;

namespace {

std::vector<PortAccess> test_log;
bool tracing;  // trace is kept
std::vector<PortTrace> trace;

// Test mode: every port decodes to the logger's slot, and the devices'
// slots are found here. Untouched by the real machine.
constexpr uint8_t logger_slot = port_device_slots - 1;
bool logged;
uint8_t attached[0x10000];

uint8_t* decode_of_devices()
{
    return logged ? attached : port_bus.decode;
}

const PortDevice& device_of(uint16_t port)
{
    return port_bus.devices[decode_of_devices()[port]];
}

// The access takes a bus cycle of virtual time, a write is logged, and both
// are traced while a test asks for that.
uint8_t logger_read(void*, uint16_t port)
{
    clock_bus_cycle();
    uint8_t value = ports_device_read(device_of(port), port);
    if (tracing)
        trace.push_back({port, value, false, clock_elapsed_us()});
    return value;
}

void logger_write(void*, uint16_t port, uint8_t value)
{
    clock_bus_cycle();
    test_log.push_back({port, value, true});
    if (tracing)
        trace.push_back({port, value, true, clock_elapsed_us()});
    ports_device_write(device_of(port), port, value);
}

// Nothing drives the data bus on a port nobody decodes: it reads all ones.
uint8_t read_nothing(void*, uint16_t)
{
    return 0xFF;
}
void write_nothing(void*, uint16_t, uint8_t) { }

// Each slot's run span on the bus as it decodes now: a run over a device's
// ports finds their slots by offset only as far as the decode agrees.
void find_run_spans()
{
    for (size_t slot = 0; slot < port_bus.count; ++slot) {
        PortDevice& device = port_bus.devices[slot];
        uint16_t span = 0;
        while (device.count != 0 && slot + span < port_bus.count && device.first + span <= 0xFFFF &&
               port_bus.decode[device.first + span] == slot + span)
            ++span;
        device.run_span = span;
    }
}

}  // namespace

void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write, void* device, const PortCell& cell)
{
    PortBus& bus = port_bus;
    assert(count > 0 && bus.count < logger_slot && read && write);
    assert(cell.value == &ports_no_cell_value || count == 1);
    bus.devices[bus.count] = {cell, nullptr, read, write, device, count, first, 0};
    std::memset(&decode_of_devices()[first], int(bus.count), count);
    ++bus.count;
    find_run_spans();
}

void ports_power_on(bool logging)
{
    port_bus.devices[0] = {ports_no_cell, nullptr, read_nothing, write_nothing, nullptr, 0, 0, 0};
    port_bus.count = 1;
    port_bus.full_accesses = 0;
    ports_end_poll();
    logged = logging;
    std::memset(port_bus.decode, logged ? logger_slot : 0, sizeof port_bus.decode);
    if (logged) {
        port_bus.devices[logger_slot] = {ports_no_cell, nullptr, logger_read, logger_write, nullptr, 0, 0, 0};
        std::memset(attached, 0, sizeof attached);
    }
    test_log.clear();
    tracing = false;
    trace.clear();
}

void ports_test_direct()
{
    if (!logged)
        return;
    std::memcpy(port_bus.decode, attached, sizeof port_bus.decode);
    logged = false;
    find_run_spans();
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

namespace {

// The slot of a port that a device attached on its own.
PortDevice* own_slot(uint16_t port)
{
    PortDevice& device = port_bus.devices[decode_of_devices()[port]];
    return device.count == 1 && device.read != read_nothing ? &device : nullptr;
}

}  // namespace

PortCell* ports_cell(uint16_t port)
{
    PortDevice* device = own_slot(port);
    return device ? &device->cell : nullptr;
}

void ports_set_sink(uint16_t port, const PortSink* sink)
{
    if (PortDevice* device = own_slot(port))
        device->sink = sink;
}

bool ports_decoded(uint16_t port)
{
    return decode_of_devices()[port] != 0;
}
