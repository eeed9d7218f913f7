#include "pc/multitask.h"

#include <cassert>
#include <cstddef>
#include <iterator>

#include "machine/cpu.h"
#include "machine/machine.h"

int16_t multitasker_kind = multitasker_none;

// Every routine works on a register block of its own, so the caller's
// registers never change.

namespace {

bool desqview_present()
{
    CpuRegs regs{};
    regs.ax = 0x2B01;  // set date, with the letters DESQ in CX and DX
    regs.cx = 0x4445;
    regs.dx = 0x5351;
    cpu_int(0x21, regs);
    return reg_low(regs.ax) != 0xFF;
}

bool windows_enhanced_present()
{
    CpuRegs regs{};
    regs.ax = 0x1600;
    cpu_int(0x2F, regs);
    uint8_t answer = reg_low(regs.ax);
    return answer >= 0x03 && answer != 0x80;  // 00h-02h and 80h: not in enhanced mode
}

struct DosVersion {
    uint8_t major, minor;
};

DosVersion dos_version()
{
    CpuRegs regs{};
    regs.ax = 0x3000;
    cpu_int(0x21, regs);
    return {reg_low(regs.ax), reg_high(regs.ax)};
}

// The DOS sessions of OS/2 2.x report version 20.xx.
bool os2_20_present()
{
    DosVersion v = dos_version();
    return v.major >= 20 && v.minor < 10;
}

bool os2_21_present()
{
    DosVersion v = dos_version();
    return v.major >= 20 && v.minor >= 10;
}

bool host_present()
{
    return machine_is_host();
}

void release_nothing() { }

void release_desqview()
{
    // The pause, framed by the switch to DESQview's stack and back.
    for (uint16_t function : {uint16_t(0x101A), uint16_t(0x1000), uint16_t(0x1025)}) {
        CpuRegs regs{};
        regs.ax = function;
        cpu_int(0x15, regs);
    }
}

void release_through_multiplex()
{
    CpuRegs regs{};
    regs.ax = 0x1680;
    cpu_int(0x2F, regs);
}

void release_os2_idle()
{
    static const uint8_t idle_signature[] = {0x35, 0xCA};  // follows the HLT; OS/2 skips it
    CpuRegs regs{};
    regs.ax = 1;
    regs.dx = 0;
    cpu_enable();
    cpu_halt(regs, idle_signature, sizeof idle_signature);
}

void release_host()
{
    machine_idle();
}

using MultitaskerTest = bool (*)();
using MultitaskerRelease = void (*)();

// Indexed by kind - 1: kind 0 has no test, it is what remains.
const MultitaskerTest detection_by_kind[] = {
    desqview_present, windows_enhanced_present, os2_20_present, os2_21_present, host_present,
};

const MultitaskerRelease release_by_kind[] = {
    release_nothing,           release_desqview, release_through_multiplex,
    release_through_multiplex, release_os2_idle, release_host,
};

}  // namespace

static_assert(std::size(release_by_kind) == std::size(detection_by_kind) + 1);

int16_t multitasker_detect()
{
    for (size_t i = 0; i < std::size(detection_by_kind); ++i) {
        if (detection_by_kind[i]()) {
            multitasker_kind = int16_t(i + 1);
            return multitasker_kind;
        }
    }
    return multitasker_none;
}

void multitasker_release()
{
    assert(multitasker_kind >= 0 && size_t(multitasker_kind) < std::size(release_by_kind));
    release_by_kind[multitasker_kind]();
}
