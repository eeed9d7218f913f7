#include "machine/host/keys.h"

#include <algorithm>
#include <cstring>

#include "machine/host/cp437.h"
#include "machine/host/utf8.h"

namespace {

constexpr uint8_t byte_esc = 0x1B;
constexpr uint8_t byte_del = 0x7F;

constexpr BiosKey key_esc{0x01, 0x1B};
constexpr BiosKey key_enter{0x1C, 0x0D};
constexpr BiosKey key_backspace{0x0E, 0x08};

// Extended keys: scan code, character 0.
constexpr uint8_t scan_f1 = 0x3B;  // F1-F10 are 3Bh-44h
constexpr uint8_t scan_f11 = 0x85;
constexpr uint8_t scan_f12 = 0x86;
constexpr uint8_t scan_home = 0x47;
constexpr uint8_t scan_up = 0x48;
constexpr uint8_t scan_pgup = 0x49;
constexpr uint8_t scan_left = 0x4B;
constexpr uint8_t scan_right = 0x4D;
constexpr uint8_t scan_end = 0x4F;
constexpr uint8_t scan_down = 0x50;
constexpr uint8_t scan_pgdn = 0x51;
constexpr uint8_t scan_ins = 0x52;
constexpr uint8_t scan_del = 0x53;
constexpr uint8_t scan_shift_tab = 0x0F;
constexpr uint8_t scan_alt_1 = 0x78;  // Alt+1 .. Alt+9, Alt+0 are 78h-81h
constexpr uint8_t scan_alt_minus = 0x82;
constexpr uint8_t scan_alt_equals = 0x83;

// Scan codes of the US keyboard for the printable ASCII characters 20h-7Eh;
// a shifted character shares the scan code of its key.
constexpr uint8_t ascii_scan[95] = {
    0x39, 0x02, 0x28, 0x04, 0x05, 0x06, 0x08, 0x28,  //   ! " # $ % & '
    0x0A, 0x0B, 0x09, 0x0D, 0x33, 0x0C, 0x34, 0x35,  // ( ) * + , - . /
    0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // 0 1 2 3 4 5 6 7
    0x09, 0x0A, 0x27, 0x27, 0x33, 0x0D, 0x34, 0x35,  // 8 9 : ; < = > ?
    0x03, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // @ A B C D E F G
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // H I J K L M N O
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // P Q R S T U V W
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x07, 0x0C,  // X Y Z [ \ ] ^ _
    0x29, 0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22,  // ` a b c d e f g
    0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18,  // h i j k l m n o
    0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11,  // p q r s t u v w
    0x2D, 0x15, 0x2C, 0x1A, 0x2B, 0x1B, 0x29,        // x y z { | } ~
};

BiosKey extended(uint8_t scan)
{
    return {scan, 0};
}

uint8_t letter_scan(uint8_t control)
{
    return ascii_scan['a' + control - 1 - 0x20];
}

// Alt with a key: its scan code and no character; the digit row and - =
// have codes of their own.
BiosKey alt_key(uint8_t c)
{
    if (c >= '1' && c <= '9')
        return extended(uint8_t(scan_alt_1 + (c - '1')));
    if (c == '0')
        return extended(scan_alt_1 + 9);
    if (c == '-')
        return extended(scan_alt_minus);
    if (c == '=')
        return extended(scan_alt_equals);
    return extended(ascii_scan[c - 0x20]);
}

// What came of the bytes at the start of the pending buffer.
struct KeyParse {
    size_t used;  // 0: not complete yet
    bool has_key;
    BiosKey key;
};

constexpr KeyParse parse_incomplete{0, false, {}};
KeyParse parse_key(size_t used, BiosKey key)
{
    return {used, true, key};
}
KeyParse parse_dropped(size_t used)
{
    return {used, false, {}};
}

// CSI n ~ (and rxvt's ^ and $ forms): the key by its number.
KeyParse tilde_key(size_t used, int number)
{
    switch (number) {
    case 1:
    case 7: return parse_key(used, extended(scan_home));
    case 2: return parse_key(used, extended(scan_ins));
    case 3: return parse_key(used, extended(scan_del));
    case 4:
    case 8: return parse_key(used, extended(scan_end));
    case 5: return parse_key(used, extended(scan_pgup));
    case 6: return parse_key(used, extended(scan_pgdn));
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return parse_key(used, extended(uint8_t(scan_f1 + number - 11)));
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return parse_key(used, extended(uint8_t(scan_f1 + 5 + number - 17)));
    case 23: return parse_key(used, extended(scan_f11));
    case 24: return parse_key(used, extended(scan_f12));
    default: return parse_dropped(used);
    }
}

// The cursor and function keys that end in a letter, the same after CSI and
// SS3; modifier parameters are ignored.
KeyParse letter_final_key(size_t used, uint8_t final)
{
    switch (final) {
    case 'A':
    case 'a': return parse_key(used, extended(scan_up));
    case 'B':
    case 'b': return parse_key(used, extended(scan_down));
    case 'C':
    case 'c': return parse_key(used, extended(scan_right));
    case 'D':
    case 'd': return parse_key(used, extended(scan_left));
    case 'H': return parse_key(used, extended(scan_home));
    case 'F': return parse_key(used, extended(scan_end));
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return parse_key(used, extended(uint8_t(scan_f1 + final - 'P')));
    default: return parse_dropped(used);
    }
}

bool is_csi_parameter(uint8_t c)
{
    return c >= 0x30 && c <= 0x3F;
}
bool is_csi_intermediate(uint8_t c)
{
    return c >= 0x20 && c <= 0x2F && c != '$';
}
// rxvt ends its shifted keys in $.
bool is_csi_final(uint8_t c)
{
    return (c >= 0x40 && c <= 0x7E) || c == '$';
}

// Longer numbers count as this, past every key number.
constexpr int key_number_ceiling = 1000;

KeyParse csi_key(const uint8_t* params, size_t length, uint8_t final, size_t used)
{
    int number = 0;
    size_t i = 0;
    for (; i < length && params[i] >= '0' && params[i] <= '9'; ++i)
        number = std::min(number * 10 + (params[i] - '0'), key_number_ceiling);
    bool numbers_only = true;
    for (size_t j = i; j < length; ++j)
        if (!(params[j] == ';' || (params[j] >= '0' && params[j] <= '9')))
            numbers_only = false;
    if (!numbers_only)
        return parse_dropped(used);
    if (final == '~' || final == '^' || final == '$')
        return tilde_key(used, number);
    if (final == 'Z')
        return parse_key(used, extended(scan_shift_tab));
    return letter_final_key(used, final);
}

// ESC [ [ A..E: F1-F5 of the Linux console.
KeyParse parse_linux_function_key(const uint8_t* p, size_t n)
{
    if (n < 4)
        return parse_incomplete;
    if (p[3] >= 'A' && p[3] <= 'E')
        return parse_key(4, extended(uint8_t(scan_f1 + p[3] - 'A')));
    return parse_dropped(4);
}

// p[0..1] is ESC [.
KeyParse parse_csi(const uint8_t* p, size_t n)
{
    if (n < 3)
        return parse_incomplete;
    if (p[2] == '[')
        return parse_linux_function_key(p, n);
    size_t i = 2;
    while (i < n && (is_csi_parameter(p[i]) || is_csi_intermediate(p[i])))
        ++i;
    if (i == n)
        return parse_incomplete;
    if (is_csi_final(p[i]))
        return csi_key(p + 2, i - 2, p[i], i + 1);
    // A byte no sequence holds: what came before it was Alt+[ or a broken
    // sequence; the byte itself is taken afresh.
    if (i == 2)
        return parse_key(2, alt_key('['));
    return parse_dropped(i);
}

// p[0..1] is ESC O; some terminals put a modifier digit before the final.
KeyParse parse_ss3(const uint8_t* p, size_t n)
{
    size_t i = 2;
    while (i < n && ((p[i] >= '0' && p[i] <= '9') || p[i] == ';'))
        ++i;
    if (i == n)
        return parse_incomplete;
    if (p[i] >= 0x40 && p[i] <= 0x7E)
        return letter_final_key(i + 1, p[i]);
    if (i == 2)
        return parse_key(2, alt_key('O'));
    return parse_dropped(i);
}

KeyParse parse_escape(const uint8_t* p, size_t n)
{
    if (n < 2)
        return parse_incomplete;
    uint8_t next = p[1];
    if (next == '[')
        return parse_csi(p, n);
    if (next == 'O')
        return parse_ss3(p, n);
    if (next > 0x20 && next < byte_del)
        return parse_key(2, alt_key(next));
    return parse_key(1, key_esc);
}

KeyParse parse_utf8(const uint8_t* p, size_t n)
{
    Utf8Step step = utf8_next(p, n);
    if (step.length == 0)
        return parse_incomplete;
    int code = step.valid ? cp437_from_unicode(step.c) : -1;
    if (code < 0)
        return parse_dropped(step.length);
    return parse_key(step.length, key_for_character(uint8_t(code)));
}

KeyParse parse_pending(const uint8_t* p, size_t n)
{
    uint8_t c = p[0];
    if (c == byte_esc)
        return parse_escape(p, n);
    if (c >= 0x80)
        return parse_utf8(p, n);
    if (c == '\n')
        return parse_key(1, key_enter);
    if (c == byte_del)
        return parse_key(1, key_backspace);
    return parse_key(1, key_for_character(c));
}

void take_complete_keys(KeyDecoder& decoder, std::vector<BiosKey>& out)
{
    while (decoder.count > 0) {
        KeyParse parse = parse_pending(decoder.pending, decoder.count);
        if (parse.used == 0)
            return;
        if (parse.has_key)
            out.push_back(parse.key);
        decoder.count -= parse.used;
        std::memmove(decoder.pending, decoder.pending + parse.used, decoder.count);
    }
}

// A sequence longer than the buffer is no key: keep just a head that is
// dropped when the sequence ends.
void shorten_overlong_sequence(KeyDecoder& decoder)
{
    static constexpr uint8_t dropped_head[] = {byte_esc, '[', '?'};
    std::memcpy(decoder.pending, dropped_head, sizeof dropped_head);
    decoder.count = sizeof dropped_head;
}

}  // namespace

void key_decoder_feed(KeyDecoder& decoder, const uint8_t* bytes, size_t count, std::vector<BiosKey>& out)
{
    for (size_t i = 0; i < count; ++i) {
        if (decoder.count == sizeof decoder.pending)
            shorten_overlong_sequence(decoder);
        decoder.pending[decoder.count++] = bytes[i];
        take_complete_keys(decoder, out);
    }
}

void key_decoder_flush(KeyDecoder& decoder, std::vector<BiosKey>& out)
{
    if (decoder.count == 1 && decoder.pending[0] == byte_esc)
        out.push_back(key_esc);
    else if (decoder.count == 2 && decoder.pending[0] == byte_esc)
        out.push_back(alt_key(decoder.pending[1]));
    decoder.count = 0;
}

BiosKey key_for_character(uint8_t character)
{
    if (character >= 0x20 && character < byte_del)
        return {ascii_scan[character - 0x20], character};
    switch (character) {
    case 0x00: return {0x03, 0x00};  // Ctrl+@
    case 0x08: return key_backspace;
    case 0x09: return {0x0F, 0x09};
    case 0x0A: return {0x1C, 0x0A};  // Ctrl+Enter
    case 0x0D: return key_enter;
    case 0x1B: return key_esc;
    case 0x1C: return {0x2B, 0x1C};          // Ctrl+backslash
    case 0x1D: return {0x1B, 0x1D};          // Ctrl+]
    case 0x1E: return {0x07, 0x1E};          // Ctrl+^
    case 0x1F: return {0x0C, 0x1F};          // Ctrl+_
    case byte_del: return {0x0E, byte_del};  // Ctrl+Backspace
    default: break;
    }
    if (character < 0x20)
        return {letter_scan(character), character};
    // Typed on the numeric keypad with Alt held: no scan code.
    return {0x00, character};
}
