// The local ANSI interpreter: renders every byte of door output into the
// local text window.
#pragma once
#include <cstdint>

extern int16_t ansi_state;  // bytes of the sequence in ansi_buf; 0 is the ground state
extern uint8_t ansi_buf[255];
extern int16_t ansi_saved_row;
extern int16_t ansi_saved_col;

void ansi_local_putc(uint8_t ch);
void ansi_local_puts(const char* s);
void ansi_local_color(int16_t fg, int16_t bg);
uint8_t ansi_apply_sgr(uint8_t attribute, int parameter);
