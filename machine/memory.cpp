/*
 * Points machine_memory at the first byte of the machine's memory array.
 */
#include "machine/machine_state.h"

uint8_t* const machine_memory = &machine.memory[0];
