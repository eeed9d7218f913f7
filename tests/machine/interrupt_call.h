// INT n with the registers named in place, for tests of the BIOS and DOS models.
#pragma once
#include "machine/cpu.h"

// Registers not named are zero.
struct NamedRegs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
    uint16_t flags = 0;
};

inline CpuRegs cpu_regs(const NamedRegs& r)
{
    return {r.ax, r.bx, r.cx, r.dx, r.si, r.di, r.bp, r.ds, r.es, r.flags};
}

inline CpuRegs interrupt_call(uint8_t vector, const NamedRegs& in)
{
    CpuRegs regs = cpu_regs(in);
    cpu_int(vector, regs);
    return regs;
}
