// The BIOS data area: what the power-on self test puts there, and the timer
// tick count that follows the clock.
#pragma once
#include <cstdint>

#include "machine/bios/video.h"
#include "machine/cpu/low_memory.h"

// Serial ports found on the bus, equipment, memory size and the keyboard
// buffer's bounds; video and timer fields are their own models' business.
void bios_data_power_on(VideoAdapter adapter);
// The timer tick count at the clock's time, the midnight flag clear.
void bios_timer_power_on();
// Keeps the tick count and the midnight flag current.
void bios_timer_update();
// DOS set the date: no midnight is passed by that.
void bios_timer_shift_day(int64_t days);
