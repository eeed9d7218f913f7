// The machine itself: start-up from the PC's settings, idling, and what the
// host row of the multitasker tables asks of it.
#pragma once

// Creates the machine from the KELV_* settings of the environment and
// registers its own exit handler, before the program registers any.
void machine_start();

// True when the PC is the Linux host itself (KELV_MULTITASKER=host, the
// default): the host row of the multitasker tables is detected through it.
bool machine_is_host();

// Gives the rest of the time slice back: blocks until a key from the
// terminal, a byte from a line or the next timer tick, whichever comes first
// (in virtual time: the clock moves on to the next tick).
void machine_idle();

// The setting that puts a line behind COM1-COM4 ("KELV_COM1"...) when the
// port has none, so that nothing can ever answer on it; nullptr when it has
// one (in test mode: a scripted modem).
const char* machine_com_missing_line(int port);

// One line on where the path's drive is on the host, naming the setting
// that maps it ("Drive C: is not mapped: set KELV_DRIVE_C ..."), for a
// message about a file the program did not find. Valid until the next call.
const char* machine_drive_note(const char* dos_path);

// True when keys can arrive from the local keyboard: a terminal is in use
// (or, in test mode, keys are scripted).
bool machine_has_keyboard();
