// The 1 MiB of the real-mode address space (machine_memory, machine/cpu.h).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t memory_size = 0x100000;
// A far pointer from segment FFFFh may run past 1 MiB: room for it, never addressed.
constexpr uint32_t memory_slack = 0x10000;

// All of it cleared.
void memory_power_on();
