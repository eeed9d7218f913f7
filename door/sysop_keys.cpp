/*
 * Takes one key from the local keyboard and carries it out if it is a sysop command. A handled key
 * comes back as 0, on which door_getc starts its wait afresh with a new idle count; other keys
 * pass through as door input. The DOS shell is wrapped in a snapshot, so that both screens can be
 * rebuilt when it ends.
 */
#include "door/sysop_keys.h"

#include <cstdint>

#include "door/chat.h"
#include "door/output.h"
#include "door/screen_snapshot.h"
#include "door/session.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "pc/command.h"
#include "pc/video.h"

constexpr uint16_t key_extended = 256;  // 256 + scan code
// Alt-D has scan code 32, hence 256 + 32 = 288.
constexpr uint16_t key_alt_d = 288;
constexpr uint16_t key_f6 = 320;
constexpr uint16_t key_f7 = 321;
constexpr uint16_t key_f9 = 323;
constexpr uint16_t key_f10 = 324;
constexpr uint16_t key_home = 327;

constexpr int16_t minutes_per_key = 5;
constexpr uint8_t blank_attribute = 7;

namespace {

void change_minutes(int16_t minutes)
{
    // Moves the limit and leaves the clock alone: F6 turns 60 minutes into 55. If that leaves less
    // than 1 minute, door_getc ends the session while it waits.
    door_session.minutes_allowed = int16_t(door_session.minutes_allowed + minutes);
    door_status_line();
}

void toggle_help()
{
    status_help_shown = status_help_shown ? 0 : 1;
    door_status_line();
}

void run_shell_in_place()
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
    // Without a directory read beforehand the buffer holds nothing usable. The drive is selected
    // first, as the path belongs to it.
    if (have_directory)
        dos_chdir(directory);
}

void dos_shell()
{
    ScreenSnapshot shot;
    // Taken before the notice is printed, so the repaint does not bring the notice back.
    door_snapshot_take(shot);
    door_set_color(14, 0);  // yellow on black
    door_printf("\nYour sysop has dropped to DOS.....\n");

    run_shell_in_place();

    video_restore(1, 1, video_rows, video_columns, shot.cells);
    video_cursor_move(shot.row, shot.col);
    door_snapshot_repaint(shot);
}

}  // namespace

uint16_t door_sysop_key()
{
    uint16_t key = kbd_get_key();
    if (key < key_extended)
        return key;
    switch (key) {
    case key_alt_d: dos_shell(); return 0;
    case key_f6: change_minutes(-minutes_per_key); return 0;
    case key_f7: change_minutes(minutes_per_key); return 0;
    // dos_exit does not return, so control cannot fall into the chat case.
    case key_f9: dos_exit(0);
    case key_f10:
        // During a chat F10 is swallowed instead of opening a second chat inside the first.
        if (!chat_active)
            door_chat();
        return 0;
    case key_home: toggle_help(); return 0;
    default: return key;
    }
}
