#include "tools/kelvmon/glyphs.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstring>

#include "machine/host/cp437.h"
#include "machine/host/screen_paint.h"
#include "machine/host/utf8.h"

char ascii_stand_in(uint8_t code)
{
    // Letters without their accents, box lines as + - | =, blocks and shades
    // as # and :.
    static const char low[] = " oo****.#o#*****><|!PS-|^v><L-^v";  // 00h-1Fh
    static const char high[] = "CueaaaaceeeiiiAAEaAooouuyOUcLYPf"  // 80h-9Fh
                               "aiounNao?--?"
                               "?!<>.:#|++++++|+++++"               // A0h-BFh
                               "++++-++++++++=+++++++++++++#####"   // C0h-DFh
                               "aBGpSsutFTOd8fen=+><()/~o..vn2# ";  // E0h-FFh
    static_assert(sizeof low == 33 && sizeof high == 129);
    if (code < 0x20)
        return low[code];
    if (code < 0x7F)
        return char(code);
    if (code == 0x7F)
        return '^';
    return high[code - 0x80];
}

bool locale_takes_utf8()
{
    // As for the other programs' standard output.
    const char* saved = setlocale(LC_CTYPE, nullptr);
    std::string before = saved ? saved : "C";
    setlocale(LC_CTYPE, "");
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    setlocale(LC_CTYPE, before.c_str());
    return utf8;
}

const uint8_t* shown_screen(bool utf8, const uint8_t* screen, uint8_t* stand_ins)
{
    if (utf8)
        return screen;
    for (int at = 0; at < paint_bytes; at += 2) {
        stand_ins[at] = uint8_t(ascii_stand_in(screen[at]));
        stand_ins[at + 1] = screen[at + 1];
    }
    return stand_ins;
}

std::string shown_cp437(bool utf8, std::string text)
{
    if (!utf8)
        for (char& c : text)
            c = ascii_stand_in(uint8_t(c));
    return text;
}

std::string shown_utf8(bool utf8, const std::string& text)
{
    std::string shown;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    for (size_t at = 0; at < n;) {
        if (p[at] < 0x80) {
            shown += p[at] < 0x20 || p[at] == 0x7F ? '?' : char(p[at]);
            ++at;
            continue;
        }
        Utf8Step step = utf8_next(p + at, n - at);
        if (step.length == 0 || !step.valid || (step.c >= 0x80 && step.c < 0xA0)) {
            shown += '?';
            at += step.length ? step.length : n - at;
            continue;
        }
        if (utf8) {
            shown.append(text, at, step.length);
        } else {
            int code = cp437_from_unicode(step.c);
            shown += code < 0 ? '?' : ascii_stand_in(uint8_t(code));
        }
        at += step.length;
    }
    return shown;
}

std::string fitted(const std::string& text, int width, bool padded)
{
    int shown = 0;
    for (size_t at = 0; at < text.size(); ++at)
        if ((uint8_t(text[at]) & 0xC0) != 0x80 && shown++ == width)
            return text.substr(0, at);
    return padded ? text + std::string(size_t(std::max(width - shown, 0)), ' ') : text;
}
