#include "door/output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "door/ansi.h"
#include "door/session.h"
#include "door/status_line.h"
#include "pc/serial.h"
#include "pc/video.h"

namespace {

constexpr size_t printf_buffer_size = 1024;
constexpr char ansi_digit_of_ibm[] = "04261537";

bool session_remote()
{
    return door_session.connect_baud != 0;
}

// What the caller gets for a byte: the byte, and after a line feed a
// carriage return.
struct CallerBytes {
    uint8_t bytes[2];
    int count;
};

CallerBytes caller_bytes(uint8_t c)
{
    return {{c, '\r'}, c == '\n' ? 2 : 1};
}

// The carrier, then the bytes, by the full way.
[[gnu::noinline]] bool send_full(uint8_t c)
{
    if (!serial_carrier())
        return false;
    CallerBytes out = caller_bytes(c);
    for (int i = 0; i < out.count; ++i)
        serial_putc(out.bytes[i]);
    return true;
}

// The bytes from the one the quick way did not take on, after the carrier
// was there: that one by the full way, the rest as serial_putc sends them.
[[gnu::noinline]] bool send_rest_full(CallerBytes out, int from)
{
    serial_tx_full(out.bytes[from]);
    for (int i = from + 1; i < out.count; ++i)
        serial_putc(out.bytes[i]);
    return true;
}

}  // namespace

// The usual byte takes the driver's quick way; where that does not serve,
// the byte goes on by the full way out of line, so that the quick way makes
// no call it would have to keep its registers across.
bool door_send_to_caller(uint8_t c)
{
    int16_t carrier;
    if (!serial_carrier_quick(carrier))
        return send_full(c);
    if (!carrier)
        return false;
    CallerBytes out = caller_bytes(c);
    for (int i = 0; i < out.count; ++i) {
        if (!serial_tx_quick(out.bytes[i]))
            return send_rest_full(out, i);
    }
    return true;
}

void door_puts(const char* s)
{
    for (; *s; ++s)
        door_putc(uint8_t(*s));
}

int door_printf(const char* format, ...)
{
    std::vector<char> buffer(printf_buffer_size);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    // A longer text is formatted again in full rather than cut off.
    if (length >= int(buffer.size())) {
        buffer.resize(size_t(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), format, again);
    }
    va_end(again);
    for (int i = 0; i < length; ++i)
        door_putc(uint8_t(buffer[size_t(i)]));
    return length;
}

char* ansi_color_sequence(uint8_t attribute, char* out)
{
    char* p = out;
    *p++ = 27;
    *p++ = '[';
    *p++ = '0';
    if (attribute & 0x80) {
        *p++ = ';';
        *p++ = '5';
    }
    if (attribute & 0x08) {
        *p++ = ';';
        *p++ = '1';
    }
    *p++ = ';';
    *p++ = '3';
    *p++ = ansi_digit_of_ibm[attribute & 7];
    *p++ = ';';
    *p++ = '4';
    *p++ = ansi_digit_of_ibm[(attribute >> 4) & 7];
    *p++ = 'm';
    *p = '\0';
    return out;
}

void door_set_color(int16_t fg, int16_t bg)
{
    if (!door_session.ansi_enabled)
        return;
    ansi_local_color(fg, bg);
    if (session_remote()) {
        char sequence[16];
        serial_puts(ansi_color_sequence(uint8_t(fg | (bg << 4)), sequence));
    }
}

void door_cls()
{
    if (door_session.ansi_enabled)
        door_printf("\x1b[2J");
    else
        door_putc(12);
    door_status_line();
}

void door_goto(int16_t col, int16_t row)
{
    if (door_session.ansi_enabled)
        door_printf("\x1b[%d;%dH", row, col);
}

int16_t door_get_fg()
{
    return local_fg;
}

int16_t door_get_bg()
{
    return local_bg;
}
