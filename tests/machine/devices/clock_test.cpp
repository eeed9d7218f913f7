/*
 * Checks the virtual clock through its various readings: milliseconds since the reset, the BIOS
 * tick count, and the DOS date and time. Each test resets the machine, some with a chosen start
 * time, moves time by a delay, an idle call or a direct advance, and compares the readings. The
 * last part feeds bad settings to the reset, which must end the program with status 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "machine/machine.h"
#include "machine/runtime.h"
#include "machine/testing.h"

namespace {

uint32_t bios_ticks()
{
    // The count is 32 bits wide, low word first, at 0040:006C.
    return uint32_t(mem_peekw(0x40, 0x6C)) | uint32_t(mem_peekw(0x40, 0x6E)) << 16;
}

uint8_t midnight_flag()
{
    return mem_peekb(0x40, 0x70);
}

TEST(VirtualClock, StartsAtNoonOnNewYearsDay2026)
{
    machine_test_reset();
    EXPECT_EQ(machine_test_now_ms(), 0);
    DosDate date = dos_getdate();
    EXPECT_EQ(date.year, 2026);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 1);
    EXPECT_EQ(date.weekday, 4);  // Thursday
    DosTime time = dos_gettime();
    EXPECT_EQ(time.hour, 12);
    EXPECT_EQ(time.minute, 0);
    EXPECT_EQ(time.second, 0);
}

TEST(VirtualClock, MovesOnlyByDelaysAndIdling)
{
    machine_test_reset();
    long clock_before = dos_clock();
    long time_before = dos_time();
    dos_delay(10000);
    EXPECT_EQ(machine_test_now_ms(), 10000);
    // About 18.2 ticks a second: 10 s give 182.06, cut to 182.
    EXPECT_EQ(dos_clock() - clock_before, 182);
    EXPECT_EQ(dos_time() - time_before, 10);
}

TEST(VirtualClock, IdleMovesOnToTheNextTimerTick)
{
    machine_test_reset({{"KELV_CLOCK_START", "2026-01-01T01:00:00"}});
    // 3600 s at 18.2065 ticks a second give 65543, which is 0x10007, so the high word is in use
    // too.
    EXPECT_EQ(bios_ticks(), 0x10007u);  // one hour of ticks
    for (uint32_t expected = 0x10008; expected < 0x10010; ++expected) {
        int64_t before = machine_test_now_ms();
        machine_idle();
        EXPECT_EQ(bios_ticks(), expected);
        EXPECT_GT(machine_test_now_ms(), before);
        // A tick lasts about 54.9 ms, so no wait may exceed 55 whole milliseconds.
        EXPECT_LE(machine_test_now_ms() - before, 55);
    }
}

TEST(VirtualClock, TickCountAndDateRollOverAtMidnight)
{
    machine_test_reset({{"KELV_CLOCK_START", "2026-12-31T23:59:30"}});
    EXPECT_GT(bios_ticks(), 1570000u);
    EXPECT_EQ(midnight_flag(), 0);

    // 30 s to midnight and 10 s beyond it; the count restarts at midnight and reaches 182 again.
    machine_test_advance_ms(40000);

    EXPECT_EQ(bios_ticks(), 182u);
    EXPECT_EQ(midnight_flag(), 1);
    DosDate date = dos_getdate();
    EXPECT_EQ(date.year, 2027);
    EXPECT_EQ(date.month, 1);
    EXPECT_EQ(date.day, 1);
    DosTime time = dos_gettime();
    EXPECT_EQ(time.hour, 0);
    EXPECT_EQ(time.minute, 0);
    EXPECT_EQ(time.second, 10);
}

TEST(VirtualClock, LocalTimeBreaksDownCalendarSeconds)
{
    machine_test_reset({{"KELV_CLOCK_START", "2028-02-29T23:07:05"}});
    DosTm tm = dos_localtime(dos_time());
    EXPECT_EQ(tm.year, 2028);
    // Months count from 0, and so do days of the year: 31 + 28 = 59 for 29 February.
    EXPECT_EQ(tm.mon, 1);
    EXPECT_EQ(tm.mday, 29);
    EXPECT_EQ(tm.hour, 23);
    EXPECT_EQ(tm.min, 7);
    EXPECT_EQ(tm.sec, 5);
    EXPECT_EQ(tm.wday, 2);  // a Tuesday
    EXPECT_EQ(tm.yday, 59);
}

struct BadSetting {
    const char* name;
    const char* value;
};

class BadSettingTest : public testing::TestWithParam<BadSetting> { };

TEST_P(BadSettingTest, IsAOneLineMessageAndStatus1)
{
    const BadSetting& bad = GetParam();
    // The reset runs in a child process, so its exit does not end the test program. The error
    // output must contain the name followed by "=".
    EXPECT_EXIT(machine_test_reset({{bad.name, bad.value}}), testing::ExitedWithCode(1), std::string(bad.name) + "=");
}

// Among the dates, one has a space for the T, one is a 29 February outside a leap year, and one
// lies before 1980, where DOS dates begin.
const BadSetting bad_settings[] = {
    {"KELV_VIDEO", "ega"},
    {"KELV_MULTITASKER", "os2"},
    {"KELV_SHARE", "yes"},
    {"KELV_CONSOLE", "tty"},
    {"KELV_CLOCK_START", "2026-01-01 12:00:00"},
    {"KELV_CLOCK_START", "2026-02-29T12:00:00"},
    {"KELV_CLOCK_START", "1979-12-31T23:59:59"},
    {"KELV_CLOCK_RATE", "0"},
    {"KELV_CLOCK_RATE", "3601"},
    {"KELV_CLOCK_RATE", "2.5"},
};

INSTANTIATE_TEST_SUITE_P(Settings, BadSettingTest, testing::ValuesIn(bad_settings));

}  // namespace
