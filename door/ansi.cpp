#include "door/ansi.h"

#include <algorithm>
#include <array>

#include "door/output.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "pc/video.h"

int16_t ansi_state = 0;
uint8_t ansi_buf[255];
int16_t ansi_saved_row = 1;
int16_t ansi_saved_col = 1;

namespace {

constexpr uint8_t esc = 27;
constexpr uint8_t clear_attribute = 7;
constexpr uint8_t status_attribute = 112;
constexpr int16_t sequence_limit = 254;   // leaves room for the final character
constexpr int parameter_ceiling = 32767;  // longer numbers count as this, past any row or column

// ANSI colour digit to IBM colour bits.
constexpr uint8_t sgr_foreground[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr uint8_t sgr_background[8] = {0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70};

// What a colour parameter does to the attribute: the bits it keeps and the
// bits it sets. The last entry stands for every parameter past the others,
// which changes nothing.
struct SgrEffect {
    uint8_t keep;
    uint8_t set;
};

constexpr int sgr_parameters = 48;

constexpr auto sgr_effects = [] {
    std::array<SgrEffect, sgr_parameters + 1> effects{};
    effects.fill({0xFF, 0x00});
    effects[0] = {0x00, 0x07};  // light grey on black
    effects[1] = {0xFF, 0x08};  // bright
    effects[5] = {0xFF, 0x80};  // blink
    for (int digit = 0; digit < 8; ++digit) {
        effects[30 + digit] = {0xF8, sgr_foreground[digit]};
        effects[40 + digit] = {0x8F, sgr_background[digit]};
    }
    return effects;
}();

constexpr bool is_digit(uint8_t ch)
{
    return ch >= '0' && ch <= '9';
}

// The parameter bytes of a sequence, digits and ";", found with one look-up.
constexpr auto parameter_bytes = [] {
    std::array<bool, 256> parameter{};
    for (int ch = 0; ch < 256; ++ch)
        parameter[ch] = is_digit(uint8_t(ch)) || ch == ';';
    return parameter;
}();

// The parameter text of the sequence: from index 2 up to the final character.
struct AnsiParameters {
    int16_t at;   // next index to read
    int16_t end;  // index of the final character
};

AnsiParameters parameters_begin()
{
    return AnsiParameters{2, ansi_state};
}

// A number with one more decimal digit.
int number_with_digit(int value, uint8_t digit)
{
    return std::min(value * 10 + (digit - '0'), parameter_ceiling);
}

// One decimal number; an empty run gives 0.
int parameters_number(AnsiParameters& p)
{
    int value = 0;
    while (p.at < p.end && is_digit(ansi_buf[p.at]))
        value = number_with_digit(value, ansi_buf[p.at++]);
    return value;
}

bool parameters_separator(AnsiParameters& p)
{
    if (p.at >= p.end || ansi_buf[p.at] != ';')
        return false;
    ++p.at;
    return true;
}

int first_parameter()
{
    AnsiParameters p = parameters_begin();
    return parameters_number(p);
}

void window_clear()
{
    video_fill(1, 1, video_window_bottom, video_columns, ' ', clear_attribute);
    video_cursor_move(1, 1);
}

// Output that strayed into the status area: scroll the window and rebuild
// the status rows before going on at the bottom of the window.
void window_recover()
{
    video_scroll(2, 1, video_window_bottom, video_columns, 1, 1);
    video_fill(video_window_bottom, 1, video_window_bottom, video_columns, ' ', clear_attribute);
    video_fill(video_window_bottom + 1, 1, video_rows, video_columns, ' ', status_attribute);
    video_cursor_move(video_window_bottom, 1);
    door_status_line();
}

void cursor_up(int count)
{
    int row = std::max(video_cursor_row() - count, 1);
    video_cursor_move(int16_t(row), video_cursor_col());
}

void cursor_down(int count)
{
    int row = std::min(video_cursor_row() + count, int(video_window_bottom));
    video_cursor_move(int16_t(row), video_cursor_col());
}

void cursor_right(int count)
{
    int col = std::min(video_cursor_col() + count, int(video_columns));
    video_cursor_move(video_cursor_row(), int16_t(col));
}

void cursor_left(int count)
{
    int col = std::max(video_cursor_col() - count, 1);
    video_cursor_move(video_cursor_row(), int16_t(col));
}

void cursor_save()
{
    ansi_saved_row = video_cursor_row();
    ansi_saved_col = video_cursor_col();
}

void cursor_restore()
{
    video_cursor_move(ansi_saved_row, ansi_saved_col);
}

void clear_to_end_of_row()
{
    int16_t row = video_cursor_row();
    video_fill(row, video_cursor_col(), row, video_columns, ' ', clear_attribute);
}

int16_t position_clamp(int value, int16_t limit)
{
    if (value == 0)
        return 1;
    return int16_t(std::min(value, int(limit)));
}

void cursor_position()
{
    AnsiParameters p = parameters_begin();
    int row = parameters_number(p);
    if (!parameters_separator(p)) {
        video_cursor_move(position_clamp(row, video_window_bottom), 1);
        return;
    }
    if (p.at >= p.end || !is_digit(ansi_buf[p.at]))
        return;
    int col = parameters_number(p);
    video_cursor_move(position_clamp(row, video_window_bottom), position_clamp(col, video_columns));
}

void erase_display()
{
    if (first_parameter() == 2)
        window_clear();
}

// Each number applied in turn, in one pass over the parameters, which are
// digits and ";" only.
void select_colour()
{
    uint8_t attribute = uint8_t(local_bg * 16 + local_fg);
    int value = 0;
    for (int16_t at = 2; at < ansi_state; ++at) {
        if (ansi_buf[at] == ';') {
            attribute = ansi_apply_sgr(attribute, value);
            value = 0;
        } else {
            value = number_with_digit(value, ansi_buf[at]);
        }
    }
    attribute = ansi_apply_sgr(attribute, value);
    local_bg = int16_t(attribute >> 4);
    local_fg = int16_t(attribute & 0x0F);
}

void device_status()
{
    if (first_parameter() == 6)
        cursor_restore();
}

// A final character after parameters.
void sequence_execute(uint8_t final)
{
    switch (final) {
    case 'A': cursor_up(first_parameter()); break;
    case 'B': cursor_down(first_parameter()); break;
    case 'C': cursor_right(first_parameter()); break;
    case 'D': cursor_left(first_parameter()); break;
    case 'H':
    case 'F': cursor_position(); break;
    case 'J': erase_display(); break;
    case 'm': select_colour(); break;
    case 'n': device_status(); break;
    default: break;
    }
}

void ground_tab()
{
    do {
        video_putc(' ');
    } while (video_cursor_col() % 8 != 1);
}

// A control character in the ground state but ESC.
[[gnu::noinline]] void ground_control(uint8_t ch)
{
    switch (ch) {
    case 7: dos_putchar(7); break;
    case 8:
    case 127: video_putc(8); break;
    case 9: ground_tab(); break;
    case 10:
        video_putc(10);
        video_putc(13);
        break;
    case 12: window_clear(); break;
    default: video_putc(ch); break;
    }
}

// ESC and a byte other than "[": both drawn, or the first ESC drawn and the
// second one starting the sequence.
[[gnu::noinline]] void escape_dropped(uint8_t ch)
{
    video_putc(esc);
    if (ch == esc)
        return;
    video_putc(ch);
    ansi_state = 0;
}

// ESC starts a sequence; the other control characters act.
void ground_not_drawn(uint8_t ch)
{
    if (ch != esc) {
        ground_control(ch);
        return;
    }
    ansi_buf[0] = esc;
    ansi_state = 1;
}

void after_escape(uint8_t ch)
{
    if (ch != '[') {
        escape_dropped(ch);
        return;
    }
    ansi_buf[1] = '[';
    ansi_state = 2;
}

// ESC [ and a final character without parameters.
[[gnu::noinline]] void bracket_final(uint8_t ch)
{
    ansi_state = 0;
    switch (ch) {
    case 'A': cursor_up(1); break;
    case 'B': cursor_down(1); break;
    case 'C': cursor_right(1); break;
    case 'D': cursor_left(1); break;
    case 'H':
    case 'F': video_cursor_move(1, 1); break;
    case 'K': clear_to_end_of_row(); break;
    case 's': cursor_save(); break;
    case 'u': cursor_restore(); break;
    default: break;
    }
}

void after_bracket(uint8_t ch)
{
    if (!is_digit(ch)) {
        bracket_final(ch);
        return;
    }
    ansi_buf[2] = ch;
    ansi_state = 3;
}

// The final character after parameters.
[[gnu::noinline]] void sequence_final(uint8_t ch)
{
    ansi_buf[ansi_state] = ch;
    sequence_execute(ch);
    ansi_state = 0;
}

void collect_parameters(uint8_t ch)
{
    if (!parameter_bytes[ch]) {
        sequence_final(ch);
        return;
    }
    if (ansi_state >= sequence_limit)
        ansi_state = 0;
    else
        ansi_buf[ansi_state++] = ch;
}

// A control character in the ground state, or the start of a sequence, out
// of line so that the paths of a drawn character and of a parameter stay
// short.
[[gnu::noinline]] void control_or_sequence_start(uint8_t ch)
{
    if (ansi_state == 0)
        ground_not_drawn(ch);
    else if (ansi_state == 1)
        after_escape(ch);
    else
        after_bracket(ch);
}

bool ground_glyph(uint8_t ch)
{
    return ansi_state == 0 && ch > esc && ch != 127;
}

// A glyph in the ground state is drawn, found first; the bytes of a
// sequence's parameters come next most often.
void state_byte(uint8_t ch)
{
    if (ground_glyph(ch))
        video_putc(ch);
    else if (ansi_state >= 3)
        collect_parameters(ch);
    else
        control_or_sequence_start(ch);
}

// Out of line, and the byte handled there as well, so that the path of a
// byte inside the window goes on from the cursor it read.
[[gnu::noinline]] void recover_then(uint8_t ch)
{
    window_recover();
    state_byte(ch);
}

// Step 0, then the byte by the state.
[[gnu::noinline]] void putc_in_full(uint8_t ch)
{
    if (video_cursor_below_window()) {
        recover_then(ch);
        return;
    }
    state_byte(ch);
}

}  // namespace

// Step 0's look at the cursor, and a glyph's video_putc, by the video
// layer's quick way, which makes no call; what the byte does besides, and
// everything where the quick way does not serve, out of line.
void ansi_local_putc(uint8_t ch)
{
    if (ground_glyph(ch)) {
        if (video_putc_in_window_quick(ch))
            return;
    } else if (video_cursor_in_window_quick()) {
        if (ansi_state >= 3)
            return collect_parameters(ch);
        return control_or_sequence_start(ch);
    }
    putc_in_full(ch);
}

void ansi_local_puts(const char* s)
{
    for (; *s; ++s)
        ansi_local_putc(uint8_t(*s));
}

void ansi_local_color(int16_t fg, int16_t bg)
{
    char sequence[16];
    ansi_local_puts(ansi_color_sequence(uint8_t(fg + 16 * bg), sequence));
}

uint8_t ansi_apply_sgr(uint8_t attribute, int parameter)
{
    const SgrEffect& effect = sgr_effects[unsigned(parameter) < sgr_parameters ? parameter : sgr_parameters];
    return uint8_t((attribute & effect.keep) | effect.set);
}
