/*
 * Links the BIOS keyboard and the active video page to the sysop's terminal and to viewers on a
 * socket. console_follow does the regular work, pumping keys and drawing the screen whenever the
 * intervals since the last times in console_state have passed. console_next_due_us and
 * console_wait_limit_us tell a waiting caller when that work comes up next. console_release shuts
 * down whichever of the two is open.
 */
#include "machine/board/console.h"

#include <algorithm>
#include <cstdint>

#include "machine/bios/keyboard.h"
#include "machine/bios/video.h"
#include "machine/devices/clock.h"
#include "machine/host/console_socket.h"
#include "machine/host/terminal.h"
#include "machine/board/machine_state.h"

namespace {

constexpr int64_t render_interval_us = 30000;  // long output still shows smoothly
constexpr int64_t pump_interval_us = 10000;
constexpr uint8_t scan_alt_d = 0x20;
constexpr size_t viewer_keys_max = 64;  // keys held for the program, as a PC's buffer beeps when full

// In test mode the intervals follow the machine's own clock instead of the host's. Times stored in
// console_state must be compared on this same clock.
int64_t console_now_us()
{
    return machine.test_mode ? clock_elapsed_us() : clock_host_us();
}

// A viewer is not at the machine: the DOS shell needs the sysop's own terminal.
bool key_from_viewer(uint8_t scan, uint8_t character)
{
    // Alt-D carries character 0. A plain d has the same scan code but a nonzero character, so it
    // passes.
    if (scan == scan_alt_d && character == 0)
        return false;
    if (bios_keyboard_count() >= viewer_keys_max)
        return false;
    bios_keyboard_push(scan, character);
    return true;
}

}  // namespace

ConsoleState console_state;

void console_take_terminal()
{
    ConsoleState& console = console_state;
    if (console.terminal_tried || machine.test_mode)
        return;
    // Set before the attempt, so a terminal that fails to start is not tried again.
    console.terminal_tried = true;
    bios_video.cursor_way = video_cursor_quick;
    if (machine.config.console_auto)
        console.terminal_active = terminal_start();
}

bool console_terminal_active()
{
    return console_state.terminal_active;
}

bool console_screen_in_use()
{
    return machine.test_mode || console_state.terminal_active;
}

void console_pump_keys()
{
    ConsoleState& console = console_state;
    if (console.socket_open) {
        console.last_pump_us = console_now_us();
        // When the pump asks for it, the screen is drawn at once, without waiting for the render
        // interval.
        if (console_socket_pump(key_from_viewer, machine.test_mode, console.last_pump_us))
            console_render();
    }
    if (!console.terminal_active)
        return;
    console.last_pump_us = clock_host_us();
    terminal_read_keys(bios_keyboard_push);
}

void console_render()
{
    ConsoleState& console = console_state;
    if (console.socket_open) {
        console.last_render_us = console_now_us();
        console.socket_frame_due_us =
            console_socket_render(bios_video_active_page(), bios_video_cursor(), console.last_render_us);
    }
    if (!console.terminal_active)
        return;
    console.last_render_us = clock_host_us();
    terminal_render(bios_video_active_page(), bios_video_cursor());
}

void console_follow()
{
    const ConsoleState& console = console_state;
    if (!console.terminal_active && !console.socket_open)
        return;
    int64_t now = console_now_us();
    if (now - console.last_pump_us >= pump_interval_us)
        console_pump_keys();
    // console is a reference, so if the pump above has just rendered, last_render_us is already
    // fresh and the screen is not drawn twice.
    if (now - console.last_render_us >= render_interval_us)
        console_render();
}

int64_t console_next_due_us()
{
    const ConsoleState& console = console_state;
    if (!console.terminal_active && !console.socket_open)
        return clock_no_deadline;
    // With the last pump at 100000 and the last render at 95000, the pump is next, at 110000.
    // Outside test mode that is host time and must be converted for callers who count machine
    // time.
    int64_t next = std::min(console.last_pump_us + pump_interval_us, console.last_render_us + render_interval_us);
    return machine.test_mode ? next : clock_elapsed_at_host_us(next);
}

void console_bell()
{
    if (console_state.socket_open)
        console_socket_bell();
    if (console_state.terminal_active)
        terminal_bell();
}

// Each flag is cleared after its part is closed, so a second call does nothing.
void console_release()
{
    if (console_state.socket_open) {
        console_socket_close();
        console_state.socket_open = false;
    }
    if (!console_state.terminal_active)
        return;
    terminal_stop();
    console_state.terminal_active = false;
}

bool console_open_socket(std::string& error)
{
    const MachineConfig& config = machine.config;
    console_state.socket_frame_due_us = -1;
    // Having no socket configured counts as success. Only a failed open returns false.
    if (config.console_socket.empty()) {
        console_socket_close();
        return true;
    }
    console_state.socket_open = console_socket_open(config.console_socket, config.console_group, error);
    return console_state.socket_open;
}

int64_t console_wait_limit_us()
{
    const ConsoleState& console = console_state;
    if (!console.socket_open || console.socket_frame_due_us < 0)
        return INT64_MAX;
    // An overdue frame gives 0, so the caller does not wait at all. INT64_MAX above means the
    // console sets no limit.
    return std::max<int64_t>(0, console.socket_frame_due_us - console_now_us());
}
