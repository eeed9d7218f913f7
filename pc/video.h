// The local text screen, written straight into screen memory, with the BIOS
// cursor and keyboard. Rows and columns from 1; rows 1-23 are the text
// window, rows 24-25 the status area.
#pragma once
#include <cstdint>

constexpr int16_t video_columns = 80;
constexpr int16_t video_rows = 25;
constexpr int16_t video_window_bottom = 23;

extern uint16_t video_segment;  // B800h, or B000h on a monochrome adapter
extern bool video_snow_wait;    // CGA: block transfers wait for the retrace
extern int16_t local_fg;        // 0-15
extern int16_t local_bg;        // 0-15, 8-15 carry the blink bit

void video_init();
void video_fill(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t character, uint8_t attribute);
void video_save(int16_t top, int16_t left, int16_t bottom, int16_t right, uint8_t* destination);
void video_restore(int16_t top, int16_t left, int16_t bottom, int16_t right, const uint8_t* source);
void video_scroll(int16_t top, int16_t left, int16_t bottom, int16_t right, int16_t destination_row, int16_t destination_col);
void video_write(int16_t row, int16_t col, const char* text);
void video_put_cell(int16_t row, int16_t col, uint8_t character, uint8_t attribute);
int video_putc(int character);
int16_t video_cursor_row();
int16_t video_cursor_col();
void video_cursor_move(int16_t row, int16_t col);
void video_cursor_hide();
void video_cursor_show();

int16_t kbd_key_ready();
uint16_t kbd_get_key();  // ASCII 1-255, or 256 + scan code
