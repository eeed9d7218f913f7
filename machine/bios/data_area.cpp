#include "machine/bios/data_area.h"

#include "machine/board/machine_state.h"

namespace {

// Where the power-on self test looks for serial ports, in this order.
constexpr uint16_t com_bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

}  // namespace

void bios_data_power_on()
{
    uint16_t found = 0;
    for (uint16_t base : com_bases) {
        if (!ports_decoded(base))
            continue;
        mem_pokew(bios_data_segment, uint16_t(bda_com_ports + found * 2), base);
        ++found;
    }
    uint16_t video = machine.config.video == VideoAdapter::mda ? equipment_video_mono : equipment_video_colour80;
    mem_pokew(bios_data_segment, bda_equipment, uint16_t(video | found << equipment_serial_shift));
    mem_pokew(bios_data_segment, bda_memory_kb, 640);
    mem_pokew(bios_data_segment, bda_keyboard_head, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_tail, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_start_ptr, bda_keyboard_buffer);
    mem_pokew(bios_data_segment, bda_keyboard_end_ptr, bda_keyboard_buffer_end);
}
