/*
 * Decodes and encodes single UTF-8 characters without keeping state, so a caller left with a
 * partial sequence keeps its bytes and tries again when more have come.
 */
#include "machine/host/utf8.h"

Utf8Step utf8_next(const uint8_t* p, size_t n)
{
    uint8_t lead = p[0];
    size_t length;
    char32_t c;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        // 80h-C1h and F5h-FFh start no valid sequence; one byte is taken so that the caller moves
        // on.
        return {1, 0, false};
    }
    for (size_t i = 1; i < length; ++i) {
        if (i == n)
            return {0, 0, false};
        if ((p[i] & 0xC0) != 0x80)
            return {i, 0, false};  // the byte at i starts what follows
        c = (c << 6) | (p[i] & 0x3F);
    }
    constexpr char32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 gives 0, below 800h, and is overlong; ED A0 80 gives D800h, a surrogate.
    bool valid = c >= shortest[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    return {length, c, valid};
}

size_t utf8_encode(char32_t c, uint8_t out[utf8_max_length])
{
    if (c < 0x80) {
        out[0] = uint8_t(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = uint8_t(0xC0 | (c >> 6));
        out[1] = uint8_t(0x80 | (c & 0x3F));
        return 2;
    }
    // 20ACh becomes E2 82 AC.
    if (c < 0x10000) {
        out[0] = uint8_t(0xE0 | (c >> 12));
        out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
        out[2] = uint8_t(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = uint8_t(0xF0 | (c >> 18));
    out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
    out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[3] = uint8_t(0x80 | (c & 0x3F));
    return 4;
}
