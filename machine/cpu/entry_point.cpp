/*
 * Defines the shared entry-point state and answers logged cursor calls, noting the registers
 * before the answer overwrites them.
 */
#include "machine/cpu/entry_point.h"

EntryPoint machine_entry;
BoardLink machine_board;

bool video_cursor_call_slow(CpuRegs& regs)
{
    if (machine_entry.video_path == video_path_full || !video_bios_vector_is_own() || !video_cursor_counted())
        return false;
    machine_note_int_call(video_bios_vector, cpu_regs_copy(regs));
    video_cursor_answer(regs);
    return true;
}
