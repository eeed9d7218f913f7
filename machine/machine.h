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

// True when keys can arrive from the local keyboard: a terminal is in use
// (or, in test mode, keys are scripted).
bool machine_has_keyboard();
