#include "machine/cpu/memory.h"

#include <cstring>

#include "machine/cpu/registers.h"

uint8_t machine_memory[memory_size + memory_slack];

// The process's memory starts out clear: only a power-on after the first
// (test mode) clears it, so that a start touches only the pages the program
// uses.
void memory_power_on()
{
    static bool powered_on_before = false;
    if (powered_on_before)
        std::memset(machine_memory, 0, sizeof machine_memory);
    powered_on_before = true;
}
