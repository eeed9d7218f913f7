// The PC as the programs see it: registers, software and hardware interrupts,
// I/O ports and the 1 MiB real-mode address space. The seam's header on top
// of the processor and the BIOS: INT 10h's cursor calls are answered inline
// by the BIOS's quick way, so cpu_int is defined here, above both.
#pragma once
#include <cstdint>

#include "machine/bios/video_cursor.h"  // INT 10h's cursor calls
#include "machine/cpu/entry_point.h"    // port access, CLI/STI, the entry points
#include "machine/cpu/registers.h"      // registers, memory, our handlers

// INT n: dispatched to the BIOS, DOS and driver models of the machine. The
// full way works on a copy of the registers, so that the caller's block
// never has its address taken and stays in processor registers on the quick
// way.
inline void cpu_int(uint8_t vector, CpuRegs& regs)
{
    if (vector == video_bios_vector && video_cursor_call(regs))
        return;
    CpuRegs passed = cpu_regs_copy(regs);
    cpu_int_dispatch(vector, passed);
    regs = passed;
}
