#include "door/chat.h"

#include <cstring>

#include "door/input.h"
#include "door/output.h"
#include "door/screen_snapshot.h"
#include "door/session.h"
#include "machine/runtime.h"
#include "pc/multitask.h"
#include "pc/serial.h"
#include "pc/video.h"

int16_t chat_active = 0;

namespace {

constexpr uint8_t key_backspace = 8;
constexpr uint8_t key_form_feed = 12;
constexpr uint8_t key_enter = 13;
constexpr uint8_t key_escape = 27;
constexpr uint16_t key_extended = 256;

constexpr uint8_t double_line = 205;  // CP437
constexpr int16_t separator_row = 11;
constexpr int16_t title_col = 33;
constexpr int16_t separator_fg = 14;  // yellow
constexpr int16_t title_fg = 10;      // bright green
constexpr int16_t half_rows = 10;
constexpr int16_t kept_rows = 4;  // what a scroll keeps of a half
constexpr int16_t wrap_col = chat_line_length + 1;
constexpr int16_t line_mode_last_col = video_columns;
constexpr size_t wrap_text_size = 256;

struct ChatHalf {
    int16_t fg;
    int16_t top;
    int16_t row, col;
};

bool session_remote()
{
    return door_session.connect_baud != 0;
}

int16_t half_top(int16_t half_fg)
{
    return half_fg == chat_sysop_fg ? 1 : separator_row + 1;
}

// Columns 1-79 of a row of the local screen, as text.
void read_line(int16_t row, char* line)
{
    uint8_t cells[chat_line_length * 2];
    video_save(row, 1, row, chat_line_length, cells);
    for (int16_t i = 0; i < chat_line_length; ++i)
        line[i] = char(cells[i * 2]);
    line[chat_line_length] = '\0';
}

void draw_separator()
{
    door_putc(key_form_feed);
    door_goto(1, separator_row);
    door_set_color(separator_fg, 0);
    for (int16_t col = 1; col <= video_columns; ++col)
        door_putc(double_line);
    door_goto(title_col, separator_row);
    door_putc('[');
    door_set_color(title_fg, 0);
    door_puts(" Chat Mode ");
    door_set_color(separator_fg, 0);
    door_putc(']');
    door_goto(1, 1);
    door_set_color(chat_sysop_fg, 0);
}

void take_turn(ChatHalf*& typist, ChatHalf& half)
{
    if (typist == &half)
        return;
    typist = &half;
    door_set_color(half.fg, 0);
    door_goto(half.col, half.row);
}

void new_line(ChatHalf& half)
{
    ++half.row;
    half.col = 1;
    if (half.row == half.top + half_rows) {
        chat_scroll_half(half.fg);
        half.row = int16_t(half.top + kept_rows);
    }
    door_goto(1, half.row);
}

void wrap_line(ChatHalf& half, uint8_t key)
{
    char line[chat_line_length + 1];
    char next_line[wrap_text_size];
    read_line(half.row, line);
    chat_wrap_word(line, next_line, key);
    new_line(half);
    door_puts(next_line);
    half.col = int16_t(std::strlen(next_line) + 1);
}

void type_in_half(ChatHalf& half, uint8_t key)
{
    if (key == key_enter || (key == ' ' && half.col == chat_line_length)) {
        new_line(half);
    } else if (key == key_backspace) {
        if (half.col != 1) {
            door_puts("\b \b");
            --half.col;
        }
    } else if (half.col != wrap_col) {
        door_putc(key);
        ++half.col;
    } else {
        wrap_line(half, key);
    }
}

// Ends with the sysop's ESC, or with the session when the caller's carrier
// goes while the chat waits. A sysop key handled inside door_getc lets it go
// on waiting, and the key it then returns counts as the sysop's.
void split_screen_chat()
{
    draw_separator();
    ChatHalf sysop{chat_sysop_fg, half_top(chat_sysop_fg), half_top(chat_sysop_fg), 1};
    ChatHalf caller{chat_caller_fg, half_top(chat_caller_fg), half_top(chat_caller_fg), 1};
    ChatHalf* typist = nullptr;
    for (;;) {
        if (kbd_key_ready()) {
            uint16_t key = door_getc();
            // An extended key has no character to show.
            if (key == 0 || key == key_form_feed || key >= key_extended)
                continue;
            take_turn(typist, sysop);
            if (key == key_escape)
                return;
            type_in_half(sysop, uint8_t(key));
        } else if (session_remote() && serial_rx_ready()) {
            uint16_t key = door_getc();
            if (key == key_form_feed)
                continue;
            take_turn(typist, caller);
            type_in_half(caller, uint8_t(key));
        } else {
            door_end_if_carrier_lost();
            multitasker_release();
        }
    }
}

void type_in_line(uint8_t key)
{
    if (key == key_backspace)
        door_puts("\b \b");
    else if (key == key_enter)
        door_printf("\n\n");
    else if (key == ' ')
        door_putc(key);
    else
        chat_line_putc(key);
}

// Ends with the sysop's ESC, or with the session when the caller's carrier
// goes; the caller's ESC and NUL are text.
void line_mode_chat()
{
    door_printf("\nChat mode entered..........\n");
    for (;;) {
        door_end_if_carrier_lost();
        bool idle = true;
        if (kbd_key_ready()) {
            idle = false;
            uint16_t key = door_getc();
            if (key == key_escape)
                return;
            if (key != 0 && key < key_extended)
                type_in_line(uint8_t(key));
        }
        if (session_remote() && serial_rx_ready()) {
            idle = false;
            type_in_line(uint8_t(door_getc()));
        }
        if (idle)
            multitasker_release();
    }
}

void end_split_screen_chat(const ScreenSnapshot& shot)
{
    chat_active = 0;
    door_set_color(shot.fg, shot.bg);
    door_snapshot_repaint(shot);
}

// Without colours and cursor movement the text is sent up to the old cursor.
void end_line_mode_chat(const ScreenSnapshot& shot)
{
    chat_active = 0;
    door_printf("\nChat mode ended..........\n");
    dos_delay(1000);
    door_cls();
    for (int16_t row = 1; row <= video_window_bottom; ++row) {
        int16_t columns = row == video_window_bottom ? snapshot_last_row_columns : video_columns;
        for (int16_t col = 1; col <= columns; ++col) {
            door_putc(door_snapshot_char(shot, row, col));
            if (row == shot.row && col == shot.col) {
                door_puts("\b \b");
                return;
            }
        }
    }
}

}  // namespace

void door_chat()
{
    chat_active = 1;
    ScreenSnapshot shot;
    door_snapshot_take(shot);
    if (door_session.ansi_enabled) {
        split_screen_chat();
        end_split_screen_chat(shot);
    } else {
        line_mode_chat();
        end_line_mode_chat(shot);
    }
}

void chat_scroll_half(int16_t half_fg)
{
    // The half's last four rows.
    int16_t top = half_top(half_fg);
    int16_t first_kept = int16_t(top + half_rows - kept_rows);
    uint8_t kept[kept_rows * video_columns * 2];
    video_save(first_kept, 1, int16_t(first_kept + kept_rows - 1), video_columns, kept);
    // Clear the half on both screens.
    door_goto(1, top);
    for (int16_t i = 0; i < half_rows; ++i)
        door_puts("\x1b[K\n");
    // Back to its top in the half's colour.
    door_goto(1, top);
    door_set_color(half_fg, 0);
    // The kept rows; each full row wraps onto the next.
    for (int16_t i = 0; i < kept_rows * video_columns; ++i)
        door_putc(kept[i * 2]);
}

void chat_wrap_word(const char* line, char* next_line, uint8_t key)
{
    // A blank opens the next line empty and is dropped.
    size_t length = 0;
    next_line[0] = '\0';
    if (key == ' ')
        return;
    // The last blank of the line.
    int16_t blank = chat_line_length;
    while (blank >= 1 && line[blank - 1] != ' ')
        --blank;
    if (blank == 0) {
        // One long word stays; the key opens the next line.
        door_printf("\n");
    } else {
        // The partial word moves: erase columns blank-79 from the cursor at 80.
        for (int16_t i = blank; i < wrap_col; ++i)
            door_puts("\b \b");
        for (int16_t col = int16_t(blank + 1); col <= chat_line_length; ++col)
            next_line[length++] = line[col - 1];
    }
    // The key follows it.
    next_line[length++] = char(key);
    next_line[length] = '\0';
}

void chat_line_putc(uint8_t c)
{
    if (video_cursor_col() == line_mode_last_col) {
        char line[chat_line_length + 1];
        read_line(video_cursor_row(), line);
        int16_t blank = chat_line_length;
        while (blank >= 2 && line[blank - 1] != ' ')
            --blank;
        if (blank >= 2) {
            for (int16_t i = blank; i < chat_line_length; ++i)
                door_puts("\b \b");
            door_printf(" \n");
            for (int16_t col = int16_t(blank + 1); col <= chat_line_length; ++col)
                door_putc(uint8_t(line[col - 1]));
        }
    }
    door_putc(c);
}
