// The whole local screen with the colour and cursor in use, kept while the
// sysop takes the session over (DOS shell, chat), and its repaint for the
// caller afterwards.
#pragma once
#include <cstdint>

#include "pc/video.h"

// The 80th cell of row 23 would scroll the caller's screen.
constexpr int16_t snapshot_last_row_columns = 78;

struct ScreenSnapshot {
    uint8_t cells[video_rows * video_columns * 2];  // character and attribute, row after row
    int16_t fg, bg;
    int16_t row, col;
};

void door_snapshot_take(ScreenSnapshot& shot);
uint8_t door_snapshot_char(const ScreenSnapshot& shot, int16_t row, int16_t col);
// Clears the caller's screen, sends rows 1-23 back cell by cell (with their
// colours when ANSI is on), then the colour and cursor in use when taken.
void door_snapshot_repaint(const ScreenSnapshot& shot);
