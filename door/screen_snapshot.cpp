/*
 * Keeps the local screen's cells, colour and cursor in a record that the caller owns, and later
 * plays the window rows back through door_putc, which shows them locally and sends them to a
 * remote caller. A snapshot has to be taken before it is read or repainted.
 */
#include "door/screen_snapshot.h"

#include "door/output.h"
#include "door/session.h"

namespace {

const uint8_t* cell_at(const ScreenSnapshot& shot, int16_t row, int16_t col)
{
    // Rows and columns count from 1, at two bytes a cell: with 80 columns, row 2, column 3 starts
    // at (80 + 2) * 2 = 164.
    return &shot.cells[((row - 1) * video_columns + (col - 1)) * 2];
}

}  // namespace

void door_snapshot_take(ScreenSnapshot& shot)
{
    shot.fg = door_get_fg();
    shot.bg = door_get_bg();
    shot.row = video_cursor_row();
    shot.col = video_cursor_col();
    video_save(1, 1, video_rows, video_columns, shot.cells);
}

uint8_t door_snapshot_char(const ScreenSnapshot& shot, int16_t row, int16_t col)
{
    return cell_at(shot, row, col)[0];
}

namespace {

// The local interpreter redraws the window on the way.
void send_window(const ScreenSnapshot& shot)
{
    uint8_t last_attribute = 0;
    for (int16_t row = 1; row <= video_window_bottom; ++row) {
        // No line feed goes out between rows: a full row has to wrap by itself, so only the last
        // one is cut short.
        int16_t columns = row == video_window_bottom ? snapshot_last_row_columns : video_columns;
        for (int16_t col = 1; col <= columns; ++col) {
            const uint8_t* cell = cell_at(shot, row, col);
            if (door_session.ansi_enabled && cell[1] != last_attribute) {
                char sequence[16];
                door_puts(ansi_color_sequence(cell[1], sequence));
                last_attribute = cell[1];
            }
            door_putc(cell[0]);
        }
    }
}

}  // namespace

void door_snapshot_repaint(const ScreenSnapshot& shot)
{
    door_cls();
    send_window(shot);
    // The cells' own sequences have changed the colour, so the saved one comes after them.
    door_set_color(shot.fg, shot.bg);
    door_puts(" \b");
    door_goto(shot.col, shot.row);
}
