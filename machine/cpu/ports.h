// The I/O bus: devices attach to port ranges; ports nobody decodes read FFh.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/cpu/board_link.h"

// A device's handlers get the device record it attached with and the full
// port number.
using PortRead = uint8_t (*)(void* device, uint16_t port);
using PortWrite = void (*)(void* device, uint16_t port, uint8_t value);

// A register that its device keeps in a byte of its own record. While an
// access of it changes nothing, the bus answers it from that byte without
// calling the device (the quick way): a read while none of `read_full` is
// set in it, a write of the value it holds (when `held` names it). Every
// other access takes the handlers (the full way); a port without a cell
// reads a byte with every bit one that takes the full way.
struct PortCell {
    const uint8_t* value;
    uint8_t read_full;
    bool status;          // a read is a status poll (below); any other access of the device ends one
    const uint8_t* held;  // nullptr: every write takes the handler
};

// A port without a cell.
extern const uint8_t ports_no_cell_value;
constexpr PortCell ports_no_cell = {&ports_no_cell_value, 0xFF, false, nullptr};

// A register that passes the bytes written to it on, as a UART's transmit
// holding register does: while its device keeps a sink open on it, a byte
// that needs nothing else of the device is appended to the device's buffer
// without calling the device. The device closes the sink whenever a write
// would do more (its registers set otherwise), and the buffer refuses bytes
// by its limit (full, or the far side gone) and by the bytes it marks.
struct PortSink {
    uint8_t* buf;
    size_t* len;
    const size_t* limit;  // takes bytes while *len is below it
    bool handled[256];    // the bytes that the device's handler takes all the same
};

inline bool ports_sink_takes(const PortSink& sink, uint8_t value)
{
    return *sink.len < *sink.limit && !sink.handled[value];
}

// A slot of its own size, found by a shift.
struct alignas(64) PortDevice {
    PortCell cell;
    const PortSink* sink;  // nullptr: every write takes the handlers
    PortRead read;
    PortWrite write;
    void* device;
    uint16_t count;     // ports it decodes
    uint16_t first;     // the first of them
    uint16_t run_span;  // ports from `first` on that decode to this slot and the ones after it, a slot each
};

constexpr size_t port_device_slots = 64;

// Slot 0 is the empty bus; decode gives the slot of every port, so an access
// finds its device at once.
struct PortBus {
    PortDevice devices[port_device_slots];
    uint8_t decode[0x10000];
    size_t count;
    int polls_left;          // status reads before the machine waits with the program (below)
    uint64_t full_accesses;  // made one by one since power-on (port_in, port_out): what the quick ways left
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
void ports_attach(uint16_t first, uint16_t count, PortRead read, PortWrite write, void* device = nullptr,
                  const PortCell& cell = ports_no_cell);
// The cell of a port that a device attached on its own, to change what it
// keeps there (a cell usable only once the device is set up); nullptr for a
// port shared with others.
PortCell* ports_cell(uint16_t port);
// Opens the sink on a port that a device attached on its own, or closes it
// (nullptr); a port shared with others keeps none.
void ports_set_sink(uint16_t port, const PortSink* sink);
// Nothing attached; the devices present on this PC attach after this. In
// test mode every access goes through the bus's logger (below), which passes
// it on to the device as attached.
void ports_power_on(bool logged);
// Test mode: the devices as attached, without the logger, from now on.
void ports_test_direct();
bool ports_decoded(uint16_t port);

// Status reads with nothing else of their device touched in between: a
// program that makes them over and over waits on its device, and after
// ports_polls_before_idle of them the machine waits with it (the board's
// idle wait) instead of spinning. Counted by the bus for its cells, and by
// the devices whose handlers answer a status or take the program's work.
constexpr int ports_polls_before_idle = 64;

inline void ports_end_poll()
{
    port_bus.polls_left = ports_polls_before_idle - 1;
}

// The last of them: the machine waits.
void ports_polled_out();

inline void ports_note_poll()
{
    if (--port_bus.polls_left < 0)
        ports_polled_out();
}

// The cell's answer to a read: false when the read takes the device's
// handler.
inline bool ports_cell_answers(const PortCell& cell, uint8_t& value)
{
    value = *cell.value;
    return !(value & cell.read_full);
}

// The poll count that a read the cell answers leaves: a status read counts
// down, any other ends the poll. False when it is the last status read
// before the machine waits, which the count is then left at.
inline bool ports_count_read(const PortCell& cell, int& polls_left)
{
    if (!cell.status)
        polls_left = ports_polls_before_idle - 1;
    else if (polls_left > 0)
        --polls_left;
    else
        return false;
    return true;
}

// An access by the quick way, looked at before it is made: a read from a
// cell, a write that a sink takes or of the value a cell holds. It gives
// the poll count the access leaves (`polls_left`, in and out) and, for a
// write, the sink that takes the byte (nullptr: the cell held it already).
// False when the access needs more: the device's handler, or a status read
// that is the last before the machine waits.
inline bool ports_peek_read(const PortDevice& device, int& polls_left, uint8_t& value)
{
    return ports_cell_answers(device.cell, value) && ports_count_read(device.cell, polls_left);
}

inline bool ports_peek_write(const PortDevice& device, uint8_t value, int& polls_left, const PortSink*& sink)
{
    const PortCell& cell = device.cell;
    if (device.sink && ports_sink_takes(*device.sink, value))
        sink = device.sink;
    else if (cell.held && value == *cell.held)
        sink = nullptr;
    else
        return false;
    polls_left = ports_polls_before_idle - 1;
    return true;
}

inline void ports_sink_append(const PortSink& sink, uint8_t value)
{
    sink.buf[(*sink.len)++] = value;
}

// An access of the device a port decodes to: by the quick way, or the
// device's handler, or (a status read from a cell) the last poll.
inline uint8_t ports_device_read(const PortDevice& device, uint16_t port)
{
    uint8_t value;
    if (!ports_cell_answers(device.cell, value))
        return device.read(device.device, port);
    if (!ports_count_read(device.cell, port_bus.polls_left))
        ports_polled_out();
    return value;
}

inline void ports_device_write(const PortDevice& device, uint16_t port, uint8_t value)
{
    const PortSink* sink;
    if (!ports_peek_write(device, value, port_bus.polls_left, sink))
        device.write(device.device, port, value);
    else if (sink)
        ports_sink_append(*sink, value);
}

inline const PortDevice& ports_device_of(uint16_t port)
{
    return port_bus.devices[port_bus.decode[port]];
}

inline uint8_t ports_read(uint16_t port)
{
    return ports_device_read(ports_device_of(port), port);
}

inline void ports_write(uint16_t port, uint8_t value)
{
    ports_device_write(ports_device_of(port), port, value);
}
