/*
 * Drives door_getc with queued local keys and checks what the caller gets back, what the sysop
 * keys change and which conditions end the session. Keys are queued before the call, and time
 * passes on the virtual clock while door_getc waits. Where the door is expected to exit, the call
 * goes through machine_test_run, which hands back the exit status so that the screen, clock and
 * session can still be examined.
 */
#include "door/input.h"

#include <gtest/gtest.h>

#include "local_console.h"

namespace {

constexpr uint8_t scan_f6 = 0x40;
constexpr uint8_t scan_f7 = 0x41;
constexpr uint8_t scan_f9 = 0x43;
constexpr uint8_t scan_home = 0x47;
constexpr uint8_t yellow_on_black = 0x0E;

using DoorInputTest = LocalConsoleTest;

bool is_uart_port(uint16_t port)
{
    // A UART takes eight consecutive ports, so 0x3F8 covers 0x3F8 to 0x3FF.
    for (uint16_t base : {0x3F8, 0x2F8, 0x3E8, 0x2E8})
        if (port >= base && port < base + 8)
            return true;
    return false;
}

struct LocalKey {
    const char* name;
    uint8_t scan, character;
    // The character itself for ordinary keys. For keys without a character it is 256 plus the scan
    // code: cursor up is 256 + 0x48 = 328 and Alt-X is 256 + 0x2D = 301.
    uint16_t value;
};

class LocalKeyTest : public LocalConsoleTest, public ::testing::WithParamInterface<LocalKey> { };

TEST_P(LocalKeyTest, ComesBackAsItsKeyValue)
{
    machine_test_key(GetParam().scan, GetParam().character);
    EXPECT_EQ(door_getc(), GetParam().value);
    EXPECT_EQ(machine_test_keys_left(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, LocalKeyTest,
                         ::testing::Values(LocalKey{"letter", 0x1E, 'a', 97}, LocalKey{"escape", 0x01, 27, 27},
                                           LocalKey{"cursor_up", 0x48, 0, 328}, LocalKey{"alt_x", 0x2D, 0, 301}),
                         [](const ::testing::TestParamInfo<LocalKey>& info) { return std::string(info.param.name); });

TEST_F(DoorInputTest, F7GivesFiveMinutesAndTheCallerGetsOnlyTheNextKey)
{
    machine_test_extended_key(scan_f7);
    machine_test_type("k");
    EXPECT_EQ(door_getc(), 'k');
    // The session starts with 60 minutes, and F7 adds 5.
    EXPECT_EQ(door_session.minutes_allowed, 65);
    EXPECT_EQ(columns(25, 66, 14), "Time Left:  65");
}

TEST_F(DoorInputTest, HomeTwiceShowsTheCallerDataAgain)
{
    machine_test_extended_key(scan_home);
    machine_test_extended_key(scan_home);
    machine_test_type("z");
    EXPECT_EQ(door_getc(), 'z');
    EXPECT_EQ(status_help_shown, 0);
    EXPECT_EQ(columns(24, 2, 10), "Ann Tester");
}

TEST_F(DoorInputTest, F9EndsTheDoorWithStatusZero)
{
    machine_test_extended_key(scan_f9);
    machine_test_type("a");
    EXPECT_EQ(machine_test_run([] { door_getc(); }), 0);
    // The queued "a" is still there, so the exit happened on F9 without another key being read.
    EXPECT_EQ(machine_test_keys_left(), 1u);
}

TEST_F(DoorInputTest, RemoteSessionWithoutCarrierEndsAtOnceWithoutAMessage)
{
    // A rate other than 0 makes the session remote, so the carrier counts.
    door_session.connect_baud = 2400;
    serial_open(door_serial_settings());  // no port: the drop file named none
    EXPECT_EQ(machine_test_run([] { door_getc(); }), 0);
    EXPECT_LT(machine_test_now_ms(), 1000);
    for (int row = 1; row <= video_window_bottom; ++row)
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
}

TEST_F(DoorInputTest, TimeUsedUpAfterF6EndsTheSession)
{
    door_session.minutes_allowed = 3;
    machine_test_extended_key(scan_f6);
    EXPECT_EQ(machine_test_run([] { door_getc(); }), 0);
    // F6 takes five minutes off without stopping at zero: 3 - 5 = -2.
    EXPECT_EQ(door_session.minutes_allowed, -2);
    EXPECT_NE(row_showing("Sorry, your time has expired!"), 0);
    EXPECT_LT(machine_test_now_ms(), 2000);  // the message, then one second
}

TEST_F(DoorInputTest, LastMinuteRunsOutWhileWaiting)
{
    door_session.minutes_allowed = 1;
    EXPECT_EQ(machine_test_run([] { door_getc(); }), 0);
    EXPECT_NE(row_showing("Sorry, your time has expired!"), 0);
    EXPECT_GE(machine_test_now_ms(), 60000);
    EXPECT_LT(machine_test_now_ms(), 62000);
}

class IdleLimitTest : public LocalConsoleTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Replaces the base SetUp instead of extending it, because the clock start must be among the
    // settings when start() resets the machine and notes the session's start time.
    void SetUp() override { start({{"KELV_CLOCK_START", GetParam()}}); }
};

TEST_P(IdleLimitTest, ThreeIdleMinutesOfMoreThanSixtySecondsEndTheSession)
{
    EXPECT_EQ(machine_test_run([] { door_getc(); }), 0);

    int row = row_showing("Keyboard input time has expired!");
    // Stops here when the message is missing, since row 0 has no attribute to look up.
    ASSERT_NE(row, 0);
    EXPECT_EQ(machine_test_attr(row, 1), yellow_on_black);
    // 3 x 61 whole seconds, then the one-second pause before the exit.
    EXPECT_GE(machine_test_now_ms(), 183000 + 1000);
    EXPECT_LT(machine_test_now_ms(), 186000);
    // The status line was redrawn after each idle minute.
    EXPECT_EQ(columns(24, 66, 14), "Time On  :   3");
    // A local session never touches a serial port.
    for (const PortAccess& access : machine_test_port_log())
        EXPECT_FALSE(is_uart_port(access.port)) << std::hex << access.port;
    for (const InterruptCall& call : machine_test_int_log())
        EXPECT_NE(call.vector, 0x14);
}

// The second start reaches midnight after 60 s, in the first idle minute, and the third after 90
// s, in the second. Idle time and time on must both survive the change of day.
INSTANTIATE_TEST_SUITE_P(ClockStarts, IdleLimitTest,
                         ::testing::Values("2026-01-01T12:00:00", "2026-01-01T23:59:00", "2026-01-01T23:58:30"));

}  // namespace
