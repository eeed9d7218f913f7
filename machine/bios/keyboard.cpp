/*
 * Keeps keys in the ring buffer of the BIOS data area, with a host-side queue taking what does not
 * fit. A pushed key goes into the ring or, once that is full, behind the queue; each key taken
 * frees a slot that the queue refills. INT 16h either waits for a key, pumping the console and
 * idling the machine, or only reports the one at the head. In test mode, running out of keys ends
 * the run by an exception.
 */
#include "machine/bios/keyboard.h"

#include "machine/bios/console_link.h"
#include "machine/cpu/interrupts.h"
#include "machine/cpu/low_memory.h"
#include "machine/devices/clock.h"

KeyboardState bios_keyboard;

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
    // The end offset is one past the last slot, so stepping onto it wraps to the first.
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
    std::deque<uint16_t>& overflow = bios_keyboard.overflow;
    while (!overflow.empty() && !buffer_full()) {
        buffer_put(overflow.front());
        overflow.pop_front();
    }
}

void note_empty_poll()
{
    KeyboardState& keyboard = bios_keyboard;
    int64_t now = clock_waited_us();  // the bus cycles of the polls themselves do not count
    uint64_t delivered = interrupts_state.delivered;
    // A change of the waited time or of the interrupt count shows that the program is doing more
    // than spinning, so the count of empty polls starts again.
    if (keyboard.empty_polls_at_us != now || keyboard.empty_polls_delivered != delivered) {
        keyboard.empty_polls_at_us = now;
        keyboard.empty_polls_delivered = delivered;
        keyboard.empty_polls = 0;
    }
    if (++keyboard.empty_polls < spinning_polls)
        return;
    // Cleared before the throw, so that a later run starts with a full allowance of polls.
    keyboard.empty_polls = 0;
    throw MachineUnwind{machine_test_keys_exhausted};
}

void report_waiting_key(CpuRegs& regs)
{
    uint16_t key;
    if (bios_keyboard_peek(key)) {
        // The key is reported but stays in the buffer. Zero flag clear means a key is waiting;
        // when it is set, AX is left alone.
        regs.ax = key;
        regs.flags &= uint16_t(~cpu_flag_zero);
        bios_keyboard.empty_polls = 0;
    } else {
        regs.flags |= cpu_flag_zero;
        if (machine_entry.test_mode)
            note_empty_poll();
    }
}

}  // namespace

void bios_keyboard_power_on()
{
    bios_keyboard = {};
}

void bios_keyboard_push(uint8_t scan, uint8_t character)
{
    uint16_t key = reg_pair(scan, character);
    // A key also queues while others are queued, even if the buffer has room, or it would overtake
    // them.
    if (!bios_keyboard.overflow.empty() || buffer_full()) {
        bios_keyboard.overflow.push_back(key);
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
    // Adding the buffer's size keeps the difference positive after a wrap: with 32 bytes, a head
    // at offset 30 and a tail at offset 4 give 6 bytes, which is 3 keys.
    int bytes = (tail() - head() + buffer_bytes) % buffer_bytes;
    return size_t(bytes / 2) + bios_keyboard.overflow.size();
}

uint16_t bios_keyboard_wait()
{
    bios_console.take_terminal();
    for (;;) {
        // Keys are pumped in before each look at the buffer, so test mode gives up only when the
        // console has nothing more to deliver.
        bios_console.pump_keys();
        uint16_t key;
        if (bios_keyboard_take(key))
            return key;
        if (machine_entry.test_mode)
            throw MachineUnwind{machine_test_keys_exhausted};
        machine_board.idle();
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
