// The local text screen, written straight into screen memory, with the BIOS
// cursor and keyboard. Rows and columns from 1; rows 1-23 are the text
// window, rows 24-25 the status area.
#pragma once
#include <cstdint>

#include "machine/cpu.h"

constexpr int16_t video_columns = 80;
constexpr int16_t video_rows = 25;
constexpr int16_t video_window_bottom = 23;
constexpr uint8_t video_bios_interrupt = 0x10;

extern uint16_t video_segment;  // B800h, or B000h on a monochrome adapter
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

inline uint16_t video_cell_offset(int16_t row, int16_t col)
{
    return uint16_t((row - 1) * video_row_bytes + (col - 1) * 2);
}

// The cell stored inside the next retrace (CGA).
void video_put_cell_timed(uint8_t* cell, uint8_t character, uint8_t attribute);

inline void video_put_cell(int16_t row, int16_t col, uint8_t character, uint8_t attribute)
{
    uint8_t* cell = mem_far(video_segment, video_cell_offset(row, col));
    if (video_snow_wait) {
        video_put_cell_timed(cell, character, attribute);
        return;
    }
    cell[0] = character;
    cell[1] = attribute;
}

// INT 10h function 03h, page 0: DH, DL the cursor's row and column from 0,
// CH, CL the cursor's start and end lines.
inline CpuRegs video_cursor_read()
{
    CpuRegs regs{};
    regs.ax = 0x0300;
    cpu_int(video_bios_interrupt, regs);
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

inline void video_cursor_move(int16_t row, int16_t col)
{
    CpuRegs regs{};
    regs.ax = 0x0200;
    regs.dx = reg_pair(uint8_t(row - 1), uint8_t(col - 1));
    cpu_int(video_bios_interrupt, regs);
}

// The cell attribute of the current colour.
inline uint8_t video_attribute()
{
    return uint8_t((local_bg << 4) | local_fg);
}

// video_putc with the cursor read: the control characters, and a glyph in
// the last column, which wraps.
int video_putc_at(int character, int16_t row, int16_t col);

inline int video_putc(int character)
{
    uint16_t cursor = video_cursor_read().dx;
    int16_t row = int16_t(reg_high(cursor) + 1);
    int16_t col = int16_t(reg_low(cursor) + 1);
    if (character == '\b' || character == '\n' || character == '\r' || col == video_columns)
        return video_putc_at(character, row, col);
    video_put_cell(row, col, uint8_t(character), video_attribute());
    video_cursor_move(row, int16_t(col + 1));
    return character;
}
