// The BIOS keyboard buffer, with a host-side queue behind it for keys that
// come faster than the program takes them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "machine/cpu.h"

struct KeyboardState {
    std::deque<uint16_t> overflow;  // scan << 8 | character, in order behind the buffer
    // Test mode: checks for a key that found none while nothing else happened
    // (the clock stood still, no interrupt came).
    uint32_t empty_polls;
    int64_t empty_polls_at_us;
    uint64_t empty_polls_delivered;
};

extern KeyboardState bios_keyboard;

void bios_keyboard_power_on();
void bios_keyboard_push(uint8_t scan, uint8_t character);
bool bios_keyboard_peek(uint16_t& key);
bool bios_keyboard_take(uint16_t& key);
size_t bios_keyboard_count();  // in the buffer and behind it
// Waits until a key comes and takes it, as INT 16h/00h. In test mode an
// empty script ends the run with machine_test_keys_exhausted.
uint16_t bios_keyboard_wait();
void bios_keyboard_int16(CpuRegs& regs);
