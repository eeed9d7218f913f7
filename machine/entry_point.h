// What every entry point of the machine looks at inline. The devices are
// served on demand: when one of them asked for it (a state change that
// others must see), or when the next deadline of the time-driven work may
// have come, which the entry points find out by counting themselves down
// to the next look at the clock.
#pragma once
#include <cstdint>

#include "machine/ports.h"

struct EntryPoint {
    int32_t countdown;       // entry points left before the next look at the clock
    bool service_requested;  // a device changed: serve at the next entry point
    bool test_mode;          // as machine.test_mode
    bool interrupts_enabled; // IF
    bool interrupt_request;  // the interrupt controller's output to the CPU is up
    bool bytes_await_receiver;  // a line holds bytes until its UART's receive interrupt is on
};

extern EntryPoint machine_entry;

// Out of line: looks at the clock and serves when something is due.
void machine_entry_point_due();

// Keys in, screen out, lines served, hardware interrupts, a pending signal:
// at once when asked for or due, otherwise a countdown.
inline void machine_entry_point()
{
    if (--machine_entry.countdown <= 0)
        machine_entry_point_due();
}

// A device's state changed in a way that the rest of the machine must see:
// served at the next entry point.
inline void machine_request_service()
{
    machine_entry.service_requested = true;
    machine_entry.countdown = 0;
}

// Test mode: the access takes a bus cycle of virtual time, a write is logged.
void machine_note_port_access(uint16_t port, uint8_t value, bool write);

inline uint8_t port_in(uint16_t port)
{
    if (machine_entry.test_mode)
        machine_note_port_access(port, 0, false);
    machine_entry_point();
    return ports_read(port);
}

// The write takes effect before the entry point, so an interrupt it unmasks
// is served at once.
inline void port_out(uint16_t port, uint8_t value)
{
    if (machine_entry.test_mode)
        machine_note_port_access(port, value, true);
    ports_write(port, value);
    machine_entry_point();
}

inline void cpu_disable()
{
    machine_entry.interrupts_enabled = false;
}

// What waited for IF is served at once.
inline void cpu_enable()
{
    if (!machine_entry.interrupts_enabled && (machine_entry.interrupt_request || machine_entry.bytes_await_receiver))
        machine_request_service();
    machine_entry.interrupts_enabled = true;
}

inline bool cpu_interrupts_enabled()
{
    return machine_entry.interrupts_enabled;
}
