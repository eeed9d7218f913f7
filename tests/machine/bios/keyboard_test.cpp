/*
 * Drives the keyboard interrupt, INT 16h, with scripted keys and checks the ring buffer behind it
 * in the BIOS data area at segment 40h. Keys that do not fit wait in the script and move up as
 * others are taken. Once the script is empty, a program that waits or polls for a key is stopped
 * with machine_test_keys_exhausted instead of hanging the test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "machine/cpu.h"
#include "machine/testing.h"
#include "tests/machine/interrupt_call.h"

namespace {

class KeyboardTest : public testing::Test {
protected:
    void SetUp() override { machine_test_reset(); }

    // Function 00h removes the next key and returns its scan code in AH and its character in AL.
    static uint16_t take_key() { return interrupt_call(0x16, {.ax = 0x0000}).ax; }
    // Head is the offset of the next key to take, tail that of the next free slot. Both run from
    // 0x1E and wrap before 0x3E.
    static uint16_t head() { return mem_peekw(0x40, 0x1A); }
    static uint16_t tail() { return mem_peekw(0x40, 0x1C); }
};

TEST_F(KeyboardTest, CheckReportsAWaitingKeyWithoutTakingIt)
{
    // The zero flag goes in with the opposite of the expected value both times, so the call itself
    // must change it.
    CpuRegs none = interrupt_call(0x16, {.ax = 0x0100, .flags = 0});
    EXPECT_TRUE(none.flags & cpu_flag_zero);

    machine_test_key(0x1E, 'a');
    CpuRegs some = interrupt_call(0x16, {.ax = 0x0100, .flags = cpu_flag_zero});
    EXPECT_FALSE(some.flags & cpu_flag_zero);
    EXPECT_EQ(some.ax, 0x1E61);
    EXPECT_EQ(machine_test_keys_left(), 1u);

    EXPECT_EQ(take_key(), 0x1E61);
    EXPECT_EQ(machine_test_keys_left(), 0u);
}

TEST_F(KeyboardTest, KeysLieInTheBiosBufferAsScanAndCharacterWords)
{
    machine_test_type("a\r");
    machine_test_extended_key(0x44);  // F10
    EXPECT_EQ(head(), 0x1E);
    EXPECT_EQ(tail(), 0x1E + 6);
    EXPECT_EQ(mem_peekw(0x40, 0x1E), 0x1E61);
    EXPECT_EQ(mem_peekw(0x40, 0x20), 0x1C0D);
    EXPECT_EQ(mem_peekw(0x40, 0x22), 0x4400);
}

TEST_F(KeyboardTest, BufferWrapsAroundItsSixteenSlots)
{
    std::vector<uint16_t> taken;
    // One key at a time never fills the buffer, but 40 of them go round its 16 slots two and a
    // half times.
    for (int i = 0; i < 40; ++i) {
        machine_test_key(uint8_t(i), uint8_t(i + 1));
        taken.push_back(take_key());
        ASSERT_GE(head(), 0x1E);
        ASSERT_LT(head(), 0x3E);
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(taken[size_t(i)], reg_pair(uint8_t(i), uint8_t(i + 1)));
}

TEST_F(KeyboardTest, KeysBeyondAFullBufferWaitBehindItInOrder)
{
    for (int i = 0; i < 40; ++i)
        machine_test_key(uint8_t(i), 'x');
    EXPECT_EQ(machine_test_keys_left(), 40u);
    // Full means that the tail, moved on one slot with wrapping, would meet the head. One slot
    // stays free because equal pointers mean empty, so 25 of the 40 keys are still waiting
    // outside.
    EXPECT_EQ(tail() + 2 == 0x3E ? 0x1E : tail() + 2, head());  // 15 keys: full

    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(reg_high(take_key()), i);
    EXPECT_EQ(machine_test_keys_left(), 0u);
}

TEST_F(KeyboardTest, WaitingOnAnEmptyScriptEndsTheRun)
{
    machine_test_type("q");
    int status = machine_test_run([] {
        take_key();
        take_key();
    });
    EXPECT_EQ(status, machine_test_keys_exhausted);
}

TEST_F(KeyboardTest, SpinningOnAnEmptyScriptEndsTheRun)
{
    int status = machine_test_run([] {
        // The check does not block, so nothing in this loop would ever end it.
        for (;;)
            interrupt_call(0x16, {.ax = 0x0100});
    });
    EXPECT_EQ(status, machine_test_keys_exhausted);
}

}  // namespace
