// What every entry point of the machine looks at inline. The devices are
// served on demand: when one of them asked for it (a state change that
// others must see), or when the next deadline of the time-driven work may
// have come, which the entry points find out by counting themselves down
// to the next look at the clock.
#pragma once
#include <cstdint>

struct EntryPoint {
    int32_t countdown;       // entry points left before the next look at the clock
    bool service_requested;  // a device changed: serve at the next entry point
    bool test_mode;          // as machine.test_mode
    bool interrupts_enabled; // IF
    bool wake_on_sti;        // STI finds a raised line or received bytes waiting for it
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
