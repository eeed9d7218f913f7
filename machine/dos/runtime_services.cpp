#include <algorithm>

#include "machine/devices/calendar.h"
#include "machine/host/host_wait.h"
#include "machine/host/process_io.h"
#include "machine/host/shell.h"
#include "machine/bios/console_link.h"
#include "machine/devices/clock.h"
#include "machine/dos/runtime_services.h"
#include "machine/dos/standard_output.h"
#include "machine/runtime.h"

ExitState dos_exit_state;
RandState dos_rand_state;

namespace {

constexpr int64_t delay_step_us = 10000;  // keys and screen keep moving during a long delay

// A linear congruential generator; the high bits are the better ones.
constexpr uint32_t rand_multiplier = 1103515245;
constexpr uint32_t rand_increment = 12345;
constexpr uint32_t rand_power_on_seed = 1;

}  // namespace

void runtime_services_power_on()
{
    dos_exit_state = {};
    dos_rand_state = {rand_power_on_seed, {}};
}

long dos_time()
{
    return long(calendar_floor_div(clock_now_us(), us_per_second));
}

DosTm dos_localtime(long t)
{
    int64_t day = calendar_floor_div(t, 86400);
    int64_t seconds = t - day * 86400;
    CalendarDate date = calendar_date_of(day);
    DosTm tm;
    tm.sec = int(seconds % 60);
    tm.min = int(seconds / 60 % 60);
    tm.hour = int(seconds / 3600);
    tm.mday = date.day;
    tm.mon = date.month - 1;
    tm.year = date.year;
    tm.wday = calendar_weekday(day);
    tm.yday = int(day - calendar_day_number({date.year, 1, 1}));
    return tm;
}

DosTime dos_gettime()
{
    CpuRegs regs = {};
    regs.ax = 0x2C00;
    cpu_int(0x21, regs);
    return {reg_high(regs.cx), reg_low(regs.cx), reg_high(regs.dx), reg_low(regs.dx)};
}

DosDate dos_getdate()
{
    CpuRegs regs = {};
    regs.ax = 0x2A00;
    cpu_int(0x21, regs);
    return {regs.cx, reg_high(regs.dx), reg_low(regs.dx), reg_low(regs.ax)};
}

// 18.2 ticks a second.
long dos_clock()
{
    return long(clock_elapsed_us() * 182 / (10 * us_per_second));
}

void dos_delay(unsigned milliseconds)
{
    int64_t duration = int64_t(milliseconds) * 1000;
    machine_board.service();
    machine_board.before_wait();
    if (machine_entry.test_mode) {
        clock_advance_us(duration);
        machine_board.service();
        return;
    }
    int64_t deadline = clock_elapsed_us() + duration;
    for (int64_t left = duration; left > 0; left = deadline - clock_elapsed_us()) {
        host_wait(std::min(clock_host_us_for(left), delay_step_us));
        bios_console.pump_keys();
        machine_board.service();
    }
}

int dos_rand()
{
    RandState& rand = dos_rand_state;
    if (!rand.queued.empty()) {
        int value = rand.queued.front();
        rand.queued.pop_front();
        return value;
    }
    rand.seed = rand.seed * rand_multiplier + rand_increment;
    return int(rand.seed >> 16 & 0x7FFF);
}

void dos_srand(unsigned seed)
{
    dos_rand_state.seed = seed;
}

FarPtr dos_getvect(uint8_t vector)
{
    CpuRegs regs = {};
    regs.ax = reg_pair(0x35, vector);
    cpu_int(0x21, regs);
    return {regs.es, regs.bx};
}

void dos_setvect(uint8_t vector, FarPtr handler)
{
    CpuRegs regs = {};
    regs.ax = reg_pair(0x25, vector);
    regs.ds = handler.segment;
    regs.dx = handler.offset;
    cpu_int(0x21, regs);
}

int dos_atexit(void (*handler)())
{
    ExitState& exit = dos_exit_state;
    if (exit.count == exit_handler_slots)
        return -1;
    exit.handlers[exit.count++] = handler;
    return 0;
}

void dos_hold_termination()
{
    ++dos_exit_state.termination_holds;
}

void dos_release_termination()
{
    if (dos_exit_state.termination_holds > 0)
        --dos_exit_state.termination_holds;
    machine_request_service();  // a signal that waited for the release acts at the next entry point
}

// Each handler is taken off the list before it runs, so an exit from inside
// one goes on with the rest and none runs twice; the last status given wins.
void dos_exit(int status)
{
    ExitState& exit = dos_exit_state;
    exit.exiting = true;
    exit.status = status;
    while (exit.count > 0)
        exit.handlers[--exit.count]();
    if (machine_entry.test_mode) {
        exit.exiting = false;
        throw MachineUnwind{exit.status};
    }
    process_exit(exit.status);
}

// What the program printed meanwhile (the way back into it, say) shows above
// the shell's prompt.
int dos_run_shell()
{
    return shell_run(standard_output_release_kept);
}
