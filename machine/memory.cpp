#include "machine/machine_state.h"

uint8_t* mem_far(uint16_t segment, uint16_t offset) {
    return &machine.memory[far_linear({segment, offset})];
}

uint8_t mem_peekb(uint16_t segment, uint16_t offset) {
    return machine.memory[far_linear({segment, offset})];
}

// A word at offset FFFFh wraps to offset 0 of the same segment, as on an 8086.
uint16_t mem_peekw(uint16_t segment, uint16_t offset) {
    return uint16_t(mem_peekb(segment, offset) | (mem_peekb(segment, uint16_t(offset + 1)) << 8));
}

void mem_pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
    machine.memory[far_linear({segment, offset})] = value;
}

void mem_pokew(uint16_t segment, uint16_t offset, uint16_t value) {
    mem_pokeb(segment, offset, uint8_t(value));
    mem_pokeb(segment, uint16_t(offset + 1), uint8_t(value >> 8));
}
