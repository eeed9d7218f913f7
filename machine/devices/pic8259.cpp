/*
 * Models two cascaded interrupt controllers as plain state that the caller passes in. Devices set
 * input levels, the program sets masks and vectors through the ports, and pic_acknowledge combines
 * both to pick a vector and mark it in service. The slave reaches the master as a computed level
 * on the cascade input, so it is worked out anew at each use. An in-service bit holds back its own
 * and lower priorities until an end-of-interrupt command or a new initialization clears it.
 */
#include "machine/devices/pic8259.h"

namespace {

constexpr uint8_t icw1_flag = 0x10;           // a write to the command port with bit 4: ICW1
constexpr uint8_t icw1_ic4 = 0x01;            // ICW4 follows
constexpr uint8_t icw1_single = 0x02;         // no cascade: no ICW3
constexpr uint8_t ocw3_flag = 0x08;           // bit 3 (with bit 4 clear): OCW3
constexpr uint8_t ocw3_read_register = 0x02;  // RR: bit 0 then selects ISR
constexpr uint8_t ocw2_eoi = 0x20;
constexpr uint8_t ocw2_specific = 0x40;

Pic8259& chip_of(PicPair& pics, uint16_t port)
{
    // Bit 7 tells the chips apart: it is set in A0h and A1h, clear in 20h and 21h.
    return (port & 0x80) ? pics.slave : pics.master;
}

// Highest-priority (lowest-numbered) request of a chip that is unmasked and
// not below one in service; -1 when none.
int pending_irq(const Pic8259& pic, uint8_t lines)
{
    uint8_t requests = uint8_t(lines & ~pic.imr);
    for (int irq = 0; irq < 8; irq++) {
        uint8_t bit = uint8_t(1 << irq);
        // Tested before the request of the same number, so an interrupt in service does not
        // interrupt itself. With IRQ 4 in service, a request on 1 is returned, but one on 4 or 6
        // gives -1.
        if (pic.isr & bit)
            return -1;
        if (requests & bit)
            return irq;
    }
    return -1;
}

bool slave_requesting(const PicPair& pics)
{
    return pending_irq(pics.slave, pics.slave.lines) >= 0;
}

uint8_t master_lines(const PicPair& pics)
{
    uint8_t lines = pics.master.lines;
    if (slave_requesting(pics))
        lines |= uint8_t(1 << pic_cascade_irq);
    return lines;
}

void end_of_interrupt(Pic8259& pic, uint8_t ocw2)
{
    // The specific form names its IRQ in the low three bits: 62h ends IRQ 2. The plain form, 20h,
    // ends the lowest-numbered one in service.
    if (ocw2 & ocw2_specific) {
        pic.isr &= uint8_t(~(1 << (ocw2 & 7)));
        return;
    }
    for (int irq = 0; irq < 8; irq++) {
        if (pic.isr & (1 << irq)) {
            pic.isr &= uint8_t(~(1 << irq));
            return;
        }
    }
}

void write_command(Pic8259& pic, uint8_t value)
{
    // ICW1 is recognised before the other commands and restarts initialization at any time. It
    // opens the mask but leaves the input levels, so requests still asserted survive it.
    if (value & icw1_flag) {
        pic.imr = 0;
        pic.isr = 0;
        pic.read_isr = false;
        pic.icw4_needed = (value & icw1_ic4) != 0;
        pic.single = (value & icw1_single) != 0;
        pic.init_step = 2;
        return;
    }
    if (value & ocw3_flag) {
        // Without the RR bit the earlier choice of register stays in force.
        if (value & ocw3_read_register)
            pic.read_isr = (value & 1) != 0;
        return;
    }
    if (value & ocw2_eoi)
        end_of_interrupt(pic, value);
}

void write_data(Pic8259& pic, uint8_t value)
{
    // The data port's meaning depends on the step. After ICW1 = 11h, three writes are taken as
    // ICW2, ICW3 and ICW4, and the fourth reaches the mask; after 13h, ICW3 is skipped. The values
    // of ICW3 and ICW4 are not kept.
    switch (pic.init_step) {
    case 2:
        // The low three bits are dropped because the IRQ number is added there.
        pic.vector_base = value & 0xF8;
        pic.init_step = pic.single ? (pic.icw4_needed ? 4 : 0) : 3;
        return;
    case 3: pic.init_step = pic.icw4_needed ? 4 : 0; return;
    case 4: pic.init_step = 0; return;
    default: pic.imr = value;
    }
}

}  // namespace

void pic_reset(PicPair& pics)
{
    pics.master = Pic8259{0xB8, 0, 0, 0x08, 0, false, false, false};
    pics.slave = Pic8259{0xFF, 0, 0, 0x70, 0, false, false, false};
}

uint8_t pic_read(PicPair& pics, uint16_t port)
{
    Pic8259& pic = chip_of(pics, port);
    if (port & 1)
        return pic.imr;
    if (pic.read_isr)
        return pic.isr;
    return &pic == &pics.master ? master_lines(pics) : pic.lines;
}

void pic_write(PicPair& pics, uint16_t port, uint8_t value)
{
    Pic8259& pic = chip_of(pics, port);
    if (port & 1)
        write_data(pic, value);
    else
        write_command(pic, value);
}

bool pic_irq_masked(const PicPair& pics, int irq)
{
    if (irq < 8)
        return (pics.master.imr & (1 << irq)) != 0;
    // A slave IRQ needs both its own mask bit and the master's cascade bit clear.
    return (pics.slave.imr & (1 << (irq - 8))) || (pics.master.imr & (1 << pic_cascade_irq));
}

void pic_set_irq(PicPair& pics, int irq, bool level)
{
    Pic8259& pic = irq >= 8 ? pics.slave : pics.master;
    uint8_t bit = uint8_t(1 << (irq & 7));
    // Only the level is stored: a line dropped before the acknowledge withdraws its request.
    pic.lines = level ? uint8_t(pic.lines | bit) : uint8_t(pic.lines & ~bit);
}

bool pic_acknowledge(PicPair& pics, uint8_t& vector)
{
    if (!(pics.master.lines | pics.slave.lines))
        return false;  // nothing asks: the common case at every entry point
    int irq = pending_irq(pics.master, master_lines(pics));
    if (irq < 0)
        return false;
    // For a slave interrupt this marks the cascade, and the slave's own bit is set below, so both
    // chips need an end of interrupt. Until the master gets its own, further slave requests wait.
    pics.master.isr |= uint8_t(1 << irq);
    if (irq != pic_cascade_irq) {
        vector = uint8_t(pics.master.vector_base + irq);
        return true;
    }
    int slave_irq = pending_irq(pics.slave, pics.slave.lines);
    pics.slave.isr |= uint8_t(1 << slave_irq);
    // With the base 70h, input 4 of the slave (IRQ 12) gives vector 74h.
    vector = uint8_t(pics.slave.vector_base + slave_irq);
    return true;
}
