// DOS on this PC: INT 21h and INT 2Fh, and the power-on of DOS and its
// run-time's records.
#pragma once
#include "machine/cpu.h"

struct DosSetup {
    bool share_loaded;
    bool stdout_is_line;  // a COM line is the process's standard output
};

// The exit handlers, the random generator, standard output and the text
// console to their power-on state; SHARE as the setup says.
void dos_power_on(const DosSetup& setup);
void dos_services_int21(CpuRegs& regs);
void multiplex_int2f(CpuRegs& regs);
void multiplex_power_on(bool share_loaded);
// The text console (machine/conio.h): the whole screen its window, light grey on black.
void conio_power_on();
