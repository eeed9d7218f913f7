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
// carriage return. Each from the `from`th on goes to `send`, until one is
// refused: its place, or -1 when all were sent.
template <class Send> inline int send_caller_bytes(uint8_t c, int from, Send send)
{
    if (from == 0 && !send(c))
        return 0;
    if (c == '\n' && !send(uint8_t('\r')))
        return 1;
    return -1;
}

// The carrier, then the bytes, by the full way.
[[gnu::noinline]] bool send_full(uint8_t c)
{
    if (!serial_carrier())
        return false;
    send_caller_bytes(c, 0, [](uint8_t b) {
        serial_putc(b);
        return true;
    });
    return true;
}

// The bytes from the one the quick way refused on, after the carrier was
// there: that one by the full way, the rest as serial_putc sends them.
[[gnu::noinline]] bool send_rest_full(uint8_t c, int from)
{
    bool refused_one = true;
    send_caller_bytes(c, from, [&refused_one](uint8_t b) {
        if (refused_one)
            serial_tx_full(b);
        else
            serial_putc(b);
        refused_one = false;
        return true;
    });
    return true;
}

}  // namespace

// The usual byte takes the driver's quick way; where that does not serve,
// the byte goes on by the full way out of line, so that the quick way makes
// no call it would have to keep its registers across.
// The carrier's look and the byte go as one run where they can; flattened,
// so that the run's steps stay inline.
[[gnu::flatten]] bool door_send_to_caller(uint8_t c)
{
    bool carrier;
    int from = 0;
    if (serial_carrier_tx_quick(c, carrier)) {
        from = 1;
    } else {
        int16_t carrier_apart;
        if (!serial_carrier_quick(carrier_apart))
            return send_full(c);
        carrier = carrier_apart != 0;
    }
    if (!carrier)
        return false;
    int refused = send_caller_bytes(c, from, [](uint8_t b) { return serial_tx_quick(b); });
    return refused < 0 || send_rest_full(c, refused);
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
