// What the board wires into the layers below it at power-on: the work of an
// entry point that is due, the waits of an idle program, and the
// environment the PC runs under. The processor, the BIOS and DOS call the
// board only through these.
#pragma once
#include <cstdint>

enum class Multitasker : uint8_t { none, desqview, windows, os2_20, os2_21, host };

struct BoardLink {
    void (*entry_point_due)();  // looks at the clock and serves what is due
    void (*service)();          // serves the devices now
    void (*before_wait)();      // what was sent leaves, the screen is drawn
    void (*idle)();             // waits for the next event: a tick, a key, a byte on a line
    bool (*termination_due)();  // a termination signal waits for the program's next entry point
    Multitasker multitasker;
};

extern BoardLink machine_board;

// How a test-mode run ends early: through dos_exit, or waiting for keys the
// script no longer holds. Caught by machine_test_run.
struct MachineUnwind {
    int status;
};
// The status of a run that waited for a key the script no longer holds.
constexpr int machine_test_keys_exhausted = -2;
