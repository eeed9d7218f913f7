// The processor as the programs see it: registers, our hardware interrupt
// handlers' entry points and the 1 MiB real-mode address space.
#pragma once
#include <cstddef>
#include <cstdint>

struct FarPtr {
    uint16_t segment;
    uint16_t offset;
};

inline uint32_t far_linear(FarPtr p)
{
    return ((uint32_t(p.segment) << 4) + p.offset) & 0xFFFFF;
}
inline bool operator==(FarPtr a, FarPtr b)
{
    return a.segment == b.segment && a.offset == b.offset;
}

// Register block of a software interrupt, as a DOS compiler's int86x passes it.
struct CpuRegs {
    uint16_t ax, bx, cx, dx, si, di, bp, ds, es;
    uint16_t flags;
};

constexpr uint16_t cpu_flag_carry = 0x0001;  // CF: a DOS call failed, AX holds the error
constexpr uint16_t cpu_flag_zero = 0x0040;   // ZF: INT 16h/01h sets it when no key waits

inline uint8_t reg_low(uint16_t r)
{
    return uint8_t(r & 0xFF);
}
inline uint8_t reg_high(uint16_t r)
{
    return uint8_t(r >> 8);
}
inline void reg_set_low(uint16_t& r, uint8_t v)
{
    r = uint16_t((r & 0xFF00) | v);
}
inline void reg_set_high(uint16_t& r, uint8_t v)
{
    r = uint16_t((r & 0x00FF) | (v << 8));
}
inline uint16_t reg_pair(uint8_t high, uint8_t low)
{
    return uint16_t((high << 8) | low);
}

// HLT with interrupts enabled, followed in the code stream by the given bytes
// (OS/2 2.1 recognises HLT 35h CAh as its idle signature and skips it).
void cpu_halt(CpuRegs& regs, const uint8_t* following, size_t count);

// A hardware interrupt handler of ours. cpu_handler_address gives it a far
// entry point that can be stored in an interrupt vector; when the machine
// delivers an interrupt through a vector that holds such an address, the
// handler is called.
using InterruptHandler = void (*)();
FarPtr cpu_handler_address(InterruptHandler handler);

// Memory: a far pointer into the 1 MiB address space (wraps at 1 MiB).
// Inline, since screen memory and the BIOS data area are touched for every
// character drawn.
extern uint8_t machine_memory[];

inline uint8_t* mem_far(uint16_t segment, uint16_t offset)
{
    return machine_memory + far_linear({segment, offset});
}
inline uint8_t mem_peekb(uint16_t segment, uint16_t offset)
{
    return *mem_far(segment, offset);
}
// A word at offset FFFFh wraps to offset 0 of the same segment, as on an 8086.
inline uint16_t mem_peekw(uint16_t segment, uint16_t offset)
{
    return uint16_t(mem_peekb(segment, offset) | (mem_peekb(segment, uint16_t(offset + 1)) << 8));
}
inline void mem_pokeb(uint16_t segment, uint16_t offset, uint8_t value)
{
    *mem_far(segment, offset) = value;
}
inline void mem_pokew(uint16_t segment, uint16_t offset, uint16_t value)
{
    mem_pokeb(segment, offset, uint8_t(value));
    mem_pokeb(segment, uint16_t(offset + 1), uint8_t(value >> 8));
}
