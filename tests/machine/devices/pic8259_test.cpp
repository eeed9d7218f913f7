/*
 * Runs short scripts against a pair of interrupt controllers, without the rest of the machine. The
 * small helper functions build steps that set an IRQ line, write or read a port, or ask for the
 * next vector, and the test plays them in order on one freshly reset pair. Every step therefore
 * depends on the state left by the steps before it.
 */
#include "machine/devices/pic8259.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Op { level, write, read, ack, no_ack };

struct Step {
    Op op;
    int number;     // IRQ for level, port for write and read
    uint8_t value;  // level 0/1, written, expected read, or the vector acknowledged
};

Step raise(int irq)
{
    return {Op::level, irq, 1};
}
// Lines are levels: a request stays up until the script lowers it, even after it was acknowledged.
Step lower(int irq)
{
    return {Op::level, irq, 0};
}
Step w(int port, uint8_t value)
{
    return {Op::write, port, value};
}
Step r(int port, uint8_t expected)
{
    return {Op::read, port, expected};
}
Step ack(uint8_t vector)
{
    return {Op::ack, 0, vector};
}
// Expects that the controllers have nothing to hand out, because of a mask, an interrupt in
// service or no request at all.
Step none()
{
    return {Op::no_ack, 0, 0};
}

struct Script {
    const char* name;
    std::vector<Step> steps;
};

class PicScript : public testing::TestWithParam<Script> { };

TEST_P(PicScript, ServesRequestsInOrder)
{
    PicPair pics;
    pic_reset(pics);
    const std::vector<Step>& steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        uint8_t vector = 0;
        switch (s.op) {
        case Op::level: pic_set_irq(pics, s.number, s.value != 0); break;
        case Op::write: pic_write(pics, uint16_t(s.number), s.value); break;
        case Op::read: EXPECT_EQ(int(pic_read(pics, uint16_t(s.number))), int(s.value)) << "step " << i; break;
        case Op::ack:
            // Stops the script on failure, since without an acknowledgement there is no vector to
            // compare.
            ASSERT_TRUE(pic_acknowledge(pics, vector)) << "step " << i;
            EXPECT_EQ(int(vector), int(s.value)) << "step " << i;
            break;
        case Op::no_ack:
            EXPECT_FALSE(pic_acknowledge(pics, vector)) << "step " << i << ": vector " << int(vector);
            break;
        }
    }
}

// Mask 0xB8 closes IRQ 4 (bit 4); 0xA8 opens it, and 0xA0 opens IRQ 3 as well. Vectors are base
// plus line: 8 + 4 = 0x0C, 0x70 + 2 = 0x72 for IRQ 10, and 0x50 + 4 = 0x54 after the new
// initialisation. Command 0x20 ends the interrupt of highest priority in service, while 0x63 names
// level 3. In the preemption script the first 0x20 therefore ends IRQ 3, and IRQ 4 stays in
// service until the second.
INSTANTIATE_TEST_SUITE_P(
    Controllers, PicScript,
    testing::Values(
        Script{"AsTheBiosLeavesThem", {r(0x21, 0xB8), r(0xA1, 0xFF), raise(4), none()}},
        Script{"UnmaskedRequestGoesToItsVector", {w(0x21, 0xA8), raise(4), ack(0x0C), none()}},
        // A line still asserted after the end of interrupt is served again.
        Script{"LevelIsServedAgainAfterEoi",
               {w(0x21, 0xA8), raise(4), ack(0x0C), none(), w(0x20, 0x20), ack(0x0C), lower(4), w(0x20, 0x20), none()}},
        Script{"LowerNumberFirstAndNoPreemptionByLower",
               {w(0x21, 0xA0), raise(4), raise(3), ack(0x0B), none(), w(0x20, 0x20), lower(3), ack(0x0C)}},
        Script{"HigherPriorityPreemptsOneInService",
               {w(0x21, 0xA0), raise(4), ack(0x0C), raise(3), ack(0x0B), lower(3), w(0x20, 0x20), none(), w(0x20, 0x20),
                ack(0x0C)}},
        Script{"InServiceRegisterThroughOcw3",
               {w(0x21, 0xA8), raise(4), ack(0x0C), w(0x20, 0x0B), r(0x20, 0x10), w(0x20, 0x20), r(0x20, 0x00),
                w(0x20, 0x0A), r(0x20, 0x10)}},
        Script{"SlaveRequestsThroughTheCascade",
               {w(0xA1, 0xFB), raise(10), r(0x20, 0x04), ack(0x72), none(), w(0xA0, 0x20), none(), w(0x20, 0x20),
                ack(0x72), lower(10), w(0xA0, 0x20), w(0x20, 0x20), none()}},
        Script{"SlaveMaskedStaysQuiet", {raise(10), r(0x20, 0x00), none()}},
        Script{"SpecificEoiClearsThatLevel",
               {w(0x21, 0xA0), raise(3), ack(0x0B), w(0x20, 0x63), lower(3), raise(4), ack(0x0C)}},
        Script{"InitialisationSequenceMovesTheVectors",
               {w(0x20, 0x11), w(0x21, 0x50), w(0x21, 0x04), w(0x21, 0x01), r(0x21, 0x00), raise(4), ack(0x54)}}),
    [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

}  // namespace
