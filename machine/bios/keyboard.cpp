#include "machine/bios/keyboard.h"

#include "machine/bios/data_area.h"
#include "machine/board/console.h"
#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "machine/board/services.h"

namespace {

// A test-mode program that checks this often for a key while no time passes
// and no interrupt comes is spinning on a keyboard the script has left empty.
constexpr uint32_t spinning_polls = 100000;

uint16_t head()
{
    return mem_peekw(bios_data_segment, bda_keyboard_head);
}

uint16_t tail()
{
    return mem_peekw(bios_data_segment, bda_keyboard_tail);
}

uint16_t next_slot(uint16_t offset)
{
    offset = uint16_t(offset + 2);
    return offset == bda_keyboard_buffer_end ? bda_keyboard_buffer : offset;
}

// One slot stays free: head == tail means empty, so the buffer holds 15 keys.
bool buffer_full()
{
    return next_slot(tail()) == head();
}

void buffer_put(uint16_t key)
{
    mem_pokew(bios_data_segment, tail(), key);
    mem_pokew(bios_data_segment, bda_keyboard_tail, next_slot(tail()));
}

void refill_from_overflow()
{
    std::deque<uint16_t>& overflow = machine.keyboard.overflow;
    while (!overflow.empty() && !buffer_full()) {
        buffer_put(overflow.front());
        overflow.pop_front();
    }
}

void note_empty_poll()
{
    KeyboardState& keyboard = machine.keyboard;
    int64_t now = machine.clock.elapsed_us;  // the bus cycles of the polls themselves do not count
    uint64_t delivered = machine.interrupts.delivered;
    if (keyboard.empty_polls_at_us != now || keyboard.empty_polls_delivered != delivered) {
        keyboard.empty_polls_at_us = now;
        keyboard.empty_polls_delivered = delivered;
        keyboard.empty_polls = 0;
    }
    if (++keyboard.empty_polls < spinning_polls)
        return;
    keyboard.empty_polls = 0;
    throw MachineUnwind{machine_test_keys_exhausted};
}

void report_waiting_key(CpuRegs& regs)
{
    uint16_t key;
    if (bios_keyboard_peek(key)) {
        regs.ax = key;
        regs.flags &= uint16_t(~cpu_flag_zero);
        machine.keyboard.empty_polls = 0;
    } else {
        regs.flags |= cpu_flag_zero;
        if (machine.test_mode)
            note_empty_poll();
    }
}

}  // namespace

void bios_keyboard_power_on()
{
    machine.keyboard.overflow.clear();
    machine.keyboard.empty_polls = 0;
    machine.keyboard.empty_polls_at_us = 0;
    machine.keyboard.empty_polls_delivered = 0;
}

void bios_keyboard_push(uint8_t scan, uint8_t character)
{
    uint16_t key = reg_pair(scan, character);
    if (!machine.keyboard.overflow.empty() || buffer_full()) {
        machine.keyboard.overflow.push_back(key);
    } else {
        buffer_put(key);
    }
}

bool bios_keyboard_peek(uint16_t& key)
{
    if (head() == tail())
        return false;
    key = mem_peekw(bios_data_segment, head());
    return true;
}

bool bios_keyboard_take(uint16_t& key)
{
    if (!bios_keyboard_peek(key))
        return false;
    mem_pokew(bios_data_segment, bda_keyboard_head, next_slot(head()));
    refill_from_overflow();
    return true;
}

size_t bios_keyboard_count()
{
    constexpr int buffer_bytes = bda_keyboard_buffer_end - bda_keyboard_buffer;
    int bytes = (tail() - head() + buffer_bytes) % buffer_bytes;
    return size_t(bytes / 2) + machine.keyboard.overflow.size();
}

uint16_t bios_keyboard_wait()
{
    console_take_terminal();
    for (;;) {
        console_pump_keys();
        uint16_t key;
        if (bios_keyboard_take(key))
            return key;
        if (machine.test_mode)
            throw MachineUnwind{machine_test_keys_exhausted};
        machine_idle();
    }
}

void bios_keyboard_int16(CpuRegs& regs)
{
    switch (reg_high(regs.ax)) {
    case 0x00: regs.ax = bios_keyboard_wait(); break;
    case 0x01: report_waiting_key(regs); break;
    default: break;
    }
}
