/*
 * Draws text by storing character and attribute pairs straight into screen memory, while the BIOS
 * moves the cursor and reads the keys. video_init settles the text mode, where screen memory lies
 * and whether a CGA's snow must be avoided; the drawing code goes by those globals. Block
 * operations run between block_begin and block_end, single stores between retrace_begin and
 * retrace_end, and both pairs do nothing where snow is no concern. Control characters and wraps
 * end up in video_putc_at, which scrolls the text window when a line feed comes on its last row.
 */
#include "pc/video.h"

#include <cstring>

#include "machine/cpu.h"

namespace {

constexpr uint16_t colour_segment = 0xB800;
constexpr uint16_t mono_segment = 0xB000;

}  // namespace

uint16_t video_segment = colour_segment;
uint8_t* video_screen = mem_far(colour_segment, 0);
bool video_snow_wait = false;
int16_t local_fg = 7;
int16_t local_bg = 0;

namespace {

constexpr uint8_t keyboard_bios = 0x16;

constexpr uint16_t cga_status_port = 0x3DA;
constexpr uint8_t cga_status_retrace = 0x01;           // bit 0: display in a retrace
constexpr uint8_t cga_status_vertical_retrace = 0x08;  // bit 3: vertical retrace
constexpr uint16_t cga_mode_port = 0x3D8;
constexpr uint8_t cga_mode_display_off = 0x25;  // 80-column text, video off
constexpr uint16_t bios_data_segment = 0x40;
constexpr uint16_t bios_cga_mode_offset = 0x65;

constexpr uint8_t mode_mono_text = 7;
constexpr uint16_t cursor_off_shape = 0x2000;

// The cursor shape to return to; -1 in both until cursor_shape_remember has read it.
int16_t cursor_start_line = -1;
int16_t cursor_end_line = -1;

uint8_t* screen_at(int16_t row, int16_t col)
{
    return video_cell(video_cell_offset(row, col));
}

CpuRegs video_call(uint16_t ax)
{
    CpuRegs regs{};
    regs.ax = ax;
    cpu_int(video_bios_vector, regs);
    return regs;
}

uint8_t video_bios_mode()
{
    return reg_low(video_call(0x0F00).ax);
}

// On a CGA a block transfer runs with the display switched off from the
// start of a vertical retrace, so it shows no snow.
void block_begin()
{
    if (!video_snow_wait)
        return;
    while (!(port_in(cga_status_port) & cga_status_vertical_retrace)) { }
    port_out(cga_mode_port, cga_mode_display_off);
}

void block_end()
{
    // The BIOS keeps the last mode register value at 0040:0065, so writing it back turns the
    // display on as it was.
    if (video_snow_wait)
        port_out(cga_mode_port, mem_peekb(bios_data_segment, bios_cga_mode_offset));
}

// A single store on a CGA waits for the start of the next retrace.
void retrace_begin()
{
    if (!video_snow_wait)
        return;
    // Interrupts stay off until retrace_end, so that no handler uses up the retrace before the
    // store. The first loop lets a retrace already under way run out, as too little of it may be
    // left.
    cpu_disable();
    while (port_in(cga_status_port) & cga_status_retrace) { }
    while (!(port_in(cga_status_port) & cga_status_retrace)) { }
}

void retrace_end()
{
    if (video_snow_wait)
        cpu_enable();
}

void cursor_shape_remember()
{
    // Only the first call reads the shape; a later one could take the hidden cursor's shape for
    // the normal one.
    if (cursor_start_line != -1 || cursor_end_line != -1)
        return;
    CpuRegs regs = video_cursor_read();
    cursor_start_line = reg_high(regs.cx);
    cursor_end_line = reg_low(regs.cx);
}

void cursor_shape_set(uint16_t cx)
{
    CpuRegs regs{};
    regs.ax = 0x0100;
    regs.cx = cx;
    cpu_int(video_bios_vector, regs);
}

// Rows 2-23 move to 1-22 and row 23 is blanked; the status rows and the cursor stay as they are.
void window_scroll_up()
{
    video_scroll(2, 1, video_window_bottom, video_columns, 1, 1);
    video_fill(video_window_bottom, 1, video_window_bottom, video_columns, ' ', 7);
}

// Erases nothing. From column 1 it goes to column 80 of the row above, and at row 1, column 1 it
// stays put.
void putc_backspace(int16_t row, int16_t col)
{
    if (col > 1)
        video_cursor_move(row, int16_t(col - 1));
    else if (row > 1)
        video_cursor_move(int16_t(row - 1), video_columns);
}

void putc_line_feed(int16_t row, int16_t col)
{
    if (row == video_window_bottom)
        window_scroll_up();
    else
        video_cursor_move(int16_t(row + 1), col);
}

}  // namespace

void video_init()
{
    // A text mode the layer can draw in.
    uint8_t mode = video_bios_mode();
    if (mode != 2 && mode != 3 && mode != mode_mono_text) {
        video_call(0x0003);
        mode = 3;
    }
    // Display page 0.
    video_call(0x0500);
    // EGA/VGA test: BL comes back unchanged without one. Only a CGA needs
    // the retrace timing; mode 7 is displayed from B000h on any adapter.
    CpuRegs ega{};
    ega.ax = 0x1200;
    ega.bx = 0x0010;
    cpu_int(video_bios_vector, ega);
    bool ega_or_vga = reg_low(ega.bx) != 0x10;
    // After a mode set above, the variable holds only the mode asked for; the BIOS tells which one
    // is really on.
    if (!ega_or_vga)
        mode = video_bios_mode();
    video_segment = mode == mode_mono_text ? mono_segment : colour_segment;
    video_screen = mem_far(video_segment, 0);
    video_snow_wait = !ega_or_vga && mode != mode_mono_text;
    // The next hide or show reads the shape afresh, as a mode set may have changed it.
    cursor_start_line = -1;
    cursor_end_line = -1;
}

void video_fill(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t character, uint8_t attribute)
{
    block_begin();
    for (int16_t row = top; row <= bottom; ++row) {
        uint8_t* cell = screen_at(row, left);
        for (int16_t col = left; col <= right; ++col) {
            *cell++ = character;
            *cell++ = attribute;
        }
    }
    block_end();
}

// Rows are packed without gaps, two bytes a cell, so the whole 80 by 25 screen needs 4000 bytes at
// the destination.
void video_save(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t* destination)
{
    size_t width = size_t(right - left + 1) * 2;
    block_begin();
    for (int16_t row = top; row <= bottom; ++row) {
        std::memcpy(destination, screen_at(row, left), width);
        destination += width;
    }
    block_end();
}

void video_restore(int16_t top, int16_t left, int16_t bottom, int16_t right, const uint8_t* source)
{
    size_t width = size_t(right - left + 1) * 2;
    block_begin();
    for (int16_t row = top; row <= bottom; ++row) {
        std::memcpy(screen_at(row, left), source, width);
        source += width;
    }
    block_end();
}

void video_scroll(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t destination_row,
                  int16_t destination_col)
{
    size_t width = size_t(right - left + 1) * 2;
    int16_t height = int16_t(bottom - top + 1);
    int16_t row_shift = int16_t(destination_row - top);
    int16_t col_shift = int16_t(destination_col - left);
    // Moving to a higher address, the rows go bottom up, so an overlapping
    // move never reads a row it has already overwritten.
    bool backwards = video_cell_offset(destination_row, destination_col) > video_cell_offset(top, left);
    block_begin();
    // Scrolling the window up moves 22 rows of 160 bytes, 3520 in all; memmove allows for the
    // overlap.
    if (width == video_row_bytes && col_shift == 0) {
        // Whole rows lie one after another: one move of them all.
        std::memmove(screen_at(destination_row, left), screen_at(top, left), width * size_t(height));
    } else {
        // Moving rows 1-3 down by one copies 3 to 4, then 2 to 3, then 1 to 2. Overlap within a
        // row is left to memmove.
        for (int16_t i = 0; i < height; ++i) {
            int16_t row = backwards ? int16_t(bottom - i) : int16_t(top + i);
            std::memmove(screen_at(int16_t(row + row_shift), int16_t(left + col_shift)), screen_at(row, left), width);
        }
    }
    block_end();
}

// Stores characters only: the attributes already on screen and the cursor stay as they are.
void video_write(int16_t row, int16_t col, const char* text)
{
    uint8_t* cell = screen_at(row, col);
    for (; *text; ++text, cell += 2) {
        retrace_begin();
        *cell = uint8_t(*text);
        retrace_end();
    }
}

void video_put_cell_timed(uint8_t* cell, uint8_t character, uint8_t attribute)
{
    retrace_begin();
    cell[0] = character;
    cell[1] = attribute;
    retrace_end();
}

int video_putc_at(int character, uint16_t cursor)
{
    // The cursor word holds row and column from 0: 164Fh is row 23, column 80.
    int16_t row = int16_t(reg_high(cursor) + 1);
    int16_t col = int16_t(reg_low(cursor) + 1);
    switch (character) {
    case '\b': putc_backspace(row, col); break;
    case '\n': putc_line_feed(row, col); break;
    case '\r': video_cursor_move(row, 1); break;
    default:
        video_put_cell(row, col, uint8_t(character), video_attribute());
        // Each call reads the cursor anew: the return goes to column 1, then the line feed moves
        // down or, on row 23, scrolls.
        if (col == video_columns) {
            video_putc('\r');
            video_putc('\n');
        } else {
            video_cursor_move(row, int16_t(col + 1));  // where a program put the cursor past the row
        }
        break;
    }
    return character;
}

void video_cursor_hide()
{
    cursor_shape_remember();
    cursor_shape_set(cursor_off_shape);
}

void video_cursor_show()
{
    cursor_shape_remember();
    cursor_shape_set(reg_pair(uint8_t(cursor_start_line), uint8_t(cursor_end_line)));
}

int16_t kbd_key_ready()
{
    CpuRegs regs{};
    regs.ax = 0x0100;
    cpu_int(keyboard_bios, regs);
    // The BIOS sets the zero flag when no key waits; a waiting key stays in its buffer for
    // kbd_get_key.
    return (regs.flags & cpu_flag_zero) ? 0 : 1;
}

uint16_t kbd_get_key()
{
    while (!kbd_key_ready()) { }
    CpuRegs regs{};
    regs.ax = 0x0000;
    cpu_int(keyboard_bios, regs);
    uint8_t character = reg_low(regs.ax);
    if (character != 0)
        return character;
    // Keys without a character give 0 in AL and are told by scan code: F1, scan code 59, returns
    // 315.
    return uint16_t(256 + reg_high(regs.ax));
}
