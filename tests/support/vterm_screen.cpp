/*
 * Translates libvterm's screen into the tests' terms. Each cell becomes a PtyCell, from which the
 * attribute and the CP437 row text are derived; the text search works on those rows, while the
 * dump takes UTF-8 straight from libvterm. The size is asked for on each call, so a resized screen
 * is read at its current size.
 */
#include "tests/support/vterm_screen.h"

#include "machine/host/cp437.h"

namespace {

int colour_index(const VTermColor& c, bool foreground)
{
    // Tested first, because a default colour also carries a colour value of its own.
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c))
        return -1;
    if (VTERM_COLOR_IS_INDEXED(&c))
        return c.indexed.idx;
    return -1;
}

// Terminal colour 0-7 (red 1, blue 4) to IBM colour (blue 1, red 4).
constexpr int ibm_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

PtyCell vterm_screen_cell(VTermScreen* screen, int row, int col)
{
    VTermScreenCell cell{};
    // libvterm counts rows and columns from 0.
    vterm_screen_get_cell(screen, VTermPos{row - 1, col - 1}, &cell);
    PtyCell result;
    result.ch = cell.chars[0] ? char32_t(cell.chars[0]) : U' ';
    result.fg = colour_index(cell.fg, true);
    result.bg = colour_index(cell.bg, false);
    result.bold = cell.attrs.bold;
    result.blink = cell.attrs.blink;
    result.reverse = cell.attrs.reverse;
    return result;
}

int vterm_cell_attribute(const PtyCell& cell)
{
    // Backgrounds above 7 have no place in the attribute, since bit 7 is blink; -1 for a default
    // fails here too.
    if (cell.fg < 0 || cell.fg > 15 || cell.bg < 0 || cell.bg > 7)
        return -1;
    // Bright red 9 on blue 4 gives 4 | 8 = 12 and 1 << 4, together 0x1C.
    int fg = ibm_of_ansi[cell.fg & 7] | (cell.fg & 8);
    if (cell.bold)
        fg |= 8;  // a terminal of eight colours shows bright as bold
    return fg | ibm_of_ansi[cell.bg] << 4 | (cell.blink ? 0x80 : 0);
}

std::string vterm_row_text(VTerm* vt, VTermScreen* screen, int row)
{
    int rows, cols;
    vterm_get_size(vt, &rows, &cols);
    std::string text;
    for (int col = 1; col <= cols; ++col) {
        int code = cp437_from_unicode(vterm_screen_cell(screen, row, col).ch);
        text += code < 0 ? '?' : char(code);
    }
    return text;
}

bool vterm_screen_contains(VTerm* vt, VTermScreen* screen, std::string_view cp437_text)
{
    int rows, cols;
    vterm_get_size(vt, &rows, &cols);
    // Rows are searched one at a time, so text that wraps onto the next row is not found.
    for (int row = 1; row <= rows; ++row)
        if (vterm_row_text(vt, screen, row).find(cp437_text) != std::string::npos)
            return true;
    return false;
}

std::string vterm_screen_dump(VTerm* vt, VTermScreen* screen)
{
    int rows, cols;
    vterm_get_size(vt, &rows, &cols);
    std::string dump;
    for (int row = 1; row <= rows; ++row) {
        char line[4096];
        VTermRect rect{row - 1, row, 0, cols};
        size_t n = vterm_screen_get_text(screen, line, sizeof line, rect);
        dump.append(line, n);
        dump += '\n';
    }
    return dump;
}
