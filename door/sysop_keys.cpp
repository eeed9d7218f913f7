#include <cstdint>

#include "door/output.h"
#include "door/session.h"
#include "door/status.h"
#include "machine/runtime.h"
#include "pc/command.h"
#include "pc/video.h"

constexpr uint16_t key_extended = 256;  // 256 + scan code
constexpr uint16_t key_alt_d = 288;
constexpr uint16_t key_f6 = 320;
constexpr uint16_t key_f7 = 321;
constexpr uint16_t key_f9 = 323;
constexpr uint16_t key_home = 327;

constexpr int16_t minutes_per_key = 5;
constexpr int16_t caller_rows = video_window_bottom;
constexpr int16_t last_row_columns = 78;  // the 80th would scroll the caller's screen
constexpr uint8_t blank_attribute = 7;

struct ScreenSnapshot {
    uint8_t cells[video_rows * video_columns * 2];
    int16_t fg, bg;
    int16_t row, col;
};

static void change_minutes(int16_t minutes)
{
    door_session.minutes_allowed = int16_t(door_session.minutes_allowed + minutes);
    door_status_line();
}

static void toggle_help()
{
    status_help_shown = status_help_shown ? 0 : 1;
    door_status_line();
}

static void take_snapshot(ScreenSnapshot& shot)
{
    shot.fg = local_fg;
    shot.bg = local_bg;
    shot.row = video_cursor_row();
    shot.col = video_cursor_col();
    video_save(1, 1, video_rows, video_columns, shot.cells);
}

static void run_shell_in_place()
{
    char directory[door_text_size];
    int drive = dos_getdisk();
    bool have_directory = dos_getcwd(directory, sizeof directory);

    video_fill(1, 1, video_rows, video_columns, ' ', blank_attribute);
    video_cursor_move(1, 1);
    dos_printf("Type EXIT to return to the door.....\n");
    command_shell();

    // A failure to get back is not reported: the session goes on.
    dos_setdisk(drive);
    if (have_directory)
        dos_chdir(directory);
}

// Sends the saved text window to the caller; the local interpreter redraws
// it on the way.
static void repaint_caller(const ScreenSnapshot& shot)
{
    door_cls();
    uint8_t last_attribute = 0;
    for (int16_t row = 1; row <= caller_rows; ++row) {
        int16_t columns = row == caller_rows ? last_row_columns : video_columns;
        for (int16_t col = 1; col <= columns; ++col) {
            const uint8_t* cell = &shot.cells[((row - 1) * video_columns + (col - 1)) * 2];
            if (door_session.ansi_enabled && cell[1] != last_attribute) {
                char sequence[16];
                door_printf("%s", ansi_color_sequence(cell[1], sequence));
                last_attribute = cell[1];
            }
            door_putc(cell[0]);
        }
    }
}

static void dos_shell()
{
    ScreenSnapshot shot;
    take_snapshot(shot);
    door_set_color(14, 0);  // yellow on black
    door_printf("\nYour sysop has dropped to DOS.....\n");

    run_shell_in_place();

    video_restore(1, 1, video_rows, video_columns, shot.cells);
    video_cursor_move(shot.row, shot.col);
    repaint_caller(shot);
    door_set_color(shot.fg, shot.bg);
    door_printf(" \b");
    door_goto(shot.col, shot.row);
}

uint16_t door_sysop_key()
{
    uint16_t key = kbd_get_key();
    if (key < key_extended)
        return key;
    switch (key) {
    case key_alt_d:
        dos_shell();
        return 0;
    case key_f6:
        change_minutes(-minutes_per_key);
        return 0;
    case key_f7:
        change_minutes(minutes_per_key);
        return 0;
    case key_f9:
        dos_exit(0);
    case key_home:
        toggle_help();
        return 0;
    default:
        return key;
    }
}
