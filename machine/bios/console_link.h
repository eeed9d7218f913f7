// The screen and keyboard behind the BIOS: the sysop's console, which the
// board attaches at power-on. The BIOS and DOS reach it only through these.
#pragma once

struct ConsoleLink {
    void (*take_terminal)();    // once: at the first INT 10h call or the first wait for a key
    bool (*terminal_active)();  // the sysop's terminal is in use
    bool (*screen_in_use)();    // standard output is teletyped onto the screen
    void (*pump_keys)();        // before a wait: every key in
    void (*bell)();
};

extern ConsoleLink bios_console;
