// The PC/AT pair of 8259A interrupt controllers: the master at 20h/21h, the
// slave at A0h/A1h cascaded on the master's IRQ 2. IRQ inputs are taken as
// levels, so a device that still asserts its line after the end of interrupt
// is served again and no request is lost.
#pragma once
#include <cstdint>

struct Pic8259 {
    uint8_t imr;          // interrupt mask register
    uint8_t isr;          // in service
    uint8_t lines;        // input levels, IRQ 0-7 of this chip
    uint8_t vector_base;  // ICW2
    uint8_t init_step;    // 0: operating; 2-4: waiting for ICW2-ICW4
    bool single;          // ICW1 said no cascade: no ICW3
    bool icw4_needed;
    bool read_isr;  // OCW3: port reads give ISR instead of IRR
};

struct PicPair {
    Pic8259 master;
    Pic8259 slave;
};

constexpr int pic_cascade_irq = 2;

// As the BIOS leaves them: vectors 08h and 70h, cascade, IRQ 0, 1, 2, 6 open.
void pic_reset(PicPair& pics);
uint8_t pic_read(PicPair& pics, uint16_t port);
void pic_write(PicPair& pics, uint16_t port, uint8_t value);
// IRQ 0-15 is masked, on its own controller or (on the slave) at the cascade.
bool pic_irq_masked(const PicPair& pics, int irq);
// Level of IRQ 0-15.
void pic_set_irq(PicPair& pics, int irq, bool level);
// The CPU acknowledges the highest request that may be served now: its vector,
// and the request goes in service. False when nothing may be served.
bool pic_acknowledge(PicPair& pics, uint8_t& vector);
