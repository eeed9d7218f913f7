// The sysop's chat with the caller: a split screen for an ANSI caller, one
// running text otherwise. Everything typed goes through door output, so the
// sysop sees the caller's picture.
#pragma once
#include <cstdint>

constexpr int16_t chat_sysop_fg = 15;     // bright white
constexpr int16_t chat_caller_fg = 11;    // bright cyan
constexpr int16_t chat_line_length = 79;  // typed characters a split-screen line holds

extern int16_t chat_active;  // while set, F10 is ignored

// Runs the chat until the sysop's ESC, then repaints the caller's screen.
void door_chat();
// Moves the last four lines of a half (chat_sysop_fg or chat_caller_fg) to
// its top; typing goes on at its fifth row.
void chat_scroll_half(int16_t half_fg);
// line: columns 1-79 of the full line; fills next_line (256 bytes) with the
// text that opens the next line, after erasing the moved word from this one.
void chat_wrap_word(const char* line, char* next_line, uint8_t key);
// Line-mode output: the word that reaches column 80 moves to the next line.
void chat_line_putc(uint8_t c);
