/*
 * Puts one shared pair of interrupt controllers behind the bus ports, the processor's request for
 * a vector and the levels the devices drive.
 */
#include "machine/board/interrupt_controllers.h"

#include "machine/cpu/interrupts.h"
#include "machine/cpu/ports.h"

InterruptControllers interrupt_controllers;

namespace {

uint8_t pic_port_read(void*, uint16_t port)
{
    return pic_read(interrupt_controllers.pics, port);
}
// An end of interrupt or a new mask changes what may be served.
void pic_port_write(void*, uint16_t port, uint8_t value)
{
    pic_write(interrupt_controllers.pics, port, value);
    interrupts_request();
}
bool pic_controller(uint8_t& vector)
{
    return pic_acknowledge(interrupt_controllers.pics, vector);
}

}  // namespace

void interrupt_controllers_power_on()
{
    pic_reset(interrupt_controllers.pics);
    // With no line remembered as up, one that is still asserted counts as a rise at the next
    // drive.
    interrupt_controllers.irqs_raised = 0;
    ports_attach(0x20, 2, pic_port_read, pic_port_write);
    ports_attach(0xA0, 2, pic_port_read, pic_port_write);
    interrupts_attach_controller(pic_controller);
}

void interrupt_controllers_drive(uint16_t wired, uint16_t raised)
{
    InterruptControllers& ic = interrupt_controllers;
    if (raised == ic.irqs_raised)
        return;
    // Needs the old levels, so it comes before they are overwritten: going from 0x10 to 0x18
    // leaves 0x08 and makes a request, while 0x18 to 0x10 leaves 0 and makes none.
    if (raised & ~ic.irqs_raised)
        interrupts_request();
    ic.irqs_raised = raised;
    for (int irq = 0; irq < irq_lines; irq++)
        if (wired & (1 << irq))
            pic_set_irq(ic.pics, irq, (raised & (1 << irq)) != 0);
}

bool interrupt_controllers_irq_masked(int irq)
{
    return pic_irq_masked(interrupt_controllers.pics, irq);
}
