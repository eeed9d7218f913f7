/*
 * Checks how long a hang-up takes and what the modem notices of it, on a virtual clock that starts
 * at 0. Carrier behaviour has to be arranged first, because open_and_hang_up opens the port and
 * runs the whole hang-up before it returns. The verdict then comes from what was recorded: modem
 * control writes, received bytes, interrupt calls and elapsed milliseconds.
 */
#include "door/hangup.h"

#include <gtest/gtest.h>

#include "door/session.h"
#include "machine/runtime.h"
#include "tests/pc/serial_fixture.h"

namespace {

class Hangup : public SerialFixture {
protected:
    void SetUp() override
    {
        SerialFixture::SetUp();
        door_session = door_session_defaults();
        door_session.connect_baud = 38400;
        door_session.com_port = 1;
    }

    static void open_and_hang_up()
    {
        // Set before door_serial_settings() is called, since that takes no arguments and has to
        // find the choice of driver in the session.
        door_session.fossil_active = serial_detect_fossil();
        open_with(door_serial_settings());
        door_hangup();
    }

    // When DTR went down and came up again, from the modem's record.
    static std::vector<ModemControlChange> dtr_changes()
    {
        std::vector<ModemControlChange> changes;
        // Starting at 1 keeps writes that leave DTR up from being counted. A record of 0x0B, 0x0A,
        // 0x0B gives two entries: the 0x0A and the second 0x0B.
        uint8_t dtr = 1;
        for (const ModemControlChange& change : machine_test_modem_controls(1))
            if ((change.mcr & 1) != dtr) {
                dtr = change.mcr & 1;
                changes.push_back(change);
            }
        return changes;
    }
};

TEST_F(Hangup, LocalOperationReturnsAtOnce)
{
    door_session.connect_baud = 0;
    open_and_hang_up();
    EXPECT_EQ(machine_test_now_ms(), 0);
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(Hangup, WithoutCarrierDtrIsLeftAlone)
{
    machine_test_modem_carrier(1, false);
    open_and_hang_up();
    EXPECT_EQ(machine_test_now_ms(), 0);
    EXPECT_TRUE(port_writes().empty());
    EXPECT_TRUE(dtr_changes().empty());
}

TEST_F(Hangup, AModemThatDropsCarrierTwoSecondsAfterDtrNeedsNoCommand)
{
    machine_test_modem_drop_carrier_on_dtr(1, 2000);
    open_and_hang_up();
    std::vector<ModemControlChange> changes = dtr_changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at_ms, 0);
    EXPECT_EQ(changes[0].mcr, 0x0A);
    EXPECT_GE(changes[1].at_ms, 2000);
    EXPECT_LT(changes[1].at_ms, 2120) << "DTR up again as soon as the carrier is gone";
    EXPECT_EQ(changes[1].mcr, 0x0B);
    EXPECT_EQ(machine_test_modem_received(1), "");
}

TEST_F(Hangup, AModemThatIgnoresDtrGetsTheCommandAndTenSecondsMore)
{
    open_and_hang_up();
    std::vector<ModemControlChange> changes = dtr_changes();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].at_ms, 0);
    EXPECT_GE(changes[1].at_ms, 10000) << "182 ticks at 18.2 a second";
    EXPECT_LT(changes[1].at_ms, 10060);
    EXPECT_EQ(machine_test_modem_received(1), "+++ATH0\r");
    std::vector<int64_t> at = machine_test_modem_received_ms(1);
    ASSERT_EQ(at.size(), 8u);
    // The figures fit two pauses of 1500 ms and 50 ms for each of the eight bytes: 1500 + 400 +
    // 1500 = 3400, with the last byte at 3350. A Hayes modem takes +++ as an escape only when
    // silence surrounds it.
    EXPECT_EQ(at[0] - changes[1].at_ms, 1500);
    EXPECT_EQ(at[7] - changes[1].at_ms, 3350);
    int64_t command_end = changes[1].at_ms + 3400;
    EXPECT_GE(machine_test_now_ms(), command_end + 10000);
    EXPECT_LT(machine_test_now_ms(), command_end + 10060);
}

TEST_F(Hangup, AModemThatHangsUpOnTheCommandEndsTheSecondWait)
{
    // The first wait takes about 10 s and the command 3.4 s, so 15000 ms falls inside the second
    // wait, which would otherwise last until about 23.4 s.
    machine_test_modem_carrier_at(1, 15000, false);
    open_and_hang_up();
    EXPECT_EQ(machine_test_modem_received(1), "+++ATH0\r");
    EXPECT_GE(machine_test_now_ms(), 15000);
    EXPECT_LT(machine_test_now_ms(), 15100);
}

TEST_F(Hangup, WorksTheSameThroughAFossilDriver)
{
    start({{"KELV_FOSSIL", "1"}});
    machine_test_modem_drop_carrier_on_dtr(1, 2000);
    open_and_hang_up();
    EXPECT_GE(machine_test_now_ms(), 2000);
    EXPECT_LT(machine_test_now_ms(), 2120);
    std::vector<uint16_t> dtr_calls;
    for (const InterruptCall& call : calls_of(0x14))
        if (call.in.ax >> 8 == 0x06)
            dtr_calls.push_back(call.in.ax);
    // Function 06h of INT 14h sets DTR from AL, so this is one drop followed by one raise.
    EXPECT_EQ(dtr_calls, (std::vector<uint16_t>{0x0600, 0x0601}));
    EXPECT_TRUE(port_writes().empty());
}

}  // namespace
