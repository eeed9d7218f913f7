// A FOSSIL driver on INT 14h, for drivers that talk to it instead of the
// UART. It drives the lines behind COM1-COM4 as the board attaches them.
#pragma once
#include <cstdint>

#include "machine/cpu.h"

constexpr int fossil_port_count = 4;

// Ports are numbered from 0 for COM1.
struct FossilLines {
    bool (*present)(int port);
    bool (*carrier)(int port);
    bool (*receive)(int port, uint8_t& byte);  // the next byte the line holds, if any
    void (*transmit)(int port, uint8_t byte);
    void (*set_dtr)(int port, bool raised);
    void (*set_rate)(int port, uint32_t bits_per_second);
};

// On INT 14h, with its signature after the entry.
void fossil_install(const FossilLines& lines);
void fossil_int14(CpuRegs& regs);
