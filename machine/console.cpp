/*
 * Joins the emulated screen and keyboard to the host terminal: keys read there go to the BIOS
 * keyboard, and the active video page is drawn on it. Until console_take_terminal has succeeded,
 * and again after console_release, pumping, drawing and the bell do nothing.
 */
#include "machine/console.h"

#include <algorithm>

#include "machine/bios_keyboard.h"
#include "machine/bios_video.h"
#include "machine/clock.h"
#include "machine/host/terminal.h"
#include "machine/machine_state.h"

namespace {

constexpr int64_t render_interval_us = 30000;  // long output still shows smoothly
constexpr int64_t pump_interval_us = 10000;

}  // namespace

void console_take_terminal() {
    ConsoleState& console = machine.console;
    if (console.terminal_tried || machine.test_mode) return;
    // Set whatever terminal_start returns, and left set by console_release, so a later call does
    // not try again.
    console.terminal_tried = true;
    machine_entry.video_inline = true;
    if (machine.config.console_auto) console.terminal_active = terminal_start();
}

bool console_terminal_active() {
    return machine.console.terminal_active;
}

bool console_screen_in_use() {
    return machine.test_mode || machine.console.terminal_active;
}

void console_pump_keys() {
    if (!machine.console.terminal_active) return;
    // Stamped on direct calls too, so console_follow counts its interval from the latest pump of
    // either kind.
    machine.console.last_pump_us = clock_host_us();
    terminal_read_keys(bios_keyboard_push);
}

void console_render() {
    if (!machine.console.terminal_active) return;
    machine.console.last_render_us = clock_host_us();
    terminal_render(bios_video_active_page(), bios_video_cursor());
}

void console_follow() {
    const ConsoleState& console = machine.console;
    if (!console.terminal_active) return;
    int64_t now = clock_host_us();
    if (now - console.last_pump_us >= pump_interval_us) console_pump_keys();
    if (now - console.last_render_us >= render_interval_us) console_render();
}

int64_t console_next_due_us() {
    const ConsoleState& console = machine.console;
    if (!console.terminal_active) return clock_no_deadline;
    // The earlier of the two wins: with both last done at host time 100000, keys are due at 110000
    // and drawing at 130000, so 110000 is converted to machine time, which may run at another
    // rate.
    int64_t host = std::min(console.last_pump_us + pump_interval_us, console.last_render_us + render_interval_us);
    return clock_elapsed_at_host_us(host);
}

void console_bell() {
    if (machine.console.terminal_active) terminal_bell();
}

void console_release() {
    if (!machine.console.terminal_active) return;
    terminal_stop();
    machine.console.terminal_active = false;
}
