// Outcomes for a caller on COM1: only a failed test hangs up.
#include "tests/daily_test/daily_fixture.h"

#include "pc/serial.h"

namespace {

// Each test builds its own COM1 line on top of the daily fixture, runs test_outcome() with the
// code under test and then looks at what the modem recorded. Both suites below are aliases of this
// class, so they share the setup and differ only in their codes.
class RemoteOutcome : public DailyFixture, public ::testing::WithParamInterface<int16_t> {
protected:
    void SetUp() override
    {
        DailyFixture::SetUp();
        machine_test_modem(1);
        serial_port = SerialPort{};
        door_session.connect_baud = 38400;
        door_session.com_port = 1;
        // The session fields are filled before the port is opened with the settings taken from the
        // session.
        door_session.fossil_active = serial_detect_fossil();
        serial_open(door_serial_settings());
        std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    }

    // The other tests of the program expect no port to be open.
    void TearDown() override { serial_port = SerialPort{}; }

    static bool dtr_was_dropped()
    {
        // Bit 0 of the modem control register is DTR. One recorded write with it clear is enough,
        // even if a later write raises it again.
        for (const ModemControlChange& change : machine_test_modem_controls(1))
            if (!(change.mcr & 1))
                return true;
        return false;
    }
};

using FailedRemoteOutcome = RemoteOutcome;
using OtherRemoteOutcome = RemoteOutcome;

TEST_P(FailedRemoteOutcome, HangsUpAndLogs)
{
    machine_test_modem_drop_carrier_on_dtr(1, 2000);
    int16_t code = GetParam();
    machine_test_run([code] { test_outcome(code); });
    EXPECT_TRUE(dtr_was_dropped());
    // The modem lets carrier go 2000 ms after DTR falls, so this time and the missing carrier show
    // that the run lasted until the line was down.
    EXPECT_GE(machine_test_now_ms(), 2000);
    EXPECT_EQ(serial_carrier(), 0);
    EXPECT_NE(read_file(dir.path + "/kelv.log").find("JOHN DOE failed to know his"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Codes, FailedRemoteOutcome, ::testing::Values(1, 2));

TEST_P(OtherRemoteOutcome, LeavesTheLineToTheBbs)
{
    int16_t code = GetParam();
    EXPECT_EQ(machine_test_run([code] { test_outcome(code); }), 0);
    EXPECT_FALSE(dtr_was_dropped());
    EXPECT_EQ(serial_carrier(), 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, OtherRemoteOutcome, ::testing::Values(3, 4, 5, 99));

}  // namespace
