/*
 * Fills the BIOS data area in emulated memory at power-on and then keeps its tick count in step
 * with the clock. The tick count is worked out afresh from the time of day at each update, not
 * counted up, so missed updates lose nothing. The day of the last update is kept outside emulated
 * memory, and a later day is what raises the midnight flag.
 */
#include "machine/bios/data_area.h"

#include "machine/cpu.h"
#include "machine/devices/clock.h"

namespace {

// Where the power-on self test looks for serial ports, in this order.
constexpr uint16_t com_bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The day the tick count was last written for.
int64_t timer_day;

}  // namespace

void bios_data_power_on(VideoAdapter adapter)
{
    uint16_t found = 0;
    for (uint16_t base : com_bases) {
        if (!ports_decoded(base))
            continue;
        mem_pokew(bios_data_segment, uint16_t(bda_com_ports + found * 2), base);
        // Ports fill the table without gaps: if 0x3F8 is not decoded but 0x2F8 is, 0x2F8 takes the
        // first slot.
        ++found;
    }
    uint16_t video = adapter == VideoAdapter::mda ? equipment_video_mono : equipment_video_colour80;
    mem_pokew(bios_data_segment, bda_equipment, uint16_t(video | found << equipment_serial_shift));
    mem_pokew(bios_data_segment, bda_memory_kb, 640);
    mem_pokew(bios_data_segment, bda_keyboard_head, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_tail, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_start_ptr, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_end_ptr, bda_keyboard_buffer_end);
}

void bios_timer_power_on()
{
    // Set before the first update, which would otherwise compare with an old day and could raise
    // the midnight flag.
    timer_day = clock_day(clock_now_us());
    mem_pokeb(bios_data_segment, bda_timer_midnight, 0);
    bios_timer_update();
}

void bios_timer_update()
{
    int64_t now = clock_now_us();
    int64_t day = clock_day(now);
    uint32_t ticks = uint32_t(clock_ticks_of_day(now - day * us_per_day));
    mem_pokew(bios_data_segment, bda_timer_ticks, uint16_t(ticks));
    mem_pokew(bios_data_segment, bda_timer_ticks + 2, uint16_t(ticks >> 16));
    // The flag is only raised here, never lowered, so it stays up through later updates on the
    // same day.
    if (day > timer_day)
        mem_pokeb(bios_data_segment, bda_timer_midnight, 1);
    timer_day = day;
}

void bios_timer_shift_day(int64_t days)
{
    timer_day += days;
}
