// The one process-wide machine record, and the work every entry point does.
#pragma once
#include <cstdint>
#include <string>

#include "machine/bios/video.h"
#include "machine/cpu/board_link.h"

struct MachineConfig {
    VideoAdapter video;
    Multitasker multitasker;
    bool share_loaded;
    bool console_auto;           // take the terminal over when there is one
    std::string console_socket;  // where viewers attach to the console, empty: nowhere
    std::string console_group;   // a group whose members may attach too
    bool clock_start_given;
    int64_t clock_start_us;  // local time since 1970
    int clock_rate;          // machine seconds per real second
};

// The board's own record: its configuration and the entry points' timing.
// Every other part of the PC owns its record.
struct Machine {
    bool test_mode;
    bool in_entry_point;
    int64_t next_deadline_us;  // machine time of the next time-driven work
    MachineConfig config;
};

extern Machine machine;

// The KELV_* settings of the PC and its lines; false with a one-line
// message when one is wrong.
bool machine_configure(std::string& error);
// The same, ending the program with the message and status 1 when one is wrong.
void machine_configure_or_exit();
// The sysop's console on its socket, when the settings ask for one; a
// socket that cannot be made ends the program with a message and status 1.
void machine_open_console_or_exit();
// Everything to its power-on state under machine.config.
void machine_power_on();
// The work of an entry point, now: the BIOS tick count, keys in and the
// screen out, the serial ports, hardware interrupts, a pending signal; then
// the next deadline of the time-driven work.
void machine_service();
// Looks at the clock and serves when something is due.
void machine_entry_point_due();
// A termination signal has come, nothing holds it off, and the program is to
// end at its next entry point; a long loop of the machine's own stops for it.
bool machine_termination_due();
// Before the program blocks: what was sent leaves, the screen is drawn.
void machine_before_wait();
