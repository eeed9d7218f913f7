#include "machine/devices/clock.h"

#include <cassert>

#include "machine/bios/data_area.h"
#include "machine/devices/calendar.h"
#include "machine/host/host_clock.h"
#include "machine/board/machine_state.h"

namespace {

// The PIT's 1193182 Hz divided by 65536: 18.2065 ticks a second.
constexpr int64_t pit_hz = 1193182;
constexpr int64_t pit_divisor = 65536;
constexpr int64_t tick_us_numerator = pit_divisor * us_per_second;  // one tick = this / pit_hz µs

constexpr CalendarDate test_start_date = {2026, 1, 1};
constexpr int64_t test_start_of_day_us = 12 * 3600 * us_per_second;

int64_t ticks_at(int64_t of_day_us)
{
    return of_day_us * pit_hz / tick_us_numerator;
}

int64_t test_start_us()
{
    if (machine.config.clock_start_given)
        return machine.config.clock_start_us;
    return calendar_day_number(test_start_date) * us_per_day + test_start_of_day_us;
}

}  // namespace

int64_t clock_day(int64_t local_us)
{
    return calendar_floor_div(local_us, us_per_day);
}

void clock_power_on()
{
    ClockState& clock = machine.clock;
    clock = {};
    if (machine.test_mode) {
        clock.start_us = test_start_us();
    } else {
        clock.host_start_us = host_clock_steady_us();
        clock.start_us = machine.config.clock_start_given ? machine.config.clock_start_us : host_clock_local_us();
    }
    clock.bios_day = clock_day(clock_now_us());
    mem_pokeb(bios_data_segment, bda_timer_midnight, 0);
    clock_update_bios();
}

// Real mode counts on the host's steady clock from the local time at start,
// so a wall clock set back meanwhile cannot stretch a delay.
int64_t clock_elapsed_us()
{
    const ClockState& clock = machine.clock;
    if (machine.test_mode)
        return clock.elapsed_us + clock.bus_us;
    return (clock_host_us() - clock.host_start_us) * machine.config.clock_rate;
}

int64_t clock_host_us()
{
    return machine.clock.held ? machine.clock.held_host_us : host_clock_steady_us();
}

void clock_hold()
{
    machine.clock.held_host_us = host_clock_steady_us();
    machine.clock.held = true;
}

void clock_release()
{
    machine.clock.held = false;
}

int64_t clock_look_us()
{
    return machine.clock.recent_us = clock_elapsed_us();
}

int64_t clock_recent_us()
{
    return machine.test_mode ? clock_elapsed_us() : machine.clock.recent_us;
}

int64_t clock_now_us()
{
    return machine.clock.start_us + machine.clock.date_shift_us + clock_elapsed_us();
}

void clock_advance_us(int64_t us)
{
    assert(machine.test_mode && us >= 0);
    machine.clock.elapsed_us += us;
    clock_update_bios();
    machine_request_service();
}

void clock_bus_cycle()
{
    if (machine.test_mode)
        machine.clock.bus_us += clock_bus_cycle_us;
}

int64_t clock_until_next_tick_us()
{
    int64_t now = clock_now_us();
    int64_t of_day = now - clock_day(now) * us_per_day;
    int64_t next_tick = ticks_at(of_day) + 1;
    int64_t next = (next_tick * tick_us_numerator + pit_hz - 1) / pit_hz;
    if (next > us_per_day)
        next = us_per_day;
    return next - of_day;
}

int64_t clock_elapsed_at_host_us(int64_t host_us)
{
    return (host_us - machine.clock.host_start_us) * machine.config.clock_rate;
}

int64_t clock_host_us_for(int64_t us)
{
    int rate = machine.config.clock_rate;
    return (us + rate - 1) / rate;
}

void clock_update_bios()
{
    ClockState& clock = machine.clock;
    int64_t now = clock_now_us();
    int64_t day = clock_day(now);
    uint32_t ticks = uint32_t(ticks_at(now - day * us_per_day));
    mem_pokew(bios_data_segment, bda_timer_ticks, uint16_t(ticks));
    mem_pokew(bios_data_segment, bda_timer_ticks + 2, uint16_t(ticks >> 16));
    if (day > clock.bios_day)
        mem_pokeb(bios_data_segment, bda_timer_midnight, 1);
    clock.bios_day = day;
}

void clock_shift_date(int64_t days)
{
    machine.clock.date_shift_us += days * us_per_day;
    machine.clock.bios_day += days;
}
