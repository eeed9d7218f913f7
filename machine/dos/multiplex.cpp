#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "machine/board/services.h"

namespace {

constexpr uint8_t share_installed = 0xFF;
constexpr uint16_t windows_enhanced_version = 0x0A03;  // AL 3, AH 10: 3.10

// OS/2 2.1 takes HLT followed by these bytes as its idle call.
constexpr uint8_t os2_idle_signature[] = {0x35, 0xCA};

bool releases_through_int2f()
{
    Multitasker kind = machine.config.multitasker;
    return kind == Multitasker::windows || kind == Multitasker::os2_20;
}

}  // namespace

void multiplex_int2f(CpuRegs& regs)
{
    switch (regs.ax) {
    case 0x1000: reg_set_low(regs.ax, machine.config.share_loaded ? share_installed : 0x00); break;
    case 0x1600:
        regs.ax = machine.config.multitasker == Multitasker::windows ? windows_enhanced_version
                                                                     : reg_pair(reg_high(regs.ax), 0x00);
        break;
    case 0x1680:
        if (!releases_through_int2f())
            break;  // AL stays 80h: not supported
        machine_idle();
        reg_set_low(regs.ax, 0x00);
        break;
    default: break;
    }
}

// DESQview's 101Ah and 1025h switch to its stack and back, which means
// nothing here; 1000h gives up the time slice.
void system_services_int15(CpuRegs& regs)
{
    if (machine.config.multitasker == Multitasker::desqview && regs.ax == 0x1000)
        machine_idle();
}

void cpu_halt(CpuRegs&, const uint8_t* following, size_t count)
{
    machine_entry_point();
    bool idle_call = count >= sizeof os2_idle_signature && following[0] == os2_idle_signature[0] &&
        following[1] == os2_idle_signature[1];
    if (idle_call && machine.config.multitasker == Multitasker::os2_21)
        machine_idle();
}
