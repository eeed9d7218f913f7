// The fixed places of low memory that every part of the PC reads: the BIOS
// data area at 0040:0000, offsets as a PC BIOS keeps them. The quick way of
// INT 10h's cursor calls reads and moves the cursor there too.
#pragma once
#include <cstdint>

constexpr uint16_t bios_data_segment = 0x0040;

constexpr uint16_t bda_com_ports = 0x0000;        // 4 words: base addresses of COM1-COM4
constexpr uint16_t bda_equipment = 0x0010;        // word; bits 4-5: initial video mode
constexpr uint16_t bda_memory_kb = 0x0013;        // word
constexpr uint16_t bda_keyboard_head = 0x001A;    // word: offset of the next key to take
constexpr uint16_t bda_keyboard_tail = 0x001C;    // word: offset of the next free slot
constexpr uint16_t bda_keyboard_buffer = 0x001E;  // 16 words, scan << 8 | character
constexpr uint16_t bda_keyboard_buffer_end = 0x003E;
constexpr uint16_t bda_video_mode = 0x0049;
constexpr uint16_t bda_video_columns = 0x004A;     // word
constexpr uint16_t bda_video_page_size = 0x004C;   // word, bytes
constexpr uint16_t bda_video_page_start = 0x004E;  // word, offset of the active page
constexpr uint16_t bda_cursor_positions = 0x0050;  // 8 words, row << 8 | column
constexpr uint16_t bda_cursor_shape = 0x0060;      // word, start line << 8 | end line
constexpr uint16_t bda_active_page = 0x0062;
constexpr uint16_t bda_crtc_base = 0x0063;         // word
constexpr uint16_t bda_crt_mode_control = 0x0065;  // last value written to the mode-control port
constexpr uint16_t bda_crt_palette = 0x0066;
constexpr uint16_t bda_timer_ticks = 0x006C;         // dword, ticks since midnight
constexpr uint16_t bda_timer_midnight = 0x0070;      // set when the count passed midnight
constexpr uint16_t bda_keyboard_start_ptr = 0x0080;  // word
constexpr uint16_t bda_keyboard_end_ptr = 0x0082;    // word
constexpr uint16_t bda_video_rows = 0x0084;          // rows - 1 (EGA and later)
constexpr uint16_t bda_char_height = 0x0085;         // word (EGA and later)

constexpr uint16_t equipment_video_mask = 0x0030;
constexpr uint16_t equipment_video_colour80 = 0x0020;
constexpr uint16_t equipment_video_mono = 0x0030;
constexpr uint16_t equipment_serial_shift = 9;  // bits 9-11: number of serial ports
