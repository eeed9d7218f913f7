#include "door/input.h"

#include "door/output.h"
#include "door/session.h"
#include "door/status_line.h"
#include "door/sysop_keys.h"
#include "machine/runtime.h"
#include "pc/multitask.h"
#include "pc/serial.h"
#include "pc/video.h"

constexpr int32_t seconds_per_day = 86400;
constexpr int32_t idle_minute_seconds = 60;
constexpr int16_t idle_minutes_allowed = 3;
constexpr int16_t warning_fg = 14;  // yellow on black
constexpr int16_t warning_bg = 0;

namespace {

int32_t seconds_of_day()
{
    DosTime t = dos_gettime();
    return int32_t(t.hour) * 3600 + int32_t(t.minute) * 60 + t.second;
}

bool session_is_remote()
{
    return door_session.connect_baud != 0;
}

[[noreturn]] void end_session(const char* message)
{
    door_set_color(warning_fg, warning_bg);
    door_printf("%s", message);
    dos_delay(1000);
    dos_exit(0);
}

struct IdleWatch {
    int32_t mark;  // second of the day at which the current idle minute began
    int16_t minutes;
};

void count_idle_minute(IdleWatch& watch)
{
    int32_t now = seconds_of_day();
    int32_t elapsed = now - watch.mark;
    if (now < watch.mark)
        elapsed += seconds_per_day;
    if (elapsed <= idle_minute_seconds)
        return;
    door_status_line();  // lets the time fields advance while the door waits
    watch.mark = now;
    if (++watch.minutes == idle_minutes_allowed)
        end_session("\nKeyboard input time has expired!\n");
}

// One wait from a fresh idle minute. False when a sysop key was handled,
// which starts the wait afresh.
bool wait_for_key(uint16_t& key)
{
    // Start.
    IdleWatch watch{seconds_of_day(), 0};
    door_status_line();
    door_end_if_carrier_lost();

    for (;;) {
        // Poll: the local key first; the caller's byte waits for the next call.
        if (kbd_key_ready()) {
            key = door_sysop_key();
            return key != 0;
        }
        if (session_is_remote() && serial_rx_ready()) {
            key = uint8_t(serial_getc());
            return true;
        }
        // A pass with nothing waiting.
        door_end_if_carrier_lost();
        count_idle_minute(watch);
        if (door_time_left() < 1)
            end_session("\nSorry, your time has expired!\n");
        multitasker_release();
    }
}

}  // namespace

void door_end_if_carrier_lost()
{
    if (session_is_remote() && !serial_carrier())
        dos_exit(0);
}

uint16_t door_getc()
{
    uint16_t key = 0;
    while (!wait_for_key(key)) { }
    return key;
}
