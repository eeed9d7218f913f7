// The sysop's terminal as the machine's display and keyboard: taken over
// lazily, fed with keys, and shown screen memory.
#pragma once
#include <cstdint>
#include <string>

struct ConsoleState {
    bool terminal_tried;
    bool terminal_active;
    bool socket_open;        // served to viewers on a socket instead
    int64_t last_render_us;  // host steady clock; virtual in test mode
    int64_t last_pump_us;
    int64_t socket_frame_due_us;  // changes wait for this moment, -1: none do
};

// Once: at the first INT 10h call or the first wait for a key.
extern ConsoleState console_state;

void console_take_terminal();
bool console_terminal_active();
// Standard output is teletyped onto the screen: terminal active, or test mode.
bool console_screen_in_use();
// Entry points: keys in and the screen out, throttled.
void console_follow();
// Machine time at which console_follow has work next.
int64_t console_next_due_us();
// Before a wait: every key in, the screen drawn now.
void console_pump_keys();
void console_render();
void console_bell();
void console_release();
// The console on its socket when the settings ask for it; false with a
// one-line reason.
bool console_open_socket(std::string& error);
// How long a wait may last before changes are due to go to the viewers.
int64_t console_wait_limit_us();
