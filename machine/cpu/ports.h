// The I/O bus: devices attach to port ranges; ports nobody decodes read FFh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A device's handlers get the device record it attached with and the full
// port number.
using PortRead = uint8_t (*)(void* device, uint16_t port);
using PortWrite = void (*)(void* device, uint16_t port, uint8_t value);

struct PortDevice {
    uint16_t first;
    uint16_t count;
    PortRead read;
    PortWrite write;
    void* device;
};

constexpr size_t port_device_slots = 64;

// Slot 0 is the empty bus; decode gives the slot of every port, so an access
// finds its device at once.
struct PortBus {
    PortDevice devices[port_device_slots];
    size_t count;
    uint8_t decode[0x10000];
};

extern PortBus port_bus;

// Test mode: every port write, in order.
struct PortAccess {
    uint16_t port;
    uint8_t value;
    bool write;
};
std::vector<PortAccess>& ports_test_log();

// Test mode: every port access from the start on, reads with the value they
// gave, each with its virtual time: a trace to compare two runs of the same
// program by.
struct PortTrace {
    uint16_t port;
    uint8_t value;
    bool write;
    int64_t at_us;
};
void ports_test_start_trace();
const std::vector<PortTrace>& ports_test_trace();

// The device decodes [first, first + count).
void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write, void* device = nullptr);
// Nothing attached; the devices present on this PC attach after this.
void ports_power_on();
bool ports_decoded(uint16_t port);

inline uint8_t ports_read(uint16_t port)
{
    const PortDevice& device = port_bus.devices[port_bus.decode[port]];
    return device.read(device.device, port);
}

inline void ports_write(uint16_t port, uint8_t value)
{
    const PortDevice& device = port_bus.devices[port_bus.decode[port]];
    device.write(device.device, port, value);
}
