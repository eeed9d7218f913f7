#include "machine/bios/video_cursor.h"

BiosVideo bios_video;

bool video_cursor_call_full(CpuRegs& regs)
{
    if (bios_video.cursor_way == video_cursor_by_model || !video_cursor_answerable(1))
        return false;
    machine_note_int_call(video_bios_vector, cpu_regs_copy(regs));
    --machine_entry.countdown;
    video_cursor_answer(regs);
    return true;
}
