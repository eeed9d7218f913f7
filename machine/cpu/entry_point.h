// What every entry point of the machine looks at inline. The devices are
// served on demand: when one of them asked for it (a state change that
// others must see), or when the next deadline of the time-driven work may
// have come, which the entry points find out by counting themselves down
// to the next look at the clock.
#pragma once
#include <cstdint>

#include "machine/cpu/board_link.h"
#include "machine/cpu/low_memory.h"
#include "machine/cpu/ports.h"
#include "machine/cpu/registers.h"

struct EntryPoint {
    int32_t countdown;        // entry points left before the one that looks at the clock
    bool service_requested;   // a device changed: serve at the next entry point
    bool test_mode;           // as machine.test_mode
    bool interrupts_enabled;  // IF
    bool interrupt_request;   // the interrupt controller's output to the CPU is up
    bool waits_for_if;        // a device waits for IF before it goes on (the board says which)
};

extern EntryPoint machine_entry;

// Keys in, screen out, lines served, hardware interrupts, a pending signal:
// at once when asked for or due (the board looks at the clock then),
// otherwise a countdown. It runs below zero at the entry point that looks:
// a test of the sign the decrement itself sets.
inline void machine_entry_point()
{
    if (--machine_entry.countdown < 0)
        machine_board.entry_point_due();
}

// A device's state changed in a way that the rest of the machine must see:
// served at the next entry point.
inline void machine_request_service()
{
    machine_entry.service_requested = true;
    machine_entry.countdown = 0;
}

// An access by the full way, one by one. The bus counts these, so that a
// test sees what the quick ways left to the full way: the quick ways carry
// no count of their own. In test mode the bus logs and times the access
// itself (ports_power_on).
inline uint8_t port_in(uint16_t port)
{
    ++port_bus.full_accesses;
    machine_entry_point();
    return ports_read(port);
}

// The write takes effect before the entry point, so an interrupt it unmasks
// is served at once.
inline void port_out(uint16_t port, uint8_t value)
{
    ++port_bus.full_accesses;
    ports_write(port, value);
    machine_entry_point();
}

// A run of port accesses by the quick way (ports.h), made together. Each is
// looked at first (port_run_read, port_run_write); port_run_done then makes
// them all as they would have been made one by one: none of their entry
// points is due and no device is called, so nothing could have told them
// apart. A run that cannot be made so is not made at all, and its accesses
// are made by the full way instead. Code whose every access rarely needs
// more keeps its registers this way, as its quick way makes no call.
struct PortRun {
    int accesses;
    int limit;             // accesses past it are refused
    int polls_left;        // the bus's count as the run leaves it
    const PortSink* sink;  // the sink that a write of the run fills (one at most)
    uint8_t sink_byte;
    const PortDevice* slots;  // the slots of the ports [first, first + span), in order
    uint16_t first;
    uint16_t span;
};

// A run of at most `limit` accesses, none of whose entry points may be due;
// an access past the limit is refused, so that code that counted too few
// takes the full way, only slower.
inline bool port_run_begin(PortRun& run, int limit)
{
    run = {0, limit, port_bus.polls_left, nullptr, 0, nullptr, 0, 0};
    return machine_entry.countdown >= limit;
}

// The same, over a device's `count` ports from `first` on, each of which
// decodes to a slot of its own, one after the other: the run finds them
// once, here, rather than through the decode at each access. Where they are
// not so attached the run is not made, and the full way makes each access.
inline bool port_run_begin_on(PortRun& run, int limit, uint16_t first, uint16_t count)
{
    const PortDevice& slot = ports_device_of(first);
    run = {0, limit, port_bus.polls_left, nullptr, 0, &slot, first, count};
    return slot.run_span >= count && machine_entry.countdown >= limit;
}

inline const PortDevice& port_run_device(const PortRun& run, uint16_t port)
{
    uint16_t offset = uint16_t(port - run.first);
    return offset < run.span ? run.slots[offset] : ports_device_of(port);
}

inline bool port_run_read(PortRun& run, uint16_t port, uint8_t& value)
{
    if (run.accesses == run.limit || !ports_peek_read(port_run_device(run, port), run.polls_left, value))
        return false;
    ++run.accesses;
    return true;
}

inline bool port_run_write(PortRun& run, uint16_t port, uint8_t value)
{
    const PortSink* sink;
    if (run.accesses == run.limit || !ports_peek_write(port_run_device(run, port), value, run.polls_left, sink) ||
        (sink && run.sink))
        return false;
    if (sink) {
        run.sink = sink;
        run.sink_byte = value;
    }
    ++run.accesses;
    return true;
}

// The run's counts, then its byte into the sink: the byte's store may
// alias anything, so what follows a run looks at the machine before it
// (port_run_fill).
inline void port_run_count(const PortRun& run)
{
    machine_entry.countdown -= run.accesses;
    port_bus.polls_left = run.polls_left;
}

inline void port_run_fill(const PortRun& run)
{
    if (run.sink)
        ports_sink_append(*run.sink, run.sink_byte);
}

inline void port_run_done(const PortRun& run)
{
    port_run_count(run);
    port_run_fill(run);
}

inline void cpu_disable()
{
    machine_entry.interrupts_enabled = false;
}

// What waited for IF is served at once.
inline void cpu_enable()
{
    if (!machine_entry.interrupts_enabled && (machine_entry.interrupt_request || machine_entry.waits_for_if))
        machine_request_service();
    machine_entry.interrupts_enabled = true;
}

inline bool cpu_interrupts_enabled()
{
    return machine_entry.interrupts_enabled;
}

// Test mode: the call is logged and takes a bus cycle of virtual time.
void machine_note_int_call(uint8_t vector, const CpuRegs& regs);

// A copy field by field, which lets the compiler keep a caller's register
// block in processor registers and build the copy only where it is passed on.
inline CpuRegs cpu_regs_copy(const CpuRegs& r)
{
    return CpuRegs{r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.bp, r.ds, r.es, r.flags};
}
// INT n in full: the entry point, then our handler or the model behind the vector.
void cpu_int_dispatch(uint8_t vector, CpuRegs& regs);
