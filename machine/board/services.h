// The models behind the software interrupts.
#pragma once
#include "machine/cpu.h"

void bios_video_int10(CpuRegs& regs);
void system_services_int15(CpuRegs& regs);
void bios_keyboard_int16(CpuRegs& regs);
void dos_services_int21(CpuRegs& regs);
void multiplex_int2f(CpuRegs& regs);
