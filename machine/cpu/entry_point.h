// What every entry point of the machine looks at inline. The devices are
// served on demand: when one of them asked for it (a state change that
// others must see), or when the next deadline of the time-driven work may
// have come, which the entry points find out by counting themselves down
// to the next look at the clock.
#pragma once
#include <cstdint>

#include "machine/cpu.h"
#include "machine/cpu/board_link.h"
#include "machine/cpu/low_memory.h"
#include "machine/cpu/ports.h"

// INT 10h's cursor calls: in full until the video BIOS's first call took the
// terminal over, then inline; in test mode inline, each call logged.
enum : uint8_t { video_path_full, video_path_inline, video_path_logged };

struct EntryPoint {
    int32_t countdown;          // entry points left before the one that looks at the clock
    bool service_requested;     // a device changed: serve at the next entry point
    bool test_mode;             // as machine.test_mode
    bool interrupts_enabled;    // IF
    bool interrupt_request;     // the interrupt controller's output to the CPU is up
    bool bytes_await_receiver;  // a line holds bytes until its UART's receive interrupt is on
    uint8_t video_path;         // how INT 10h's cursor calls are answered (below)
    uint8_t video_pages;        // display pages of the adapter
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

// In test mode the bus logs and times the access itself (ports_power_on).
inline uint8_t port_in(uint16_t port)
{
    machine_entry_point();
    return ports_read(port);
}

// The write takes effect before the entry point, so an interrupt it unmasks
// is served at once.
inline void port_out(uint16_t port, uint8_t value)
{
    ports_write(port, value);
    machine_entry_point();
}

// A run of port accesses by the bus's own way (ports.h), made together.
// Each is looked at first (port_run_read, port_run_write); port_run_done
// then makes them all as they would have been made one by one: none of
// their entry points is due and no device is called, so nothing could have
// told them apart. A run that cannot be made so is not made at all, and its
// accesses are made in full instead. Code whose every access rarely needs
// more keeps its registers this way, as its own way makes no call.
struct PortRun {
    int accesses;
    int polls_left;        // the bus's count as the run leaves it
    const PortSink* sink;  // the sink that a write of the run fills (one at most)
    uint8_t sink_byte;
};

// A run of at most `accesses` accesses: none of their entry points is due.
inline bool port_run_begin(PortRun& run, int accesses)
{
    run = {0, port_bus.polls_left, nullptr, 0};
    return machine_entry.countdown >= accesses;
}

inline bool port_run_read(PortRun& run, uint16_t port, uint8_t& value)
{
    if (!ports_peek_read(ports_device_of(port), run.polls_left, value))
        return false;
    ++run.accesses;
    return true;
}

inline bool port_run_write(PortRun& run, uint16_t port, uint8_t value)
{
    const PortSink* sink;
    if (!ports_peek_write(ports_device_of(port), value, run.polls_left, sink) || (sink && run.sink))
        return false;
    if (sink) {
        run.sink = sink;
        run.sink_byte = value;
    }
    ++run.accesses;
    return true;
}

inline void port_run_done(const PortRun& run)
{
    machine_entry.countdown -= run.accesses;
    port_bus.polls_left = run.polls_left;
    if (run.sink)
        ports_sink_append(*run.sink, run.sink_byte);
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

// A word of the BIOS data area (which never wraps), little-endian.
inline uint8_t* bios_data_at(uint16_t offset)
{
    return machine_memory + bios_data_segment * 16 + offset;
}

inline uint16_t bios_data_word(uint16_t offset)
{
    const uint8_t* p = bios_data_at(offset);
    return uint16_t(p[0] | p[1] << 8);
}

// The video BIOS's cursor positions, one per page.
inline uint16_t bios_video_cursor_of(uint8_t page)
{
    return bios_data_word(uint16_t(bda_cursor_positions + (page & 7) * 2));
}

// Every adapter has page 0; the others are checked against the adapter's count.
inline void bios_video_set_cursor(uint8_t page, uint16_t row_col)
{
    if (page != 0 && page >= machine_entry.video_pages)
        return;
    uint8_t* p = bios_data_at(uint16_t(bda_cursor_positions + page * 2));
    p[0] = uint8_t(row_col);
    p[1] = uint8_t(row_col >> 8);
}

constexpr uint8_t video_bios_vector = 0x10;
constexpr FarPtr video_bios_entry = {0xF000, 0x1100};  // the model's own entry in the ROM

// The vector still holds that entry: its four bytes, offset then segment,
// compared as one little-endian word.
inline bool video_bios_vector_is_own()
{
    constexpr uint32_t own = uint32_t(video_bios_entry.segment) << 16 | video_bios_entry.offset;
    const uint8_t* v = machine_memory + video_bios_vector * 4;
    return uint32_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24) == own;
}

// Test mode: the call is logged and takes a bus cycle of virtual time.
void machine_note_int_call(uint8_t vector, const CpuRegs& regs);

// The answer is an entry point: counted down, unless that makes it due, when
// it takes the full path, which serves.
inline bool video_cursor_counted()
{
    if (machine_entry.countdown <= 0)
        return false;
    --machine_entry.countdown;
    return true;
}

// AH=02h or 03h answered from the BIOS data area.
inline void video_cursor_answer(CpuRegs& regs)
{
    if (reg_high(regs.ax) == 0x02) {
        bios_video_set_cursor(reg_high(regs.bx), regs.dx);
    } else {
        regs.dx = bios_video_cursor_of(reg_high(regs.bx));
        regs.cx = bios_data_word(bda_cursor_shape);
    }
}

// A run of INT 10h cursor calls (AH=02h and 03h) answered together as the
// inline path answers each of them (video_cursor_call): true when each of
// the next `calls` would be answered so, the vector still the model's and
// none of their entry points due. The caller then reads and moves the
// cursor in the BIOS data area as the calls would (bios_video_cursor_of,
// bios_video_set_cursor) and counts them with video_cursor_run_done.
inline bool video_cursor_run_begin(int calls)
{
    return machine_entry.video_path == video_path_inline && video_bios_vector_is_own() &&
        machine_entry.countdown >= calls;
}

inline void video_cursor_run_done(int calls)
{
    machine_entry.countdown -= calls;
}

// The same guard for the full path and test mode, out of line: their
// inline path would carry a test the real machine has no use for. It works
// on a copy, as the full path of cpu_int does.
bool video_cursor_call_slow(CpuRegs& regs);

// A copy field by field, which lets the compiler keep a caller's register
// block in processor registers and build the copy only where it is passed on.
inline CpuRegs cpu_regs_copy(const CpuRegs& r)
{
    return CpuRegs{r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.bp, r.ds, r.es, r.flags};
}
// INT n in full: the entry point, then our handler or the model behind the vector.
void cpu_int_dispatch(uint8_t vector, CpuRegs& regs);

// INT 10h AH=02h and 03h, a few times for every character the door draws,
// answered at once while the vector is still the model's and no service is
// due; a program that hooked INT 10h is called as ever.
inline bool video_cursor_call(CpuRegs& regs)
{
    uint8_t function = reg_high(regs.ax);
    if (function != 0x02 && function != 0x03)
        return false;
    if (machine_entry.video_path != video_path_inline) [[unlikely]] {
        CpuRegs passed = cpu_regs_copy(regs);
        bool answered = video_cursor_call_slow(passed);
        regs = passed;
        return answered;
    }
    if (!video_bios_vector_is_own() || !video_cursor_counted()) [[unlikely]]
        return false;
    video_cursor_answer(regs);
    return true;
}

// The full path works on a copy of the registers, so that the caller's block
// never has its address taken and stays in processor registers on the
// inline path.
inline void cpu_int(uint8_t vector, CpuRegs& regs)
{
    if (vector == video_bios_vector && video_cursor_call(regs))
        return;
    CpuRegs passed = cpu_regs_copy(regs);
    cpu_int_dispatch(vector, passed);
    regs = passed;
}
