/*
 * Paints the two status rows straight onto the local screen, past door_putc, so nothing of them
 * reaches the caller. Each call redraws both rows from door_session and the session clock, and
 * status_help_shown picks the view, so whoever changes shown data calls door_status_line again.
 */
#include "door/status_line.h"

#include <cstdio>
#include <cstring>

#include "door/session.h"
#include "pc/video.h"

int16_t status_help_shown = 0;

namespace {

constexpr int16_t status_top = 24;
constexpr int16_t status_bottom = 25;
constexpr uint8_t status_attribute = 112;  // black on light grey
constexpr size_t scratch_size = 256;

void write_centred(int16_t row, int16_t centre, const char* text)
{
    // "(LOCAL)" has 7 characters, so around column 55 it starts at 55 - 3 = 52 and ends at 58.
    video_write(row, int16_t(centre - int16_t(std::strlen(text)) / 2), text);
}

void draw_caller_data()
{
    char scratch[scratch_size];
    // Read once, so that time on and time left agree even if a minute passes during the drawing.
    int16_t time_on = door_time_on();

    video_write(status_top, 2, door_session.caller_name);
    write_centred(status_top, 40, door_session.program_title);
    std::snprintf(scratch, sizeof scratch, "Time On  : %3d", time_on);
    video_write(status_top, 66, scratch);

    std::snprintf(scratch, sizeof scratch, "Security Level: %d", door_session.security_level);
    video_write(status_bottom, 2, scratch);
    video_write(status_bottom, 33, "[HOME] For Help");
    // A caller at 2400 through a FOSSIL driver shows as "(2400F)".
    if (door_session.connect_baud == 0)
        std::snprintf(scratch, sizeof scratch, "(LOCAL)");
    else
        std::snprintf(scratch, sizeof scratch, "(%ld%s)", long(door_session.connect_baud),
                      door_session.fossil_active ? "F" : "");
    write_centred(status_bottom, 55, scratch);
    std::snprintf(scratch, sizeof scratch, "Time Left: %3d", door_session.minutes_allowed - time_on);
    video_write(status_bottom, 66, scratch);
}

void draw_key_summary()
{
    video_write(status_top, 2, "[F6] Take 5 Minutes");
    video_write(status_top, 30, "[ALT]+[D] Drop To DOS");
    video_write(status_top, 65, "[F9] Quit Door");
    video_write(status_bottom, 2, "[F7] Give 5 Minutes");
    video_write(status_bottom, 30, "[F10] Chat Mode");
}

}  // namespace

void door_status_line()
{
    video_cursor_hide();
    // The door's own output continues from this position, so it is taken before the drawing and
    // put back afterwards.
    int16_t col = video_cursor_col();
    int16_t row = video_cursor_row();
    video_fill(status_top, 1, status_bottom, video_columns, ' ', status_attribute);
    if (status_help_shown)
        draw_key_summary();
    else
        draw_caller_data();
    video_cursor_move(row, col);
    video_cursor_show();
}
