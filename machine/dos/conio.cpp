#include "machine/conio.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "machine/cpu.h"
#include "machine/dos/services.h"
#include "machine/dos/standard_output.h"

namespace {

constexpr int screen_cols = 80;
constexpr int screen_rows = 25;
constexpr uint8_t blank = 0x20;
constexpr uint8_t key_enter = 0x0D;
constexpr uint8_t key_backspace = 0x08;
constexpr uint8_t key_delete_left = 0x7F;  // Ctrl-Backspace, and what many terminals send
constexpr uint16_t bios_data = 0x40;
constexpr uint16_t bda_video_mode = 0x49;
constexpr uint16_t bda_page_start = 0x4E;  // offset of the active page in screen memory
constexpr uint16_t bda_active_page = 0x62;
constexpr uint8_t mode_monochrome = 7;

struct ConioState {
    int left = 1, top = 1, right = screen_cols, bottom = screen_rows;
    uint8_t attr = 0x07;
    int pending_scan = -1;  // second code of an extended key, not yet taken
};

ConioState console;

struct ScreenPos {
    int col, row;  // screen coordinates from 1
};

uint8_t* cell(ScreenPos p)
{
    uint16_t segment = mem_peekb(bios_data, bda_video_mode) == mode_monochrome ? 0xB000 : 0xB800;
    uint16_t page = mem_peekw(bios_data, bda_page_start);
    return mem_far(segment, uint16_t(page + ((p.row - 1) * screen_cols + (p.col - 1)) * 2));
}

uint8_t active_page()
{
    return mem_peekb(bios_data, bda_active_page);
}

ScreenPos cursor_get()
{
    CpuRegs r{};
    r.ax = 0x0300;
    reg_set_high(r.bx, active_page());
    cpu_int(0x10, r);
    return {reg_low(r.dx) + 1, reg_high(r.dx) + 1};
}

void cursor_set(ScreenPos p)
{
    CpuRegs r{};
    r.ax = 0x0200;
    reg_set_high(r.bx, active_page());
    r.dx = reg_pair(uint8_t(p.row - 1), uint8_t(p.col - 1));
    cpu_int(0x10, r);
}

// INT 10h/0Eh: the BIOS teletype, which the DOS console echoes through. It
// draws in the colour the cell already has and wraps at the screen's edge.
void teletype(uint8_t c)
{
    CpuRegs r{};
    r.ax = reg_pair(0x0E, c);
    reg_set_high(r.bx, active_page());
    cpu_int(0x10, r);
}

// Moves the rows of the rectangle up by one and blanks its bottom row.
void scroll_up(int left, int top, int right, int bottom, uint8_t attr)
{
    for (int row = top; row < bottom; ++row) {
        for (int col = left; col <= right; ++col) {
            uint8_t* to = cell({col, row});
            const uint8_t* from = cell({col, row + 1});
            to[0] = from[0];
            to[1] = from[1];
        }
    }
    for (int col = left; col <= right; ++col) {
        uint8_t* c = cell({col, bottom});
        c[0] = blank;
        c[1] = attr;
    }
}

ScreenPos cursor_in_window()
{
    ScreenPos p = cursor_get();
    if (p.col < console.left)
        p.col = console.left;
    if (p.col > console.right)
        p.col = console.right;
    if (p.row < console.top)
        p.row = console.top;
    if (p.row > console.bottom)
        p.row = console.bottom;
    return p;
}

void window_next_row(ScreenPos& at)
{
    if (at.row < console.bottom) {
        ++at.row;
    } else {
        scroll_up(console.left, console.top, console.right, console.bottom, console.attr);
    }
}

void window_put(ScreenPos& at, uint8_t c)
{
    switch (c) {
    case '\r': at.col = console.left; return;
    case '\n': window_next_row(at); return;
    case '\b':
        if (at.col > console.left)
            --at.col;
        return;
    case '\a': teletype('\a'); return;
    default: break;
    }
    uint8_t* p = cell(at);
    p[0] = c;
    p[1] = console.attr;
    if (++at.col > console.right) {
        at.col = console.left;
        window_next_row(at);
    }
}

// The teletype's Backspace stops at the row's start; this one goes back
// over a wrap too.
void echo_erase()
{
    ScreenPos at = cursor_get();
    if (at.col > 1) {
        --at.col;
    } else if (at.row > 1) {
        at.col = screen_cols;
        --at.row;
    }
    cell(at)[0] = blank;
    cursor_set(at);
}

}  // namespace

void conio_power_on()
{
    console = {};
}

void con_window(int left, int top, int right, int bottom)
{
    if (left < 1 || top < 1 || right > screen_cols || bottom > screen_rows || left > right || top > bottom) {
        return;
    }
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    cursor_set({left, top});
}

void con_text_color(int color)
{
    console.attr = uint8_t((console.attr & 0xF0) | (color & 0x0F));
}

void con_text_background(int color)
{
    console.attr = uint8_t((console.attr & 0x8F) | ((color & 0x07) << 4));
}

// A program that draws its own screen has wiped what standard output put
// there before: that is not shown again when the terminal is given back.
void con_clear()
{
    standard_output_forget_kept();
    for (int row = console.top; row <= console.bottom; ++row) {
        for (int col = console.left; col <= console.right; ++col) {
            uint8_t* c = cell({col, row});
            c[0] = blank;
            c[1] = console.attr;
        }
    }
    cursor_set({console.left, console.top});
}

void con_goto(int col, int row)
{
    if (col < 1 || row < 1 || col > console.right - console.left + 1 || row > console.bottom - console.top + 1) {
        return;
    }
    cursor_set({console.left + col - 1, console.top + row - 1});
}

int con_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return length;
    }
    std::string text(size_t(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    ScreenPos at = cursor_in_window();
    for (char c : text)
        window_put(at, uint8_t(c));
    cursor_set(at);
    return length;
}

int con_getch()
{
    if (console.pending_scan >= 0) {
        int scan = console.pending_scan;
        console.pending_scan = -1;
        return scan;
    }
    CpuRegs r{};
    r.ax = 0x0000;
    cpu_int(0x16, r);
    uint8_t character = reg_low(r.ax);
    uint8_t scan = reg_high(r.ax);
    // E0h with a scan code is a key of the enhanced keyboard's grey block.
    if (character == 0 || (character == 0xE0 && scan != 0)) {
        console.pending_scan = scan;
        return 0;
    }
    return character;
}

char* con_gets(char* buf, size_t max_chars)
{
    size_t length = 0;
    for (;;) {
        int key = con_getch();
        if (key == 0) {
            con_getch();
            continue;
        }
        if (key == key_enter)
            break;
        if (key == key_backspace || key == key_delete_left) {
            if (length > 0) {
                --length;
                echo_erase();
            }
            continue;
        }
        if (key < blank || length == max_chars)
            continue;
        buf[length++] = char(key);
        teletype(uint8_t(key));
    }
    buf[length] = '\0';
    return buf;
}
