/*
 * Derives machine time from one of two sources held in machine_clock: counters that are moved
 * explicitly in virtual mode, or the host's steady clock scaled by the rate in real mode. Local
 * time is the start time plus the date shift plus the elapsed time, and the timer ticks are
 * computed from that. clock_power_on has to run first, since the other functions use the setup and
 * its host functions.
 */
#include "machine/devices/clock.h"

#include <cassert>

#include "machine/devices/calendar.h"

ClockState machine_clock;

namespace {

// The PIT's 1193182 Hz divided by 65536: 18.2065 ticks a second.
constexpr int64_t pit_hz = 1193182;
constexpr int64_t pit_divisor = 65536;
constexpr int64_t tick_us_numerator = pit_divisor * us_per_second;  // one tick = this / pit_hz µs

constexpr CalendarDate test_start_date = {2026, 1, 1};
constexpr int64_t test_start_of_day_us = 12 * 3600 * us_per_second;

int64_t test_start_us()
{
    if (machine_clock.setup.start_given)
        return machine_clock.setup.start_us;
    return calendar_day_number(test_start_date) * us_per_day + test_start_of_day_us;
}

}  // namespace

int64_t clock_ticks_of_day(int64_t of_day_us)
{
    // Multiplying first keeps the fraction. The product fits 64 bits for a time within one day
    // (about 1.03e17 at most), but would overflow for a time counted from 1970.
    return of_day_us * pit_hz / tick_us_numerator;
}

int64_t clock_day(int64_t local_us)
{
    return calendar_floor_div(local_us, us_per_day);
}

void clock_power_on(const ClockSetup& setup)
{
    ClockState& clock = machine_clock;
    clock = {};
    // Has to follow the clearing and precede test_start_us, which reads the setup from
    // machine_clock.
    clock.setup = setup;
    if (setup.virtual_time) {
        clock.start_us = test_start_us();
    } else {
        clock.host_start_us = setup.host_steady_us();
        clock.start_us = setup.start_given ? setup.start_us : setup.host_local_us();
    }
}

// Real mode counts on the host's steady clock from the local time at start,
// so a wall clock set back meanwhile cannot stretch a delay.
int64_t clock_elapsed_us()
{
    const ClockState& clock = machine_clock;
    if (clock.setup.virtual_time)
        return clock.elapsed_us + clock.bus_us;
    return (clock_host_us() - clock.host_start_us) * clock.setup.rate;
}

int64_t clock_host_us()
{
    return machine_clock.held ? machine_clock.held_host_us : machine_clock.setup.host_steady_us();
}

void clock_hold()
{
    // Reads the host directly, not through clock_host_us, so holding again while already held
    // takes a fresh instant.
    machine_clock.held_host_us = machine_clock.setup.host_steady_us();
    machine_clock.held = true;
}

void clock_release()
{
    machine_clock.held = false;
}

int64_t clock_look_us()
{
    return machine_clock.recent_us = clock_elapsed_us();
}

int64_t clock_recent_us()
{
    return machine_clock.setup.virtual_time ? clock_elapsed_us() : machine_clock.recent_us;
}

int64_t clock_now_us()
{
    // The date shift enters here and not in the elapsed time, so setting the date leaves running
    // delays alone.
    return machine_clock.start_us + machine_clock.date_shift_us + clock_elapsed_us();
}

void clock_advance_us(int64_t us)
{
    assert(machine_clock.setup.virtual_time && us >= 0);
    machine_clock.elapsed_us += us;
    // Called after the time has moved, so the hook already sees the new time.
    machine_clock.setup.advanced();
}

int64_t clock_waited_us()
{
    return machine_clock.elapsed_us;
}

void clock_bus_cycle()
{
    if (machine_clock.setup.virtual_time)
        machine_clock.bus_us += clock_bus_cycle_us;
}

int64_t clock_until_next_tick_us()
{
    int64_t now = clock_now_us();
    int64_t of_day = now - clock_day(now) * us_per_day;
    int64_t next_tick = clock_ticks_of_day(of_day) + 1;
    // Rounded up so that the tick has really happened at the returned time: from midnight the
    // first is due at 54925.4, hence 54926; at 54925 clock_ticks_of_day still gives 0.
    int64_t next = (next_tick * tick_us_numerator + pit_hz - 1) / pit_hz;
    // A day holds no whole number of ticks, and the count restarts at midnight, so the last wait
    // is cut there.
    if (next > us_per_day)
        next = us_per_day;
    return next - of_day;
}

int64_t clock_elapsed_at_host_us(int64_t host_us)
{
    return (host_us - machine_clock.host_start_us) * machine_clock.setup.rate;
}

int64_t clock_host_us_for(int64_t us)
{
    int rate = machine_clock.setup.rate;
    // Rounded up so that a wait does not end early: at rate 60, 100 µs need 2 real µs, as 1 would
    // cover just 60.
    return (us + rate - 1) / rate;
}

void clock_shift_date(int64_t days)
{
    machine_clock.date_shift_us += days * us_per_day;
}
