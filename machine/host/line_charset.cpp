#include "machine/host/line_charset.h"

#include <cstring>

#include "machine/host/cp437.h"

namespace {

constexpr uint8_t cp437_high = 0x80;
constexpr uint8_t no_form = '?';
constexpr char clear_screen[] = "\x1b[2J";
constexpr char cursor_home[] = "\x1b[H";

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

}  // namespace

size_t line_charset_transmit(LineCharset& charset, uint8_t cp437, uint8_t out[line_charset_out_max])
{
    if (cp437 >= cp437_high) {
        charset.clear_sent = 0;
        return utf8_encode(cp437_to_unicode(cp437), out);
    }
    out[0] = cp437;
    if (cp437 != uint8_t(clear_screen[charset.clear_sent]))
        charset.clear_sent = 0;
    if (cp437 == uint8_t(clear_screen[charset.clear_sent]))
        charset.clear_sent++;
    if (charset.clear_sent < sizeof clear_screen - 1)
        return 1;
    charset.clear_sent = 0;
    std::memcpy(out + 1, cursor_home, sizeof cursor_home - 1);
    return sizeof cursor_home;
}

size_t line_charset_receive(LineCharset& charset, const uint8_t* bytes, size_t count, uint8_t* out)
{
    size_t produced = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        if (b < cp437_high && charset.held_count == 0) {
            out[produced++] = b;
            continue;
        }
        charset.held[charset.held_count++] = b;
        while (charset.held_count > 0) {
            if (charset.held[0] < cp437_high) {
                out[produced++] = charset.held[0];
                charset.held_count--;
                std::memmove(charset.held, charset.held + 1, charset.held_count);
            } else if (!take_character(charset, out[produced])) {
                break;
            } else {
                produced++;
            }
        }
    }
    return produced;
}

bool line_charset_holding(const LineCharset& charset)
{
    return charset.held_count > 0;
}

size_t line_charset_give_up(LineCharset& charset, uint8_t* out)
{
    if (charset.held_count == 0)
        return 0;
    charset.held_count = 0;
    out[0] = no_form;
    return 1;
}
