// What a lean door written for Linux does with its output on a telnet line,
// in plain C: the telnet encoding the door's `fd:N,telnet` line sends (IAC
// doubled, CR followed by NUL, as outside binary mode) and an 80 x 25 cell
// mirror of the screen, the sysop's copy, kept by a small ANSI interpreter
// (cursor moves, SGR colours, erasing, autowrap with the wrap held at the
// last column, scrolling). The mirror's cells are IBM text cells: the byte
// and the attribute that SGR gives on a PC.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum { lean_rows = 25, lean_columns = 80, lean_params_max = 16 };

// The telnet greeting of the door's line: WILL ECHO, WILL SGA, WILL BINARY,
// DO BINARY.
static const uint8_t lean_telnet_greeting[12] = {255, 251, 1, 255, 251, 3, 255, 251, 0, 255, 253, 0};

// Encodes size bytes into out (room for 2 * size); gives the length.
static inline size_t lean_telnet_encode(const uint8_t* in, size_t size, uint8_t* out)
{
    uint8_t* o = out;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = in[i];
        *o++ = c;
        if (c == 255)
            *o++ = 255;
        else if (c == '\r')
            *o++ = 0;
    }
    return (size_t)(o - out);
}

struct LeanScreen {
    uint8_t cells[lean_rows][lean_columns][2];
    int row, col;
    int wrap;  // the last column written: the next character goes on the next row
    int fg, bg, bold;
    int state;  // 0 text, 1 after ESC, 2 in CSI
    int params[lean_params_max], count;
};

// The pen's attribute, which erasing and scrolling fill with too.
static inline uint8_t lean_pen(const struct LeanScreen* s)
{
    return (uint8_t)(s->bg << 4 | s->bold << 3 | s->fg);
}

static inline void lean_blank(struct LeanScreen* s, int row, int from, int to)
{
    for (int c = from; c < to; ++c) {
        s->cells[row][c][0] = ' ';
        s->cells[row][c][1] = lean_pen(s);
    }
}

static inline void lean_reset(struct LeanScreen* s)
{
    memset(s, 0, sizeof *s);
    s->fg = 7;
    for (int r = 0; r < lean_rows; ++r)
        lean_blank(s, r, 0, lean_columns);
}

static inline void lean_line_feed(struct LeanScreen* s)
{
    if (s->row < lean_rows - 1) {
        ++s->row;
        return;
    }
    memmove(s->cells[0], s->cells[1], sizeof s->cells - sizeof s->cells[0]);
    lean_blank(s, lean_rows - 1, 0, lean_columns);
}

static inline int lean_clamp(int v, int low, int high)
{
    return v < low ? low : v > high ? high : v;
}

static inline void lean_sgr(struct LeanScreen* s)
{
    static const uint8_t ibm_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int i = 0; i < s->count; ++i) {
        int p = s->params[i];
        if (p == 0)
            s->fg = 7, s->bg = 0, s->bold = 0;
        else if (p == 1)
            s->bold = 1;
        else if (p == 22)
            s->bold = 0;
        else if (p >= 30 && p <= 37)
            s->fg = ibm_of_ansi[p - 30];
        else if (p == 39)
            s->fg = 7;
        else if (p >= 40 && p <= 47)
            s->bg = ibm_of_ansi[p - 40];
        else if (p == 49)
            s->bg = 0;
    }
}

static inline void lean_csi(struct LeanScreen* s, uint8_t final)
{
    int n = s->params[0] ? s->params[0] : 1;
    s->wrap = 0;
    switch (final) {
    case 'H':
    case 'f':
        s->row = lean_clamp(n - 1, 0, lean_rows - 1);
        s->col = lean_clamp((s->count > 1 && s->params[1] ? s->params[1] : 1) - 1, 0, lean_columns - 1);
        break;
    case 'A': s->row = lean_clamp(s->row - n, 0, lean_rows - 1); break;
    case 'B': s->row = lean_clamp(s->row + n, 0, lean_rows - 1); break;
    case 'C': s->col = lean_clamp(s->col + n, 0, lean_columns - 1); break;
    case 'D': s->col = lean_clamp(s->col - n, 0, lean_columns - 1); break;
    case 'K': lean_blank(s, s->row, s->params[0] ? 0 : s->col, s->params[0] == 1 ? s->col + 1 : lean_columns); break;
    case 'J':
        for (int r = 0; r < lean_rows; ++r)
            if (s->params[0] == 2 || (s->params[0] == 0 ? r > s->row : r < s->row))
                lean_blank(s, r, 0, lean_columns);
        if (s->params[0] != 2)
            lean_blank(s, s->row, s->params[0] ? 0 : s->col, s->params[0] ? s->col + 1 : lean_columns);
        break;
    case 'm': lean_sgr(s); break;
    default: break;
    }
}

static inline void lean_write(struct LeanScreen* s, const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = bytes[i];
        if (s->state == 2) {
            if (c >= '0' && c <= '9') {
                s->params[s->count - 1] = s->params[s->count - 1] * 10 + (c - '0');
            } else if (c == ';') {
                if (s->count < lean_params_max)
                    s->params[s->count++] = 0;
            } else if (c >= 0x40 && c <= 0x7E) {
                lean_csi(s, c);
                s->state = 0;
            }
        } else if (s->state == 1) {
            s->state = c == '[' ? 2 : 0;
            s->count = 1;
            s->params[0] = 0;
        } else if (c == 27) {
            s->state = 1;
        } else if (c == '\r') {
            s->col = s->wrap = 0;
        } else if (c == '\n') {
            s->wrap = 0;
            lean_line_feed(s);
        } else if (c == '\b') {
            s->col -= s->col > 0 && !s->wrap;
            s->wrap = 0;
        } else if (c >= ' ' && c != 0x7F) {
            if (s->wrap) {
                s->col = s->wrap = 0;
                lean_line_feed(s);
            }
            s->cells[s->row][s->col][0] = c;
            s->cells[s->row][s->col][1] = lean_pen(s);
            if (s->col == lean_columns - 1)
                s->wrap = 1;
            else
                ++s->col;
        }
    }
}
