/*
 * Answers INT 2Fh calls that ask for SHARE or Windows enhanced mode, or give up the time slice,
 * from the share flag kept at power-on and the board's multitasker. Functions it does not know
 * leave the registers as they came.
 */
#include "machine/dos/services.h"

namespace {

constexpr uint8_t share_installed = 0xFF;
constexpr uint16_t windows_enhanced_version = 0x0A03;  // AL 3, AH 10: 3.10

bool share_loaded;

bool releases_through_int2f()
{
    Multitasker kind = machine_board.multitasker;
    return kind == Multitasker::windows || kind == Multitasker::os2_20;
}

}  // namespace

void multiplex_power_on(bool share)
{
    share_loaded = share;
}

void multiplex_int2f(CpuRegs& regs)
{
    switch (regs.ax) {
    case 0x1000: reg_set_low(regs.ax, share_loaded ? share_installed : 0x00); break;
    case 0x1600:
        // Without Windows, AL becomes 0 and AH stays 16h.
        regs.ax = machine_board.multitasker == Multitasker::windows ? windows_enhanced_version
                                                                    : reg_pair(reg_high(regs.ax), 0x00);
        break;
    case 0x1680:
        if (!releases_through_int2f())
            break;  // AL stays 80h: not supported
        machine_board.idle();
        reg_set_low(regs.ax, 0x00);
        break;
    default: break;
    }
}
