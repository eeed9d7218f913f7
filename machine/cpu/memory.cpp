#include "machine/cpu/memory.h"

#include <cstring>

#include "machine/cpu.h"

uint8_t machine_memory[memory_size + memory_slack];

void memory_power_on()
{
    std::memset(machine_memory, 0, sizeof machine_memory);
}
