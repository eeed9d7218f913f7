/*
 * Replays a recorded call by feeding what the door sent into a libvterm terminal model and
 * painting that model's screen with ncurses. The next index splits the events into those already
 * played and those to come, while position, anchor and speed turn the caller's clock into a time
 * within the call. After replay_open, replay_advance plays what is due and tells how long to wait,
 * replay_key pauses or jumps, and replay_draw shows the model with two lines about the call below
 * it. The model only moves forward, so a jump back resets it and plays the events again from the
 * first.
 */
#include "tools/kelvmon/replay.h"

#include <ctime>
#include <vterm.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "machine/host/cp437.h"
#include "tools/kelvmon/glyphs.h"

#define NCURSES_NOMACROS
#include <curses.h>

namespace {

constexpr uint8_t scan_left = 0x4B;
constexpr uint8_t scan_right = 0x4D;
constexpr uint8_t char_escape = 0x1B;
constexpr uint8_t plain_attribute = 0x07;
// Also the longest wait replay_advance asks for.
constexpr int clock_shown_ms = 100;  // the status line's clock moves in tenths
constexpr uint8_t underline_start = 6, underline_end = 7;

// Terminal colour 0-7 (red 1, blue 4) to IBM colour (blue 1, red 4).
constexpr int ibm_of_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Notes whether the door hides or shows its cursor, which replay_draw needs; other properties are
// accepted and ignored.
int replay_cursor_prop(VTermProp prop, VTermValue* value, void* user)
{
    if (prop == VTERM_PROP_CURSORVISIBLE)
        static_cast<Replay*>(user)->cursor_visible = value->boolean;
    return 1;
}

// libvterm finds each callback by its place in this struct, and the fourth is the one for terminal
// properties. Null entries are not called.
const VTermScreenCallbacks replay_callbacks = {
    nullptr, nullptr, nullptr, replay_cursor_prop, nullptr, nullptr, nullptr, nullptr,
};

// What the model would answer the door (its cursor position, its name) is
// no part of the replay.
void drop_answer(const char*, size_t, void*) { }

// An IBM colour 0-15 from the model's colour, or fallback for the terminal's own.
int ibm_colour(VTermScreen* screen, VTermColor colour, bool is_default, int fallback)
{
    if (is_default)
        return fallback;
    // Bit 3 means bright in both numberings, so just the low three bits need the table: bright red
    // 9 becomes 4 | 8 = 12.
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16)
        return ibm_of_ansi[colour.indexed.idx & 7] | (colour.indexed.idx & 8);
    vterm_screen_convert_color_to_rgb(screen, &colour);
    int r = colour.rgb.red, g = colour.rgb.green, b = colour.rgb.blue;
    int brightest = std::max({r, g, b});
    // A component counts when it is above half the brightest one, and the brightest sets the
    // intensity. Red 200, green 100, blue 0 gives half 100, so only red counts: 4, and 200 is
    // above 0xC0, so 12. At 0x40 or darker the colour is black.
    int half = brightest / 2;
    int ibm = (b > half ? 1 : 0) | (g > half ? 2 : 0) | (r > half ? 4 : 0);
    return brightest > 0xC0 ? ibm | 8 : brightest > 0x40 ? ibm : 0;
}

// The model's cell as the PC's character and attribute.
void cell_of(VTermScreen* screen, int row, int col, uint8_t* out)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
    uint32_t c = cell.chars[0];
    // An empty cell holds 0, and the right half of a wide character holds a value beyond Unicode;
    // both become spaces.
    int code = c == 0 || c > 0x10FFFF ? ' ' : cp437_from_unicode(char32_t(c));
    int fg = ibm_colour(screen, cell.fg, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg), 7);
    int bg = ibm_colour(screen, cell.bg, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg), 0) & 7;
    // Bold must brighten the foreground before the swap. Bold grey on black in reverse is then 15
    // and 0 swapped, and the mask below makes it 0x70, black on grey.
    if (cell.attrs.bold)
        fg |= 8;
    if (cell.attrs.reverse)
        std::swap(fg, bg);
    out[0] = uint8_t(code < 0 ? '?' : code);
    // Bits 0-3 are the foreground, 4-6 the background and 7 blinking, which is why the background
    // has no bright colours.
    out[1] = uint8_t((fg & 15) | (bg & 7) << 4 | (cell.attrs.blink ? 0x80 : 0));
}

// Feeds the events from r.next up to but not including to, which may not exceed the number of
// events. Typed events are passed over, since the door's own output already holds any echo. A
// smaller to does nothing.
void play(Replay& r, size_t to)
{
    for (; r.next < to; ++r.next) {
        const CastEvent& e = r.cast.events[r.next];
        if (!e.typed)
            vterm_input_write(r.vt, e.text.data(), e.text.size());
    }
}

// Empties the model and rewinds the events; position and anchor are left for the caller to set.
void start_over(Replay& r)
{
    vterm_screen_reset(r.screen, 1);
    r.cursor_visible = true;
    r.next = 0;
}

// The time in the call, in seconds. Position 10 anchored at 5000 ms with speed 2 gives 14 at 7000
// ms. Code that changes position or paused must set the anchor to the present too, or the time
// since the old anchor is counted again.
double position_at(const Replay& r, int64_t now_ms)
{
    if (r.paused)
        return r.position;
    return r.position + double(now_ms - r.anchor_ms) / 1000.0 * r.speed;
}

double call_length(const Replay& r)
{
    return r.cast.events.empty() ? 0 : r.cast.events.back().seconds;
}

// The keys the caller had typed when the events before r.next were played.
size_t keys_played(const Replay& r)
{
    // r.keys holds event indexes in rising order, so the lower bound counts those below r.next:
    // keys at 2 and 5 with next 5 give 1.
    return size_t(std::lower_bound(r.keys.begin(), r.keys.end(), r.next) - r.keys.begin());
}

// The screen with the door's answer to key k (the one before the first key
// when k is -1): all it sent until the caller typed the next, or to the end.
void show_after_key(Replay& r, long k, int64_t now_ms)
{
    // With keys at events 2 and 5, k = 0 plays up to event 5 without it, and k = -1 stops before
    // event 2.
    size_t to = size_t(k + 1) < r.keys.size() ? r.keys[size_t(k + 1)] : r.cast.events.size();
    if (to < r.next)
        start_over(r);
    play(r, to);
    r.paused = true;
    // The clock moves to the last event played, so that going on from the pause continues from
    // what is on the screen.
    r.position = r.next > 0 ? r.cast.events[r.next - 1].seconds : 0;
    if (k >= 0)
        r.position = std::max(r.position, r.cast.events[r.keys[size_t(k)]].seconds);
    r.anchor_ms = now_ms;
}

// A time in the call as minutes, seconds and tenths: 1:02.5.
std::string clock_text(double seconds)
{
    // Cut, not rounded, so the clock never runs ahead: 62.57 gives 625 tenths, shown as 1:02.5.
    long tenths = long(std::floor(std::max(seconds, 0.0) * 10));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    return text;
}

// What the caller typed, readable: printable characters as they are, the
// others by their keys' names.
std::string key_names(const std::string& typed)
{
    using namespace std::string_view_literals;
    // The first match wins, so a longer sequence must stand before its own beginning: "\r\n"
    // before "\r", the arrows before Esc. The sv suffix keeps the zero byte in "\r\0", which a
    // plain C string would lose.
    static const struct {
        std::string_view bytes;
        const char* name;
    } named[] = {
        {"\r\n"sv, "Enter"},  {"\r\0"sv, "Enter"}, {"\r"sv, "Enter"},  {"\n"sv, "LF"},       {"\b"sv, "BS"},
        {"\x7f"sv, "Del"},    {"\t"sv, "Tab"},     {"\x1b[A"sv, "Up"}, {"\x1b[B"sv, "Down"}, {"\x1b[C"sv, "Right"},
        {"\x1b[D"sv, "Left"}, {"\x1b"sv, "Esc"},   {" "sv, "Space"},
    };
    std::string names;
    // Sets a named key apart with spaces on both sides, so "hi\r" reads "hi Enter" once the last
    // space is trimmed.
    auto name = [&](const std::string& n) {
        if (!names.empty() && names.back() != ' ')
            names += ' ';
        names += n + ' ';
    };
    std::string_view rest = typed;
    while (!rest.empty()) {
        auto found =
            std::find_if(std::begin(named), std::end(named), [&](const auto& n) { return rest.starts_with(n.bytes); });
        if (found != std::end(named)) {
            name(found->name);
            rest.remove_prefix(found->bytes.size());
            continue;
        }
        uint8_t c = uint8_t(rest[0]);
        // Other control characters show as a caret and letter, 0x03 as ^C. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 sequences whole.
        if (c < 0x20)
            name(std::string{'^', char(c + 0x40)});
        else
            names += char(c);
        rest.remove_prefix(1);
    }
    while (!names.empty() && names.back() == ' ')
        names.pop_back();
    return names;
}

// The keys typed so far, as many of the last ones as fit, each after its time.
std::string keys_line(const Replay& r, bool utf8, int width)
{
    size_t typed = keys_played(r);
    std::string head = "Keys " + std::to_string(typed) + "/" + std::to_string(r.keys.size()) + ":";
    std::string line;
    // Goes from the latest key backwards and puts each in front, so the line reads in order of
    // time and the oldest keys are the ones dropped.
    for (size_t k = typed; k-- > 0;) {
        const CastEvent& e = r.cast.events[r.keys[k]];
        std::string item = "  " + clock_text(e.seconds) + " " + shown_utf8(utf8, key_names(e.text));
        if (head.size() + item.size() + line.size() > size_t(std::max(width, 0)))
            break;  // counted in bytes: a key beyond ASCII may leave room unused, never overflow
        line = item + line;
    }
    return head + line;
}

std::string status_line(const Replay& r, bool utf8, int64_t now_ms)
{
    std::string status = shown_utf8(utf8, r.cast.header.title);
    // The running clock goes on past the last event, so it is capped at the call's length.
    double at = std::min(position_at(r, now_ms), call_length(r));
    bool ended = r.next >= r.cast.events.size();
    status += std::string(status.empty() ? "" : "  ") + clock_text(ended ? call_length(r) : at) + "/" +
        clock_text(call_length(r));
    status += ended ? "  end" : r.paused ? "  paused" : "";
    if (r.cast.header.omitted_from >= 0)
        status +=
            "  (" + clock_text(r.cast.header.omitted_from) + "-" + clock_text(r.cast.header.omitted_to) + " left out)";
    if (!r.cast.cut_short.empty())
        status += "  (cut short: " + r.cast.cut_short + ")";
    if (r.cast.header.timestamp > 0) {
        time_t start = time_t(r.cast.header.timestamp);
        tm local{};
        localtime_r(&start, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
        status += std::string("  ") + text;
    }
    return status;
}

}  // namespace

bool replay_open(Replay& replay, const std::string& path, double speed, int64_t now_ms, std::string& error)
{
    if (!cast_read(path, replay.cast, error))
        return false;
    replay.speed = speed;
    // Indexes are appended, so replay.keys must be empty on entry; their rising order is what
    // keys_played searches by.
    for (size_t i = 0; i < replay.cast.events.size(); ++i)
        if (replay.cast.events[i].typed)
            replay.keys.push_back(i);
    replay.vt = vterm_new(replay.cast.header.height, replay.cast.header.width);
    vterm_set_utf8(replay.vt, 1);
    vterm_output_set_callback(replay.vt, drop_answer, nullptr);
    // Bold text in colours 0-7 then comes out in 8-15, as a PC shows it.
    vterm_state_set_bold_highbright(vterm_obtain_state(replay.vt), 1);
    replay.screen = vterm_obtain_screen(replay.vt);
    // The model keeps this address for its callbacks, so the Replay must stay where it is until
    // replay_close.
    vterm_screen_set_callbacks(replay.screen, &replay_callbacks, &replay);
    // A libvterm screen must be reset before its first use, which this does as well.
    start_over(replay);
    replay.anchor_ms = now_ms;
    return true;
}

void replay_close(Replay& replay)
{
    if (replay.vt)
        vterm_free(replay.vt);
    // vterm_free has released the screen along with the terminal, so both pointers are cleared; a
    // second close then does nothing.
    replay.vt = nullptr;
    replay.screen = nullptr;
}

// Plays all that is due and returns the milliseconds until the next call is needed, or -1 when
// time alone changes nothing more: paused or at the end.
int replay_advance(Replay& r, int64_t now_ms)
{
    double at = position_at(r, now_ms);
    size_t to = r.next;
    while (to < r.cast.events.size() && r.cast.events[to].seconds <= at)
        ++to;
    play(r, to);
    if (r.paused || r.next >= r.cast.events.size())
        return -1;
    // An event at 12.0 s with the clock at 11.5 and speed 2 is due in 250 ms, which is capped to
    // 100 to keep the clock moving. Rounding up avoids waking just before the event. Speed must be
    // above 0.
    double due_ms = (r.cast.events[r.next].seconds - at) * 1000.0 / r.speed;
    return int(std::clamp(std::ceil(due_ms), 0.0, double(clock_shown_ms)));
}

ReplayKey replay_key(Replay& r, const BiosKey& key, int64_t now_ms)
{
    if (key.character == 'q' || key.character == 'Q' || key.character == 0x03)
        return ReplayKey::leave;
    if (key.character == char_escape)
        return ReplayKey::back;
    if (key.character == ' ') {
        // One path serves both pausing and going on: the time is read while the old anchor and
        // paused state still hold, and then becomes the new start.
        r.position = std::min(position_at(r, now_ms), call_length(r));
        r.anchor_ms = now_ms;
        r.paused = !r.paused;
    } else if (key.character == 0 && (key.scan == scan_left || key.scan == scan_right)) {
        long shown = long(keys_played(r)) - 1;  // the key whose answer is on the screen
        show_after_key(r, key.scan == scan_right ? std::min(shown + 1, long(r.keys.size())) : std::max(shown - 1, -1L),
                       now_ms);
    }
    return ReplayKey::played;
}

void replay_draw(const Replay& r, ScreenPaint& paint, bool utf8, int64_t now_ms)
{
    uint8_t cells[paint_bytes];
    for (int row = 0; row < paint_rows; ++row)
        for (int col = 0; col < paint_columns; ++col) {
            uint8_t* cell = cells + (row * paint_columns + col) * 2;
            // A smaller recorded screen is filled out with blanks, a larger one is cut at the
            // right and bottom.
            if (row < r.cast.header.height && col < r.cast.header.width) {
                cell_of(r.screen, row, col, cell);
            } else {
                cell[0] = ' ';
                cell[1] = plain_attribute;
            }
        }
    VTermPos at{};
    vterm_state_get_cursorpos(vterm_obtain_state(r.vt), &at);
    TerminalCursor cursor{at.row, at.col, r.cursor_visible, underline_start, underline_end};
    // The two lines below the screen, or over its last rows on a terminal
    // too short for both.
    int lines_at = std::min(paint_rows, std::max(paint.rows - 2, 0));
    // The last draw put its two lines over rows of the screen, so what was painted there before
    // can't be relied on.
    if (lines_at < paint_rows)
        screen_paint_invalidate(paint);
    uint8_t stand_ins[paint_bytes];
    screen_paint(paint, shown_screen(utf8, cells, stand_ins), cursor);
    int width = paint.cols;
    attr_set(A_NORMAL, 0, nullptr);
    // The lines come after screen_paint, which would otherwise cover them where they share rows.
    move(lines_at, 0);
    clrtobot();
    attr_set(A_BOLD, 0, nullptr);
    mvaddstr(lines_at, 0, fitted(keys_line(r, utf8, width), width).c_str());
    attr_set(A_REVERSE, 0, nullptr);
    std::string status = status_line(r, utf8, now_ms);
    const std::string help = "   Space: pause  Left/Right: keys  q: quit";
    // The help is added whole or not at all, so it never pushes the status out.
    if (status.size() + help.size() <= size_t(std::max(width, 0)))
        status += help;
    mvaddstr(lines_at + 1, 0, fitted(status, width).c_str());
    attr_set(A_NORMAL, 0, nullptr);
    // Writing the lines moved the cursor, so it goes back to the door's position last, unless that
    // lies under the lines or beyond the right edge.
    if (cursor.visible && cursor.row < lines_at && cursor.col < paint.cols)
        move(cursor.row, cursor.col);
    refresh();
}
