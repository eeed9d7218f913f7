// The I/O bus: devices attach to port ranges; ports nobody decodes read FFh.
#pragma once
#include <cstddef>
#include <cstdint>

using PortRead = uint8_t (*)(uint16_t port);
using PortWrite = void (*)(uint16_t port, uint8_t value);

struct PortDevice {
    uint16_t first;
    uint16_t count;
    PortRead read;
    PortWrite write;
};

constexpr size_t port_device_slots = 16;

struct PortBus {
    PortDevice devices[port_device_slots];
    size_t count;
};

// The device decodes [first, first + count); it is given the full port number.
void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write);
// Nothing attached; the devices present on this PC attach after this.
void ports_power_on();
bool ports_decoded(uint16_t port);
