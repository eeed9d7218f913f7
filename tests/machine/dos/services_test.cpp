/*
 * Checks the services that a DOS program reaches by interrupt number: clock, vectors and
 * directories on INT 21h, the checks on INT 2Fh, and the ways a multitasker is detected and given
 * time. A test passes registers to interrupt_call, with the function number in the high byte of
 * AX, and examines the registers that come back. Failure shows in the carry flag or in AL,
 * depending on the function. Where the clock or environment matters, it is set through
 * machine_test_reset before the first call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/machine/drive_fixture.h"
#include "tests/machine/interrupt_call.h"

namespace {

class DosTest : public testing::Test {
protected:
    // A fixed starting time makes the expected date and time exact, since the tests move the clock
    // on themselves.
    void SetUp() override { machine_test_reset({{"KELV_CLOCK_START", "2026-03-15T08:09:10"}}); }
};

TEST_F(DosTest, DateAndTimeComeFromTheClock)
{
    CpuRegs date = interrupt_call(0x21, {.ax = 0x2A00});
    EXPECT_EQ(date.cx, 2026);
    // DH is the month and DL the day, so 0x030F is March 15.
    EXPECT_EQ(date.dx, 0x030F);
    EXPECT_EQ(reg_low(date.ax), 0);  // a Sunday

    machine_test_advance_ms(250);
    CpuRegs time = interrupt_call(0x21, {.ax = 0x2C00});
    // CH is the hour and CL the minute. DX has the seconds and the hundredths: 250 ms after
    // 08:09:10 gives 10 and 25.
    EXPECT_EQ(time.cx, 0x0809);
    EXPECT_EQ(time.dx, reg_pair(10, 25));
}

TEST_F(DosTest, SetDateMovesTheDateAndKeepsTheTime)
{
    // 0x021D is February 29, which exists in 2028 but not in 2027, so the same DX serves as the
    // refused date in the next test.
    CpuRegs set = interrupt_call(0x21, {.ax = 0x2B00, .cx = 2028, .dx = 0x021D});
    EXPECT_EQ(reg_low(set.ax), 0);
    CpuRegs date = interrupt_call(0x21, {.ax = 0x2A00});
    EXPECT_EQ(date.cx, 2028);
    EXPECT_EQ(date.dx, 0x021D);
    EXPECT_EQ(interrupt_call(0x21, {.ax = 0x2C00}).cx, 0x0809);
}

TEST_F(DosTest, SetDateRefusesAnImpossibleDate)
{
    CpuRegs set = interrupt_call(0x21, {.ax = 0x2B00, .cx = 2027, .dx = 0x021D});
    EXPECT_EQ(reg_low(set.ax), 0xFF);
    EXPECT_EQ(interrupt_call(0x21, {.ax = 0x2A00}).cx, 2026);
}

TEST_F(DosTest, VectorsRoundTripThroughGetAndSet)
{
    FarPtr original = dos_getvect(0x0C);
    EXPECT_EQ(original, (FarPtr{0xF000, 0xFF53}));
    dos_setvect(0x0C, {0x1234, 0x5678});
    // Function 35h takes the vector number in AL and answers in ES:BX. Reading it this way shows
    // that the helper and the interrupt share one table.
    CpuRegs got = interrupt_call(0x21, {.ax = 0x350C});
    EXPECT_EQ(got.es, 0x1234);
    EXPECT_EQ(got.bx, 0x5678);
    dos_setvect(0x0C, original);
    EXPECT_EQ(dos_getvect(0x0C), original);
}

TEST_F(DosTest, UnknownFunctionsFailAndLeaveTheRestAlone)
{
    CpuRegs regs = interrupt_call(0x21, {.ax = 0x99AA, .bx = 1, .cx = 2, .dx = 3});
    // AL is cleared while AH keeps the function number, so 0x99AA comes back as 0x9900.
    EXPECT_EQ(regs.ax, 0x9900);
    EXPECT_TRUE(regs.flags & cpu_flag_carry);
    EXPECT_EQ(regs.bx, 1);
    EXPECT_EQ(regs.cx, 2);
    EXPECT_EQ(regs.dx, 3);
}

TEST_F(DosTest, LockRejectsAnUnknownAction)
{
    // AL chooses between lock (0) and unlock (1). The value 2 is neither and gives DOS error 1,
    // invalid function.
    CpuRegs regs = interrupt_call(0x21, {.ax = 0x5C02, .bx = 5});
    EXPECT_TRUE(regs.flags & cpu_flag_carry);
    EXPECT_EQ(regs.ax, 1);
}

TEST_F(DosTest, CallsAreLoggedWithTheirRegisters)
{
    machine_test_clear_logs();
    interrupt_call(0x2F, {.ax = 0x1000});
    const std::vector<InterruptCall>& log = machine_test_int_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].vector, 0x2F);
    // The log keeps AX as it was on entry. The answer of this call, which puts 0xFF in AL by
    // default, must not replace it.
    EXPECT_EQ(log[0].in.ax, 0x1000);
}

TEST_F(DosTest, AVectorAwayFromItsServiceIsAnIret)
{
    // The old vector has to be saved first, because once INT 21h is diverted it can't be asked for
    // it. With an IRET in its place the call returns AX as passed, 0x3000 and not a version.
    FarPtr dos = dos_getvect(0x21);
    dos_setvect(0x21, {0xF000, 0xFF53});
    EXPECT_EQ(interrupt_call(0x21, {.ax = 0x3000}).ax, 0x3000);
    // DOS cannot put itself back: the vector table is memory.
    mem_pokew(0, 0x21 * 4, dos.offset);
    // A vector takes four bytes, offset first and segment two bytes later. For 21h they start at
    // 0x84.
    mem_pokew(0, 0x21 * 4 + 2, dos.segment);
    EXPECT_EQ(interrupt_call(0x21, {.ax = 0x3000}).ax, reg_pair(22, 6));
}

// What each environment answers to the tests that tell them apart.
struct EnvironmentCase {
    const char* setting;
    uint16_t version;     // AX of INT 21h/30h: minor << 8 | major
    uint8_t desqview_al;  // the set-date probe
    uint8_t windows_al;   // INT 2Fh/1600h
    uint8_t release_al;   // INT 2Fh/1680h
    // The three idle flags say which request for giving up time moves the virtual clock. An
    // environment must not react to a request that belongs to another.
    bool release_idles;
    bool desqview_pause_idles;
    bool halt_idles;  // HLT 35h CAh
    bool is_host;
};

// The first two rows differ only in is_host. The two OS/2 rows report versions 20.00 and 20.10 and
// yield in different ways: the first to INT 2Fh, the second only to the marked HLT.
const EnvironmentCase environments[] = {
    {"host", reg_pair(22, 6), 0xFF, 0x00, 0x80, false, false, false, true},
    {"none", reg_pair(22, 6), 0xFF, 0x00, 0x80, false, false, false, false},
    {"desqview", reg_pair(22, 6), 0x00, 0x00, 0x80, false, true, false, false},
    {"windows", reg_pair(22, 6), 0xFF, 0x03, 0x00, true, false, false, false},
    {"os2-20", reg_pair(0, 20), 0xFF, 0x00, 0x00, true, false, false, false},
    {"os2-21", reg_pair(10, 20), 0xFF, 0x00, 0x80, false, false, true, false},
};

class EnvironmentTest : public testing::TestWithParam<EnvironmentCase> {
protected:
    void SetUp() override { machine_test_reset({{"KELV_MULTITASKER", GetParam().setting}}); }

    // Whether the call gave up the time slice: the virtual clock moved.
    template <typename Call> static bool idles(Call call)
    {
        int64_t before = machine_test_now_ms();
        call();
        return machine_test_now_ms() > before;
    }
};

TEST_P(EnvironmentTest, AnswersItsDetectionTests)
{
    const EnvironmentCase& env = GetParam();
    EXPECT_EQ(interrupt_call(0x21, {.ax = 0x3000}).ax, env.version);
    // This is the set-date function with a date that can't exist: DH is 0x53, month 83. Plain DOS
    // refuses it with 0xFF, and any other answer gives DESQview away.
    EXPECT_EQ(reg_low(interrupt_call(0x21, {.ax = 0x2B01, .cx = 0x4445, .dx = 0x5351}).ax), env.desqview_al);
    EXPECT_EQ(reg_low(interrupt_call(0x2F, {.ax = 0x1600}).ax), env.windows_al);
    EXPECT_EQ(machine_is_host(), env.is_host);
}

TEST_P(EnvironmentTest, TheDesqviewProbeNeverChangesTheDate)
{
    CpuRegs before = interrupt_call(0x21, {.ax = 0x2A00});
    interrupt_call(0x21, {.ax = 0x2B01, .cx = 0x4445, .dx = 0x5351});
    CpuRegs after = interrupt_call(0x21, {.ax = 0x2A00});
    EXPECT_EQ(after.cx, before.cx);
    EXPECT_EQ(after.dx, before.dx);
}

TEST_P(EnvironmentTest, ReleasesTheTimeSliceTheWayItIsAsked)
{
    const EnvironmentCase& env = GetParam();
    uint8_t release_al = 0;
    // The answer is carried out of the lambda, so one call is checked both for the time it took
    // and for what it returned.
    EXPECT_EQ(idles([&] { release_al = reg_low(interrupt_call(0x2F, {.ax = 0x1680}).ax); }), env.release_idles);
    EXPECT_EQ(release_al, env.release_al);

    // The three calls form one pause and are timed as a whole, so it doesn't matter which of them
    // moves the clock.
    EXPECT_EQ(idles([] {
                  interrupt_call(0x15, {.ax = 0x101A});
                  interrupt_call(0x15, {.ax = 0x1000});
                  interrupt_call(0x15, {.ax = 0x1025});
              }),
              env.desqview_pause_idles);

    static const uint8_t signature[] = {0x35, 0xCA};
    static const uint8_t other[] = {0x90, 0x90};
    CpuRegs regs = cpu_regs({.ax = 1});
    EXPECT_EQ(idles([&] { cpu_halt(regs, signature, 2); }), env.halt_idles);
    // Other bytes after the HLT must not pass for the signature, even in the environment that
    // honours it.
    EXPECT_FALSE(idles([&] { cpu_halt(regs, other, 2); }));
}

INSTANTIATE_TEST_SUITE_P(Environments, EnvironmentTest, testing::ValuesIn(environments), [](const auto& info) {
    std::string name = info.param.setting;
    for (char& c : name)
        c = c == '-' ? '_' : c;
    return name;
});

TEST(Share, AnswersTheInstallationCheckAsSet)
{
    machine_test_reset();
    EXPECT_EQ(reg_low(interrupt_call(0x2F, {.ax = 0x1000}).ax), 0xFF);
    machine_test_reset({{"KELV_SHARE", "0"}});
    EXPECT_EQ(reg_low(interrupt_call(0x2F, {.ax = 0x1000}).ax), 0x00);
}

// Drive and directory calls reach the DOS file model.
class DosDirectoryTest : public DriveCTest {
protected:
    // Strings for the calls are kept in this segment, which the tests pass in DS. Offsets choose
    // the place within it.
    static constexpr uint16_t buffer_segment = 0x2000;

    static void put_string(uint16_t offset, const char* text)
    {
        std::memcpy(mem_far(buffer_segment, offset), text, std::strlen(text) + 1);
    }
    static std::string get_string(uint16_t offset) { return reinterpret_cast<char*>(mem_far(buffer_segment, offset)); }
};

TEST_F(DosDirectoryTest, ChangesAndReportsTheCurrentDirectory)
{
    make_dir("TRIBBS");
    // Drives count from 0 here, so 2 is C:.
    interrupt_call(0x21, {.ax = 0x0E00, .dx = 2});
    EXPECT_EQ(reg_low(interrupt_call(0x21, {.ax = 0x1900}).ax), 2);

    put_string(0, "C:\\TRIBBS");
    // Carry is set on entry, so success has to clear it and can't pass by leaving the flags alone.
    CpuRegs changed = interrupt_call(0x21, {.ax = 0x3B00, .dx = 0, .ds = buffer_segment, .flags = cpu_flag_carry});
    EXPECT_FALSE(changed.flags & cpu_flag_carry);

    // In this function DL = 0 means the current drive, not A:. The answer goes to DS:SI, clear of
    // the path at offset 0, and has no drive or leading backslash.
    CpuRegs dir = interrupt_call(0x21, {.ax = 0x4700, .dx = 0, .si = 0x100, .ds = buffer_segment});
    EXPECT_FALSE(dir.flags & cpu_flag_carry);
    EXPECT_EQ(get_string(0x100), "TRIBBS");
}

TEST_F(DosDirectoryTest, ChangingIntoAMissingDirectoryFails)
{
    put_string(0, "C:\\NOWHERE");
    CpuRegs regs = interrupt_call(0x21, {.ax = 0x3B00, .dx = 0, .ds = buffer_segment});
    EXPECT_TRUE(regs.flags & cpu_flag_carry);
    // Error 3 is DOS's path not found.
    EXPECT_EQ(regs.ax, 3);
}

}  // namespace
