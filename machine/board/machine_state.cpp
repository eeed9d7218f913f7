#include "machine/board/machine_state.h"

#include <algorithm>
#include <climits>
#include <string>

#include "machine/bios/console_link.h"
#include "machine/bios/data_area.h"
#include "machine/bios/keyboard.h"
#include "machine/bios/system_services.h"
#include "machine/bios/video.h"
#include "machine/board/com_ports.h"
#include "machine/board/console.h"
#include "machine/board/interrupt_controllers.h"
#include "machine/cpu/interrupts.h"
#include "machine/cpu/memory.h"
#include "machine/devices/cga_registers.h"
#include "machine/devices/clock.h"
#include "machine/dos/runtime_services.h"
#include "machine/dos/services.h"
#include "machine/dos/standard_output.h"
#include "machine/host/host_clock.h"
#include "machine/host/host_wait.h"
#include "machine/host/process_io.h"
#include "machine/host/settings.h"
#include "machine/host/signals.h"
#include "machine/machine.h"
#include "machine/runtime.h"

Machine machine;

namespace {

// Deliveries per entry point, so that a line that stays asserted without an
// end of interrupt cannot keep the program from running.
constexpr int deliveries_per_entry = 64;
// Entry points between two looks at the host clock, which costs more than
// an entry point: a few microseconds of the program's work. In test mode an
// entry point takes a microsecond of virtual time, so the countdown runs to
// the deadline itself.
constexpr int32_t entry_points_between_clock_reads = 1024;

struct EntryPointScope {
    EntryPointScope() { machine.in_entry_point = true; }
    ~EntryPointScope() { machine.in_entry_point = false; }
};

// The time-driven work: the BIOS tick, the console's keys and screen, the
// lines' polls and timers.
int64_t next_deadline_us()
{
    int64_t next = clock_elapsed_us() + clock_until_next_tick_us();
    return std::min({next, console_next_due_us(), com_ports_next_due_us()});
}

void count_down_to_next_look()
{
    EntryPoint& entry = machine_entry;
    if (entry.service_requested) {
        entry.countdown = 0;
    } else if (machine.test_mode) {
        int64_t left = machine.next_deadline_us - clock_elapsed_us();
        entry.countdown = int32_t(std::clamp<int64_t>(left, 1, INT32_MAX) - 1);
    } else {
        entry.countdown = entry_points_between_clock_reads - 1;
    }
}

// Virtual time moved on: the BIOS tick count follows, and what became due
// is served at the next entry point.
void clock_advanced()
{
    bios_timer_update();
    machine_request_service();
}

ClockSetup clock_setup()
{
    const MachineConfig& config = machine.config;
    return {machine.test_mode,    config.clock_start_given, config.clock_start_us, config.clock_rate,
            host_clock_steady_us, host_clock_local_us,      clock_advanced};
}

// The display adapter's registers, where it has them.
void attach_cga()
{
    cga_power_on();
    if (machine.config.video == VideoAdapter::mda)
        return;
    ports_attach(cga_mode_control_port, 1, cga_read, cga_write);
    ports_attach(cga_status_port, 1, cga_read, cga_write);
}

// The board's work and the sysop's console, as the layers below reach them.
void wire_board()
{
    machine_board = {machine_entry_point_due, machine_service,           machine_before_wait, machine_idle,
                     machine_termination_due, machine.config.multitasker};
    bios_console = {console_take_terminal, console_terminal_active, console_screen_in_use, console_pump_keys,
                    console_bell};
}

void install_services()
{
    interrupts_set_service(0x10, bios_video_int10);
    interrupts_set_service(0x15, system_services_int15);
    interrupts_set_service(0x16, bios_keyboard_int16);
    interrupts_set_service(0x21, dos_services_int21);
    interrupts_set_service(0x2F, multiplex_int2f);
}

// Registered before the program's handlers, so it runs after all of them.
void machine_finish()
{
    // 1. What is still on its way to the lines leaves.
    com_ports_close_all();
    // 2. The terminal goes back to the shell.
    console_release();
    // 3. Streams flushed and closed, as DOS does at exit.
    dos_fcloseall();
    // 4. What the program wrote while the terminal was in use.
    standard_output_release_kept();
}

}  // namespace

void machine_configure_or_exit()
{
    std::string error;
    if (machine_configure(error))
        return;
    process_report(error);
    process_exit(1);
}

void machine_open_console_or_exit()
{
    std::string error;
    if (console_open_socket(error))
        return;
    process_report(error);
    process_exit(1);
}

void machine_power_on()
{
    // 1. The board's wiring; memory cleared, every vector at the default IRET.
    wire_board();
    memory_power_on();
    interrupts_power_on();
    // 2. The devices on the bus, then the BIOS data area that lists them.
    ports_power_on(machine.test_mode);
    attach_cga();
    interrupt_controllers_power_on();
    com_ports_power_on();
    bios_data_power_on(machine.config.video);
    // 3. The BIOS and DOS models behind their vectors.
    install_services();
    // 4. Clock, keyboard and screen.
    clock_power_on(clock_setup());
    bios_timer_power_on();
    bios_keyboard_power_on();
    bios_video_power_on(machine.config.video);
    // 5. DOS and its run-time's records, the console.
    dos_power_on({machine.config.share_loaded, com_ports_stdio_in_use()});
    console_state = {};
    machine.in_entry_point = false;
    machine_entry.test_mode = machine.test_mode;
    bios_video.cursor_way = machine.test_mode ? video_cursor_full : video_cursor_by_model;
    machine_entry.interrupt_request = false;
    machine_entry.waits_for_if = false;
    machine_request_service();
}

void machine_start()
{
    // 1. The PC's settings.
    machine.test_mode = false;
    settings_from_environment();
    machine_configure_or_exit();
    // 2. Power on.
    machine_power_on();
    machine_open_console_or_exit();
    // 3. Signals, and the machine's own exit handler before any of the program's.
    signals_install();
    dos_atexit(machine_finish);
}

void machine_service()
{
    if (machine.in_entry_point)
        return;
    machine_entry.service_requested = false;
    {
        EntryPointScope scope;
        machine_entry.countdown = INT32_MAX;  // the handlers' own entry points wait for the end of this one
        clock_hold();
        clock_look_us();
        bios_timer_update();
        console_follow();
        com_ports_service();
        clock_release();
        // A handler changes what the devices assert: their lines are
        // brought up to date before the controller is asked again.
        int deliveries = 0;
        for (; deliveries < deliveries_per_entry && interrupts_deliver_one(); ++deliveries)
            com_ports_service();
        if (deliveries == deliveries_per_entry)
            machine_request_service();
        machine.next_deadline_us = next_deadline_us();
    }
    count_down_to_next_look();
    if (machine_termination_due())
        dos_exit(0);
}

bool machine_termination_due()
{
    return !machine.test_mode && !dos_exit_state.exiting && dos_exit_state.termination_holds == 0 &&
        signals_exit_requested();
}

void machine_entry_point_due()
{
    if (machine.in_entry_point)
        return;
    if (machine_entry.service_requested || clock_look_us() >= machine.next_deadline_us || machine_termination_due()) {
        machine_service();
        return;
    }
    count_down_to_next_look();
}

void machine_before_wait()
{
    com_ports_flush();
    console_render();
}

// On to the next BIOS tick, or sooner to a receive FIFO's time-out, whose
// interrupt hands the driver a key the caller typed. Nothing else of the
// ports' time-driven work ends the wait: the lines are watched descriptors.
int64_t idle_until_us()
{
    int64_t fifo = com_ports_next_fifo_timeout_us() - clock_elapsed_us();
    return std::clamp<int64_t>(fifo, 0, clock_until_next_tick_us());
}

void machine_idle()
{
    machine_before_wait();
    if (machine.test_mode) {
        // What came in meanwhile is in the FIFOs first, as the host's wait
        // would return at once for a line with bytes.
        if (machine_entry.service_requested)
            machine_service();
        clock_advance_us(idle_until_us());
        machine_service();
        return;
    }
    host_wait(std::min(clock_host_us_for(idle_until_us()), console_wait_limit_us()));
    console_pump_keys();
    machine_service();
}

bool machine_is_host()
{
    return machine.config.multitasker == Multitasker::host;
}

// Asking for the keyboard takes the terminal over, as a first key wait would.
bool machine_has_keyboard()
{
    console_take_terminal();
    return machine.test_mode || console_terminal_active();
}
