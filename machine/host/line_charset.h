// The character set of a line whose caller has a terminal of today rather
// than a BBS terminal, as a terminal server between the modem and the PC
// would translate: on a utf8 line the PC's CP437 goes out as UTF-8 and what
// the caller types comes in as CP437; on an ascii line (a terminal that
// takes neither, such as an 8-bit xterm) every CP437 character goes out as
// its nearest ASCII and what the caller types comes in as typed.
// Such a terminal differs from a BBS terminal in more than its characters,
// and the line makes up for that, so that the caller sees what the sysop
// sees: every byte the PC's screen draws as a glyph goes out as that glyph
// (the control bytes the PC acts on, BEL, BS, TAB, LF, FF, CR, ESC and DEL,
// keep their meaning); a clear (ESC[2J, form feed) also homes the cursor; a
// colour reset sets light grey on black, the BBS terminal's default, instead
// of the terminal's own; and the DEL that Backspace sends arrives as BS.
#pragma once
#include <cstddef>
#include <cstdint>

#include "machine/host/utf8.h"

enum LineCharsetKind : uint8_t { line_cp437, line_utf8, line_ascii };

// An escape sequence the PC sends is held until its final byte: it goes out
// changed or as it came, and one longer than this is no sequence we change.
constexpr size_t line_sequence_held_max = 32;
// A received character whose rest has not come gives up after this long, as
// '?': a real link may pause that long inside one.
constexpr int64_t line_charset_rest_wait_us = 500000;

struct LineCharset {
    LineCharsetKind kind;
    uint8_t held[utf8_max_length];  // a received character whose rest has not come
    size_t held_count;
    int64_t held_since_us;
    uint8_t sequence[line_sequence_held_max];  // an escape sequence being transmitted
    size_t sequence_length;
};

// The most bytes the caller gets for one byte the PC transmits.
constexpr size_t line_charset_out_max = line_sequence_held_max + 16;

// What the caller gets for the byte the PC transmits; the number of bytes.
size_t line_charset_transmit(LineCharset& charset, uint8_t cp437, uint8_t out[line_charset_out_max]);
// The caller's bytes as the PC receives them at now_us, into out (room for
// count + 1: a character held from before may end there as '?'). On a utf8
// line a character with no CP437 form above the ASCII range, or a broken
// sequence, is '?'.
size_t line_charset_receive(LineCharset& charset, const uint8_t* bytes, size_t count, uint8_t* out, int64_t now_us);
// At now_us: a held character whose rest is overdue is '?' (out has room
// for one); 0 while none is.
size_t line_charset_give_up_due(LineCharset& charset, int64_t now_us, uint8_t* out);
