#include "machine/bios/system_services.h"

// DESQview's 101Ah and 1025h switch to its stack and back, which means
// nothing here; 1000h gives up the time slice.
void system_services_int15(CpuRegs& regs)
{
    if (machine_board.multitasker == Multitasker::desqview && regs.ax == 0x1000)
        machine_board.idle();
}
