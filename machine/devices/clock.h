// The machine's one clock: local time as DOS keeps it, no zones. Real mode
// follows the host (optionally from a set start and faster); test mode is
// virtual and moves only when the program waits.
#pragma once
#include <cstdint>
#include <climits>

constexpr int64_t us_per_second = 1000000;
constexpr int64_t us_per_day = 86400 * us_per_second;
constexpr int64_t clock_no_deadline = INT64_MAX;

// What the board gives the clock at power-on: virtual or host time, where
// it starts, how fast it runs, and the host's two clocks.
struct ClockSetup {
    bool virtual_time;            // test mode: time moves only when the program waits
    bool start_given;             // start_us holds the local time at power-on
    int64_t start_us;             // local time since 1970
    int rate;                     // machine seconds per real second
    int64_t (*host_steady_us)();  // never jumps
    int64_t (*host_local_us)();   // the wall clock as local time
    void (*advanced)();           // virtual time moved on: what became due is to be served
};

struct ClockState {
    ClockSetup setup;
    int64_t start_us;       // local time at power-on, since 1970-01-01 00:00
    int64_t elapsed_us;     // test mode: virtual time since power-on that the program waited
    int64_t bus_us;         // test mode: virtual time its port accesses and interrupt calls took
    int64_t host_start_us;  // real mode: host steady clock at power-on
    int64_t date_shift_us;  // moved by DOS set date
    bool held;              // real mode: the host clock was read for this entry point
    int64_t held_host_us;
    int64_t recent_us;  // real mode: elapsed at the last look at the clock
};

extern ClockState machine_clock;

void clock_power_on(const ClockSetup& setup);
int64_t clock_day(int64_t local_us);  // day number since 1970-01-01
// The timer's ticks (18.2 a second) since midnight at a time of the day.
int64_t clock_ticks_of_day(int64_t of_day_us);
int64_t clock_now_us();      // local time since 1970-01-01 00:00
int64_t clock_elapsed_us();  // since power-on
// The host's steady clock, read once while held: the devices served at one
// entry point all see the same instant, and the retrace loop stays cheap.
int64_t clock_host_us();
void clock_hold();
void clock_release();
// The elapsed time now (recorded for clock_recent_us).
int64_t clock_look_us();
// The elapsed time as of the last look: at most a countdown of entry points
// old. Exact in test mode, where reading the clock costs nothing.
int64_t clock_recent_us();
// Virtual time only; the board's advanced hook then sees to what became due.
void clock_advance_us(int64_t us);
// The virtual time the program waited, without its bus cycles.
int64_t clock_waited_us();
// Test mode: an I/O port access or a software interrupt takes about an ISA
// bus cycle, so a program polling a device sees the clock move. Real mode:
// nothing.
constexpr int64_t clock_bus_cycle_us = 1;
void clock_bus_cycle();
int64_t clock_until_next_tick_us();
// Real time that passes while the machine's clock moves by us.
int64_t clock_host_us_for(int64_t us);
// The elapsed machine time at an instant of the host's steady clock.
int64_t clock_elapsed_at_host_us(int64_t host_us);
void clock_shift_date(int64_t days);
