#include "machine/host/line_charset.h"

#include <cstring>

#include "machine/host/cp437.h"

namespace {

constexpr uint8_t cp437_high = 0x80;
constexpr uint8_t no_form = '?';
constexpr uint8_t esc = 0x1B;
constexpr uint8_t form_feed = 0x0C;
constexpr uint8_t del = 0x7F;
constexpr uint8_t backspace = 0x08;
constexpr char clear_and_home[] = "\x1b[2J\x1b[H";
constexpr char default_colours[] = "0;37;40";  // light grey on black

// The nearest ASCII of each CP437 glyph: the control range (where the PC
// acts on BEL, BS, TAB, LF, FF, CR and ESC, which never come here), then
// 80h-FFh. Box drawing is + - |, shades and blocks are #.
constexpr char ascii_of_low[] = " oo*****   o  ?*><|!PS-|^v> L-^v";
constexpr char ascii_of_high[] = "CueaaaaceeeiiiAA"
                                 "EaAooouuyOUcLYPf"
                                 "aiounNao?--?\?!<>"
                                 "###|++++++|+++++"
                                 "++++-++++++++-++"
                                 "+++++++++++#####"
                                 "aBGpSsutFOOd?fen"
                                 "=?><?\?/~o..vn2# ";
static_assert(sizeof ascii_of_low - 1 == 32 && sizeof ascii_of_high - 1 == 128);

// The bytes the PC's screen acts on rather than draws.
bool local_control(uint8_t b)
{
    switch (b) {
    case 7:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case esc:
    case del: return true;
    default: return false;
    }
}

size_t put_text(uint8_t* out, const char* text, size_t length)
{
    std::memcpy(out, text, length);
    return length;
}

// A drawn glyph, as the caller's terminal shows it.
size_t put_glyph(const LineCharset& charset, uint8_t cp437, uint8_t* out)
{
    if (cp437 >= 0x20 && cp437 < del) {
        out[0] = cp437;
        return 1;
    }
    if (charset.kind == line_utf8)
        return utf8_encode(cp437_to_unicode(cp437), out);
    out[0] = uint8_t(cp437 < 0x20 ? ascii_of_low[cp437] : ascii_of_high[cp437 - cp437_high]);
    return 1;
}

bool all_zeros(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != '0')
            return false;
    return true;
}

// SGR's parameters (p, n bytes of digits and ';'): after the last reset
// (0, or empty) light grey on black is set explicitly, unless the sequence
// sets both colours itself after it. The sequence with its final byte into
// out.
size_t put_colour_sequence(const uint8_t* p, size_t n, uint8_t* out)
{
    size_t reset_start = 0, reset_end = 0;
    bool reset = false, foreground = false, background = false;
    for (size_t start = 0; start <= n;) {
        size_t end = start;
        while (end < n && p[end] != ';')
            end++;
        if (all_zeros(p + start, end - start)) {
            reset = true;
            reset_start = start;
            reset_end = end;
            foreground = background = false;
        } else if (end - start == 2 && (p[start] == '3' || p[start] == '4') && p[start + 1] <= '7') {
            (p[start] == '3' ? foreground : background) = true;
        }
        start = end + 1;
    }
    size_t length = put_text(out, "\x1b[", 2);
    if (!reset || (foreground && background)) {
        length += put_text(out + length, reinterpret_cast<const char*>(p), n);
    } else {
        length += put_text(out + length, reinterpret_cast<const char*>(p), reset_start);
        length += put_text(out + length, default_colours, sizeof default_colours - 1);
        length += put_text(out + length, reinterpret_cast<const char*>(p + reset_end), n - reset_end);
    }
    out[length++] = 'm';
    return length;
}

// The held sequence has its final byte: out as it is, or changed.
size_t end_sequence(LineCharset& charset, uint8_t* out)
{
    const uint8_t* params = charset.sequence + 2;
    size_t n = charset.sequence_length - 3;
    uint8_t final = charset.sequence[charset.sequence_length - 1];
    charset.sequence_length = 0;
    bool plain = true;
    for (size_t i = 0; i < n; ++i)
        plain = plain && ((params[i] >= '0' && params[i] <= '9') || params[i] == ';');
    if (plain && final == 'm')
        return put_colour_sequence(params, n, out);
    size_t length = put_text(out, reinterpret_cast<const char*>(charset.sequence), n + 3);
    // ANSI.SYS and the BBS terminals home the cursor on ESC[2J; a terminal of
    // today leaves it where it was.
    if (final == 'J' && n == 1 && params[0] == '2')
        length += put_text(out + length, clear_and_home + 4, sizeof clear_and_home - 5);
    return length;
}

// One more byte of a held escape sequence; false when the byte is no part
// of it (the held bytes are then in out as they came).
bool continue_sequence(LineCharset& charset, uint8_t b, uint8_t* out, size_t& length)
{
    size_t at = charset.sequence_length;
    bool part = at == 1 ? b == '[' : b >= 0x20 && b <= 0x7E;
    if (part && at < line_sequence_held_max) {
        charset.sequence[charset.sequence_length++] = b;
        if (at >= 2 && b >= 0x40)
            length = end_sequence(charset, out);
        return true;
    }
    length = put_text(out, reinterpret_cast<const char*>(charset.sequence), at);
    charset.sequence_length = 0;
    return false;
}

// The first character held, once it is complete: its CP437 byte into out.
bool take_character(LineCharset& charset, uint8_t& out)
{
    Utf8Step step = utf8_next(charset.held, charset.held_count);
    if (step.length == 0)
        return false;
    int code = step.valid ? cp437_from_unicode(step.c) : -1;
    // The glyphs of the control codes are no control bytes when typed.
    out = code >= cp437_high ? uint8_t(code) : no_form;
    charset.held_count -= step.length;
    std::memmove(charset.held, charset.held + step.length, charset.held_count);
    return true;
}

// A utf8 line's received byte; the bytes it completes into out.
size_t decode(LineCharset& charset, uint8_t b, uint8_t* out, int64_t now_us)
{
    if (b < cp437_high && charset.held_count == 0) {
        out[0] = b;
        return 1;
    }
    if (charset.held_count == 0)
        charset.held_since_us = now_us;
    charset.held[charset.held_count++] = b;
    size_t produced = 0;
    while (charset.held_count > 0) {
        if (charset.held[0] < cp437_high) {
            out[produced++] = charset.held[0];
            charset.held_count--;
            std::memmove(charset.held, charset.held + 1, charset.held_count);
        } else if (take_character(charset, out[produced])) {
            produced++;
        } else {
            break;
        }
    }
    if (produced > 0 && charset.held_count > 0)
        charset.held_since_us = now_us;  // what is held now began with this byte
    return produced;
}

}  // namespace

size_t line_charset_transmit(LineCharset& charset, uint8_t cp437, uint8_t out[line_charset_out_max])
{
    if (charset.kind == line_cp437) {
        out[0] = cp437;
        return 1;
    }
    size_t length = 0;
    if (charset.sequence_length > 0 && continue_sequence(charset, cp437, out, length))
        return length;
    if (cp437 == esc) {
        charset.sequence[0] = esc;
        charset.sequence_length = 1;
        return length;
    }
    if (cp437 == form_feed)
        return length + put_text(out + length, clear_and_home, sizeof clear_and_home - 1);
    if (local_control(cp437)) {
        out[length] = cp437;
        return length + 1;
    }
    return length + put_glyph(charset, cp437, out + length);
}

size_t line_charset_receive(LineCharset& charset, const uint8_t* bytes, size_t count, uint8_t* out, int64_t now_us)
{
    size_t produced = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        size_t n = charset.kind == line_utf8 ? decode(charset, b, out + produced, now_us) : (out[produced] = b, 1);
        // Backspace on a terminal of today sends DEL.
        for (size_t k = produced; k < produced + n; ++k)
            if (charset.kind != line_cp437 && out[k] == del)
                out[k] = backspace;
        produced += n;
    }
    return produced;
}

size_t line_charset_give_up_due(LineCharset& charset, int64_t now_us, uint8_t* out)
{
    if (charset.held_count == 0 || now_us - charset.held_since_us < line_charset_rest_wait_us)
        return 0;
    charset.held_count = 0;
    out[0] = no_form;
    return 1;
}
