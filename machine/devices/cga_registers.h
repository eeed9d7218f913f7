// The CGA's status (3DAh) and mode-control (3D8h) registers, present on the
// colour adapters.
#pragma once
#include <cstdint>

constexpr uint16_t cga_mode_control_port = 0x3D8;
constexpr uint16_t cga_status_port = 0x3DA;

constexpr uint8_t cga_status_display_enable = 0x01;  // 1: retrace, memory may be written without snow
constexpr uint8_t cga_status_vertical_retrace = 0x08;

struct CgaRegisters {
    uint8_t mode_control;  // as last written
    bool in_retrace;       // what the next status read shows
};

extern CgaRegisters cga_registers;

void cga_power_on();
// The registers on the bus, as the board attaches them at 3D8h and 3DAh.
uint8_t cga_read(void* device, uint16_t port);
void cga_write(void* device, uint16_t port, uint8_t value);
// The BIOS programs the register when it sets a mode.
void cga_set_mode_control(uint8_t value);
