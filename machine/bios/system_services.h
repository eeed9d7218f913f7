// INT 15h, the system services: what DESQview answers there.
#pragma once
#include "machine/cpu.h"

void system_services_int15(CpuRegs& regs);
