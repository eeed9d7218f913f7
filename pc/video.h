// The local text screen, written straight into screen memory, with the BIOS
// cursor and keyboard. Rows and columns from 1; rows 1-23 are the text
// window, rows 24-25 the status area.
#pragma once
#include <cstdint>

#include "machine/cpu.h"

constexpr int16_t video_columns = 80;
constexpr int16_t video_rows = 25;
constexpr int16_t video_window_bottom = 23;

extern uint16_t video_segment;  // B800h, or B000h on a monochrome adapter
extern uint8_t* video_screen;   // screen memory at video_segment:0000, set with it
extern bool video_snow_wait;    // CGA: block transfers wait for the retrace
extern int16_t local_fg;        // 0-15
extern int16_t local_bg;        // 0-15, 8-15 carry the blink bit

void video_init();
void video_fill(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t character, uint8_t attribute);
void video_save(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t* destination);
void video_restore(int16_t top, int16_t left, int16_t bottom, int16_t right, const uint8_t* source);
void video_scroll(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t destination_row,
                  int16_t destination_col);
void video_write(int16_t row, int16_t col, const char* text);
inline void video_put_cell(int16_t row, int16_t col, uint8_t character, uint8_t attribute);
inline int video_putc(int character);
inline int16_t video_cursor_row();
inline int16_t video_cursor_col();
inline void video_cursor_move(int16_t row, int16_t col);
void video_cursor_hide();
void video_cursor_show();

int16_t kbd_key_ready();
uint16_t kbd_get_key();  // ASCII 1-255, or 256 + scan code

// Inline: the cursor calls and the cell store come several times for every
// character drawn.

constexpr int16_t video_row_bytes = 160;

// The cell at a row and column counted from 0, as the BIOS keeps the cursor:
// inside the segment for any row and column of 0-255.
inline unsigned video_cell_offset_from_0(unsigned row, unsigned col)
{
    return row * video_row_bytes + col * 2;
}

inline uint16_t video_cell_offset(int16_t row, int16_t col)
{
    return uint16_t(video_cell_offset_from_0(unsigned(row - 1), unsigned(col - 1)));
}

// A cell of the screen segment, whose 64 KiB lie below 1 MiB.
inline uint8_t* video_cell(unsigned offset)
{
    return video_screen + offset;
}

// The cell stored inside the next retrace (CGA).
void video_put_cell_timed(uint8_t* cell, uint8_t character, uint8_t attribute);

// INT 10h function 03h, page 0: DH, DL the cursor's row and column from 0,
// CH, CL the cursor's start and end lines.
inline CpuRegs video_cursor_read()
{
    CpuRegs regs{};
    regs.ax = 0x0300;
    cpu_int(video_bios_vector, regs);
    return regs;
}

inline int16_t video_cursor_row()
{
    return int16_t(reg_high(video_cursor_read().dx) + 1);
}

inline int16_t video_cursor_col()
{
    return int16_t(reg_low(video_cursor_read().dx) + 1);
}

// INT 10h function 02h, page 0, with the BIOS's row and column from 0 in DH, DL.
inline void video_cursor_set(uint16_t cursor)
{
    CpuRegs regs{};
    regs.ax = 0x0200;
    regs.dx = cursor;
    cpu_int(video_bios_vector, regs);
}

inline void video_cursor_move(int16_t row, int16_t col)
{
    video_cursor_set(reg_pair(uint8_t(row - 1), uint8_t(col - 1)));
}

// The cell attribute of the current colour.
inline uint8_t video_attribute()
{
    return uint8_t((local_bg << 4) | local_fg);
}

// video_putc with the cursor read (the BIOS's row and column from 0): the
// control characters, and a glyph in the last column, which wraps, or past
// it.
int video_putc_at(int character, uint16_t cursor);

// BS, LF and CR, which move the cursor and draw nothing: one test for a
// glyph, which lies above them.
inline bool video_moves_only(int character)
{
    constexpr uint32_t moves = 1u << '\b' | 1u << '\n' | 1u << '\r';
    return unsigned(character) <= '\r' && (moves >> character & 1);
}

// The two ways of the cursor calls and the cell store, behind the steps
// below, which are written once for both. The full way makes each INT 10h
// cursor call, and on a CGA stores a cell inside the next retrace. The quick
// way answers the calls as one run of them (video_cursor_run_begin) and
// refuses a step it cannot make at once: a call past the run's limit, a
// store that would wait for the retrace, a byte that takes more than a
// glyph's steps. A refused step leaves the cursor where it was and, at
// most, the cell as the full way then stores it again.
struct VideoFullWay {
    static constexpr bool full = true;
    bool read(uint16_t& cursor)
    {
        cursor = video_cursor_read().dx;
        return true;
    }
    bool set(uint16_t cursor)
    {
        video_cursor_set(cursor);
        return true;
    }
};

struct VideoQuickWay {
    static constexpr bool full = false;
    VideoCursorRun run;
    bool begin(int calls) { return video_cursor_run_begin(run, calls); }
    bool read(uint16_t& cursor) { return video_cursor_run_read(run, 0, cursor); }
    bool set(uint16_t cursor) { return video_cursor_run_set(run, 0, cursor); }
    void done() { video_cursor_run_done(run); }
};

// A CGA shows snow where a cell is stored outside the retrace: the full way
// stores a glyph's cell inside the next one (video_store_cell), the quick
// way refuses the glyph before video_putc's first step.
template <class Way> inline bool video_stores_at_once()
{
    return Way::full || !video_snow_wait;
}

inline void video_store_cell(uint8_t* cell, uint8_t character, uint8_t attribute)
{
    if (video_snow_wait) [[unlikely]] {
        video_put_cell_timed(cell, character, attribute);
        return;
    }
    cell[0] = character;
    cell[1] = attribute;
}

inline void video_put_cell(int16_t row, int16_t col, uint8_t character, uint8_t attribute)
{
    video_store_cell(video_cell(video_cell_offset(row, col)), character, attribute);
}

// The window check: the cursor's row, as the BIOS keeps it, inside the text
// window. False too where the way refuses the read.
template <class Way> inline bool video_cursor_in_window(Way& way)
{
    uint16_t cursor;
    return way.read(cursor) && reg_high(cursor) < video_window_bottom;
}

inline bool video_cursor_below_window()
{
    VideoFullWay way;
    return !video_cursor_in_window(way);
}

// video_putc's steps. A glyph before the last column is stored at the
// cursor's cell, and the cursor moves one column on; the control characters,
// and a glyph in the last column or past it, take video_putc_at by the full
// way. False where the way refused a step.
template <class Way> inline bool video_putc_steps(Way& way, int character)
{
    uint16_t cursor;
    if (!video_stores_at_once<Way>() || !way.read(cursor))
        return false;
    if (video_moves_only(character) || reg_low(cursor) >= video_columns - 1) [[unlikely]] {
        if constexpr (!Way::full)
            return false;
        video_putc_at(character, cursor);
        return true;
    }
    video_store_cell(video_cell(video_cell_offset_from_0(reg_high(cursor), reg_low(cursor))), uint8_t(character),
                     video_attribute());
    return way.set(uint16_t(cursor + 1));
}

inline int video_putc(int character)
{
    VideoFullWay way;
    video_putc_steps(way, character);
    return character;
}

// The interpreter's usual byte, a glyph drawn in place in the text window,
// by the quick way: the window check and video_putc's steps as one run of
// their three cursor calls. False where the quick way refuses, the cursor is
// below the window, or the byte is no such glyph.
inline bool video_putc_in_window_quick(uint8_t character)
{
    VideoQuickWay way;
    if (!way.begin(3) || !video_cursor_in_window(way) || !video_putc_steps(way, character))
        return false;
    way.done();
    return true;
}

// The window check alone by the quick way: true, the cursor call counted,
// when the cursor is inside the text window; false with nothing done when
// the run does not serve or the cursor is below the window.
inline bool video_cursor_in_window_quick()
{
    VideoQuickWay way;
    if (!way.begin(1) || !video_cursor_in_window(way))
        return false;
    way.done();
    return true;
}
