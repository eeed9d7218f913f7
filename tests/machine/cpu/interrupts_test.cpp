/*
 * Checks how interrupts reach handlers. cpu_handler_address gives a function an address,
 * dos_setvect puts it into a vector, and cpu_int or a hardware request then runs it. For hardware
 * the tests attach acknowledge as the controller, queue a vector, call interrupts_request and then
 * enter the machine through a port access or another service, where delivery takes place. The
 * handlers report through globals that SetUp clears.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "machine/cpu.h"
#include "machine/cpu/interrupts.h"
#include "machine/machine.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/machine/interrupt_call.h"

namespace {

int calls_a = 0;
int calls_b = 0;
bool enabled_inside = true;

void handler_a()
{
    ++calls_a;
    // Starts out true, so a false value afterwards shows both that the handler ran and that
    // interrupts were off inside it.
    enabled_inside = cpu_interrupts_enabled();
}

void handler_b()
{
    ++calls_b;
}

// Stands for the interrupt controller: hands out the vectors queued (the
// test raises its output with interrupts_request).
std::deque<uint8_t> pending;

// Returning false means there is nothing to serve; the vector is then left as it was.
bool acknowledge(uint8_t& vector)
{
    if (pending.empty())
        return false;
    vector = pending.front();
    pending.pop_front();
    return true;
}

class InterruptTest : public testing::Test {
protected:
    void SetUp() override
    {
        machine_test_reset();
        calls_a = calls_b = 0;
        enabled_inside = true;
        pending.clear();
    }
};

TEST_F(InterruptTest, HandlersHaveDistinctStableEntryPoints)
{
    FarPtr a = cpu_handler_address(handler_a);
    FarPtr b = cpu_handler_address(handler_b);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(cpu_handler_address(handler_a), a);
    EXPECT_EQ(mem_peekb(a.segment, a.offset), 0xCF);  // an IRET, should anything jump there
}

TEST_F(InterruptTest, AnInstalledHandlerRunsWithInterruptsDisabled)
{
    dos_setvect(0x0C, cpu_handler_address(handler_a));
    CpuRegs regs = {};
    cpu_int(0x0C, regs);
    EXPECT_EQ(calls_a, 1);
    EXPECT_FALSE(enabled_inside);
    EXPECT_TRUE(cpu_interrupts_enabled());
}

TEST_F(InterruptTest, HardwareInterruptsArriveAtEntryPointsWhileEnabled)
{
    dos_setvect(0x0C, cpu_handler_address(handler_a));
    interrupts_attach_controller(acknowledge);

    cpu_disable();
    pending.push_back(0x0C);
    interrupts_request();
    port_in(0x300);
    EXPECT_EQ(calls_a, 0);

    cpu_enable();
    // Enabling only permits delivery; the request stays queued until the next entry point.
    EXPECT_EQ(calls_a, 0);
    port_in(0x300);
    EXPECT_EQ(calls_a, 1);
    EXPECT_TRUE(cpu_interrupts_enabled());
}

TEST_F(InterruptTest, EveryKindOfEntryPointDelivers)
{
    dos_setvect(0x0B, cpu_handler_address(handler_b));
    interrupts_attach_controller(acknowledge);
    const std::function<void()> entry_points[] = {
        [] { port_in(0x300); }, [] { port_out(0x300, 0); }, [] { dos_delay(1); },
        [] { machine_idle(); }, [] { dos_putchar('x'); },   [] { interrupt_call(0x21, {.ax = 0x3000}); },
    };
    for (const auto& entry : entry_points) {
        pending.push_back(0x0B);
        interrupts_request();
        entry();
    }
    // One vector was queued for each of the six entry points.
    EXPECT_EQ(calls_b, 6);
}

TEST_F(InterruptTest, AVectorWithoutOurHandlerIgnoresTheInterrupt)
{
    interrupts_attach_controller(acknowledge);
    pending.push_back(0x0C);
    interrupts_request();
    port_in(0x300);
    // The vector was taken from the controller even though no handler of ours was installed to run
    // for it.
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(calls_a, 0);
}

}  // namespace
