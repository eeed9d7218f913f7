#include "machine/devices/cga_registers.h"

CgaRegisters cga_registers;

// Successive reads alternate between retrace and display, so a loop waiting
// for either edge ends within two reads.
uint8_t cga_read(void*, uint16_t port)
{
    if (port != cga_status_port)
        return 0xFF;  // the mode-control register is write-only
    CgaRegisters& cga = cga_registers;
    cga.in_retrace = !cga.in_retrace;
    return cga.in_retrace ? cga_status_display_enable | cga_status_vertical_retrace : 0x00;
}

void cga_write(void*, uint16_t port, uint8_t value)
{
    if (port == cga_mode_control_port)
        cga_registers.mode_control = value;
}

void cga_power_on()
{
    cga_registers = {};
}

void cga_set_mode_control(uint8_t value)
{
    cga_registers.mode_control = value;
}
