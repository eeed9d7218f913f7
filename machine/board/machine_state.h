// The one process-wide machine record, and the work every entry point does.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "machine/bios/keyboard.h"
#include "machine/devices/cga_registers.h"
#include "machine/devices/clock.h"
#include "machine/board/console.h"
#include "machine/cpu/entry_point.h"
#include "machine/cpu/interrupts.h"
#include "machine/cpu/ports.h"
#include "machine/dos/standard_output.h"
#include "machine/testing.h"

enum class VideoAdapter : uint8_t { vga, cga, mda };
enum class Multitasker : uint8_t { none, desqview, windows, os2_20, os2_21, host };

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

constexpr uint32_t memory_size = 0x100000;
// A far pointer from segment FFFFh may run past 1 MiB: room for it, never addressed.
constexpr uint32_t memory_slack = 0x10000;
constexpr size_t exit_handler_slots = 64;

struct ExitState {
    void (*handlers[exit_handler_slots])();
    size_t count;
    bool exiting;
    int status;
    int termination_holds;  // termination waits while above 0
};

struct RandState {
    uint32_t seed;
    std::deque<int> queued;  // test mode: returned first
};

struct TestLogs {
    std::vector<PortAccess> ports;
    std::vector<InterruptCall> interrupts;
    bool tracing;  // ports_trace is kept
    std::vector<PortTrace> ports_trace;
};

struct Machine {
    bool test_mode;
    bool in_entry_point;
    int64_t next_deadline_us;  // machine time of the next time-driven work
    MachineConfig config;
    CgaRegisters cga;
    InterruptState interrupts;
    KeyboardState keyboard;
    ClockState clock;
    ConsoleState console;
    OutputState output;
    ExitState exit;
    RandState rand;
    TestLogs logs;
};

extern Machine machine;

// How a test-mode run ends early: through dos_exit, or waiting for keys the
// script no longer holds. Caught by machine_test_run.
struct MachineUnwind {
    int status;
};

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
// A termination signal has come, nothing holds it off, and the program is to
// end at its next entry point; a long loop of the machine's own stops for it.
bool machine_termination_due();
// Before the program blocks: what was sent leaves, the screen is drawn.
void machine_before_wait();
