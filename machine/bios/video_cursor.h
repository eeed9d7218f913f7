// INT 10h's cursor calls (AH=02h set, AH=03h read), which come a few times
// for every character the door draws, answered from the BIOS data area as
// the video BIOS answers them. The quick way answers them inline, one call
// or a run of them, while the vector still holds the model's entry and none
// of their entry points is due; the full way answers them out of line,
// logged and timed (test mode); until the video BIOS's first call took the
// terminal over, every call goes through the vector to the model.
#pragma once
#include <cstdint>

#include "machine/cpu/entry_point.h"
#include "machine/cpu/interrupts.h"
#include "machine/cpu/low_memory.h"
#include "machine/cpu/registers.h"

constexpr uint8_t video_bios_vector = 0x10;
constexpr FarPtr video_bios_entry = interrupts_service_entry(video_bios_vector);

// How INT 10h's cursor calls are answered.
enum : uint8_t {
    video_cursor_by_model,  // through the vector: the model takes the terminal over
    video_cursor_full,      // test mode: out of line, each call logged and timed
    video_cursor_runs,      // test mode: the runs by the quick way, the calls through INT 10h in full
    video_cursor_quick,     // inline, after the model took the terminal and on test mode's unlogged bus
};

struct BiosVideo {
    uint8_t cursor_way;  // one of the above
    uint8_t pages;       // display pages of the adapter
};

extern BiosVideo bios_video;

// A byte of the BIOS data area (which never wraps), and a word, little-endian.
inline uint8_t* bios_data_at(uint16_t offset)
{
    return machine_memory + bios_data_segment * 16 + offset;
}

inline uint16_t bios_data_word(uint16_t offset)
{
    const uint8_t* p = bios_data_at(offset);
    return uint16_t(p[0] | p[1] << 8);
}

// The video BIOS's cursor positions, one per page.
inline uint16_t bios_video_cursor_of(uint8_t page)
{
    return bios_data_word(uint16_t(bda_cursor_positions + (page & 7) * 2));
}

// Every adapter has page 0; the others are checked against the adapter's count.
inline void bios_video_set_cursor(uint8_t page, uint16_t row_col)
{
    if (page != 0 && page >= bios_video.pages)
        return;
    uint8_t* p = bios_data_at(uint16_t(bda_cursor_positions + page * 2));
    p[0] = uint8_t(row_col);
    p[1] = uint8_t(row_col >> 8);
}

// The vector still holds the model's entry: its four bytes, offset then
// segment, compared as one little-endian word.
inline bool video_bios_vector_is_own()
{
    constexpr uint32_t own = uint32_t(video_bios_entry.segment) << 16 | video_bios_entry.offset;
    const uint8_t* v = machine_memory + video_bios_vector * 4;
    return uint32_t(v[0] | v[1] << 8 | v[2] << 16 | uint32_t(v[3]) << 24) == own;
}

// The guard of both ways: the next `calls` cursor calls may be answered from
// the data area, as the vector is still the model's and none of their entry
// points is due (each call is one; the one that is due takes the vector,
// which serves).
inline bool video_cursor_answerable(int calls)
{
    return video_bios_vector_is_own() && machine_entry.countdown >= calls;
}

// AH=02h or 03h answered from the BIOS data area.
inline void video_cursor_answer(CpuRegs& regs)
{
    if (reg_high(regs.ax) == 0x02) {
        bios_video_set_cursor(reg_high(regs.bx), regs.dx);
    } else {
        regs.dx = bios_video_cursor_of(reg_high(regs.bx));
        regs.cx = bios_data_word(bda_cursor_shape);
    }
}

// A run of cursor calls answered together by the quick way: at most `limit`
// of them, each answered as video_cursor_call would answer it. The run's
// calls are looked at and made in turn (video_cursor_run_read,
// video_cursor_run_set); one past the limit is refused, so that a caller
// that counted too few only takes the vector. video_cursor_run_done then
// counts the calls made, as their entry points would have. A caller whose
// run was refused, or that gives up before done, leaves nothing behind but
// the cursor it set.
struct VideoCursorRun {
    int limit;
    int calls;
};

// False when the run may not be made: the calls are not answered the quick
// way, or not all of `limit` of them could be.
inline bool video_cursor_run_begin(VideoCursorRun& run, int limit)
{
    run = {limit, 0};
    return bios_video.cursor_way >= video_cursor_runs && video_cursor_answerable(limit);
}

// The run's next call, unless it would be past the limit.
inline bool video_cursor_run_admits(VideoCursorRun& run)
{
    if (run.calls == run.limit)
        return false;
    ++run.calls;
    return true;
}

// AH=03h on the page: the cursor in `cursor`.
inline bool video_cursor_run_read(VideoCursorRun& run, uint8_t page, uint16_t& cursor)
{
    if (!video_cursor_run_admits(run))
        return false;
    cursor = bios_video_cursor_of(page);
    return true;
}

// AH=02h on the page.
inline bool video_cursor_run_set(VideoCursorRun& run, uint8_t page, uint16_t cursor)
{
    if (!video_cursor_run_admits(run))
        return false;
    bios_video_set_cursor(page, cursor);
    return true;
}

inline void video_cursor_run_done(const VideoCursorRun& run)
{
    machine_entry.countdown -= run.calls;
}

// The full way, out of line: its test would otherwise sit in the quick way,
// where the real machine has no use for it. It works on a copy, as the full
// way of cpu_int does.
bool video_cursor_call_full(CpuRegs& regs);

// INT 10h AH=02h and 03h: true when answered here, by the quick way as a run
// of one call, or by the full way; false when the call goes through the
// vector (another function, a program that hooked INT 10h, an entry point
// that is due, the model not done with the terminal yet). In test mode a
// call that the quick way does not answer is logged either way, so that a
// test sees by the log which calls took it (with video_cursor_runs, which
// calls the runs took).
inline bool video_cursor_call(CpuRegs& regs)
{
    uint8_t function = reg_high(regs.ax);
    if (function != 0x02 && function != 0x03)
        return false;
    if (bios_video.cursor_way != video_cursor_quick) [[unlikely]] {
        CpuRegs passed = cpu_regs_copy(regs);
        bool answered = video_cursor_call_full(passed);
        regs = passed;
        return answered;
    }
    VideoCursorRun run;
    if (!video_cursor_run_begin(run, 1) || !video_cursor_run_admits(run)) [[unlikely]]
        return false;
    video_cursor_answer(regs);
    video_cursor_run_done(run);
    return true;
}
