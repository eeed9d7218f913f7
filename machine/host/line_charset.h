// The character set of a line whose caller's terminal speaks UTF-8, as a
// terminal server between the modem and the PC would translate: the PC's
// CP437 goes out as UTF-8, and what the caller types comes in as CP437.
// Bytes below 80h (text, control bytes, escape sequences) pass unchanged,
// but for a clear: ANSI.SYS and the BBS terminals home the cursor on ESC[2J,
// a UTF-8 terminal leaves it where it was, so ESC[H follows it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "machine/host/utf8.h"

// A received character whose rest has not come yet; how much of ESC[2J the
// PC has transmitted.
struct LineCharset {
    uint8_t held[utf8_max_length];
    size_t held_count;
    size_t clear_sent;
};

// The most bytes the caller gets for one byte the PC transmits.
constexpr size_t line_charset_out_max = utf8_max_length > 4 ? utf8_max_length : 4;

// What the caller gets for the byte the PC transmits; the number of bytes.
size_t line_charset_transmit(LineCharset& charset, uint8_t cp437, uint8_t out[line_charset_out_max]);
// The caller's bytes as the PC receives them, into out (room for count + 1:
// a character held from before may end there as '?'). A character with no
// CP437 form above the ASCII range, or a broken sequence, is '?'.
size_t line_charset_receive(LineCharset& charset, const uint8_t* bytes, size_t count, uint8_t* out);
bool line_charset_holding(const LineCharset& charset);
// The rest did not come: the held character is '?' (out has room for one).
size_t line_charset_give_up(LineCharset& charset, uint8_t* out);
