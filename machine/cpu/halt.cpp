#include "machine/cpu/entry_point.h"

namespace {

// OS/2 2.1 takes HLT followed by these bytes as its idle call.
constexpr uint8_t os2_idle_signature[] = {0x35, 0xCA};

}  // namespace

void cpu_halt(CpuRegs&, const uint8_t* following, size_t count)
{
    machine_entry_point();
    bool idle_call = count >= sizeof os2_idle_signature && following[0] == os2_idle_signature[0] &&
        following[1] == os2_idle_signature[1];
    if (idle_call && machine_board.multitasker == Multitasker::os2_21)
        machine_board.idle();
}
