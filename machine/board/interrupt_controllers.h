// The PC/AT's two interrupt controllers on the bus (20h/21h, A0h/A1h) and
// as the processor's source of hardware interrupts, and the IRQ lines the
// board's devices drive into them.
#pragma once
#include <cstdint>

#include "machine/devices/pic8259.h"

constexpr int irq_lines = 16;

struct InterruptControllers {
    PicPair pics;
    uint16_t irqs_raised;  // the levels last given to the controllers
};

extern InterruptControllers interrupt_controllers;

// As the BIOS leaves them, attached to the bus and to the processor.
void interrupt_controllers_power_on();
// The levels of the lines in wired as their devices drive them now: a bit
// of raised is a line up. A line that goes up is a request.
void interrupt_controllers_drive(uint16_t wired, uint16_t raised);
bool interrupt_controllers_irq_masked(int irq);
