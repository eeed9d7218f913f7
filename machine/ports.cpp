#include "machine/ports.h"

#include <cassert>

#include "machine/machine_state.h"

namespace {

const PortDevice* device_at(uint16_t port) {
    const PortBus& bus = machine.ports;
    for (size_t i = 0; i < bus.count; ++i) {
        const PortDevice& device = bus.devices[i];
        if (uint16_t(port - device.first) < device.count) return &device;
    }
    return nullptr;
}

}  // namespace

void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write) {
    PortBus& bus = machine.ports;
    assert(count > 0 && bus.count < port_device_slots);
    bus.devices[bus.count++] = {first, count, read, write};
}

void ports_power_on() {
    machine.ports.count = 0;
}

bool ports_decoded(uint16_t port) {
    return device_at(port) != nullptr;
}

// Nothing drives the data bus on a port nobody decodes: it reads all ones.
uint8_t port_in(uint16_t port) {
    clock_bus_cycle();
    machine_entry_point();
    const PortDevice* device = device_at(port);
    return device && device->read ? device->read(port) : 0xFF;
}

// The write takes effect before the entry point, so an interrupt it unmasks
// is served at once.
void port_out(uint16_t port, uint8_t value) {
    clock_bus_cycle();
    if (machine.test_mode) machine.logs.ports.push_back({port, value, true});
    const PortDevice* device = device_at(port);
    if (device && device->write) device->write(port, value);
    machine_entry_point();
}
