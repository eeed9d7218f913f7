// Door output: every byte goes to the local screen and, in a remote session
// with carrier, to the caller. Colour and cursor only for ANSI callers.
#pragma once
#include <cstdint>

#include "door/ansi.h"
#include "door/session.h"

// The caller's side of door_putc, in a remote session: the byte, when
// carrier is there (a line feed followed by a carriage return). False when
// the carrier is gone.
bool door_send_to_caller(uint8_t c);

// door_putc, and whether the caller is still there: false in a remote
// session whose carrier is gone, so that long output need not go on.
inline bool door_putc_carried(uint8_t c)
{
    ansi_local_putc(c);
    return door_session.connect_baud == 0 || door_send_to_caller(c);
}
// Inline: every byte the door shows comes through here.
inline void door_putc(uint8_t c)
{
    door_putc_carried(c);
}
void door_puts(const char* s);
int door_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void door_set_color(int16_t fg, int16_t bg);
void door_cls();
void door_goto(int16_t col, int16_t row);
int16_t door_get_fg();
int16_t door_get_bg();
// Writes the colour sequence of an attribute (at most 14 characters and NUL).
char* ansi_color_sequence(uint8_t attribute, char* out);
