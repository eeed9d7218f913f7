// door_init and the exit handler with a caller on COM1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "door/ansi.h"
#include "door/session.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "pc/multitask.h"
#include "tests/pc/serial_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/door/door_init_run.h"

namespace {

// The handler that the COM1 interrupt vector must point to again once the port is closed.
constexpr FarPtr bios_iret = {0xF000, 0xFF53};

// The fifth line is the locked rate, where "0" means that none is set.
std::string config(const std::string& locked_baud)
{
    return dos_lines({"TRIBBS", "C:\\NODE", "The BBS", "Joe Sysop", locked_baud, "C:\\TRIBBS", "0", "1"});
}

// A caller on port 1 at the given rate.
std::string tribbs_sys(const std::string& rate)
{
    return dos_lines({"1", "JOHN DOE", "x", "25", "x", "Y", "45", "555-123-4567", "x", "01/02/70", "2", "1", rate, "x",
                      "x", "Y", "x", "x", "Johnny"});
}

class RemoteSession : public SerialFixture {
protected:
    ScratchDir dir;
    DoorCommandLine command_line;

    void SetUp() override
    {
        // The drive setting has to be in place before a test runs door_init, because the
        // configuration names C:\NODE while the tests write the same directory as "node".
        start({{"KELV_DRIVE_C", dir.path.c_str()}});
        prepare();
    }

    void with_fossil()
    {
        // The driver is chosen when the machine starts, so this starts it afresh. Call it before
        // the test's other steps, and repeat the drive setting, which the new start would
        // otherwise lack.
        start({{"KELV_DRIVE_C", dir.path.c_str()}, {"KELV_FOSSIL", "1"}});
        prepare();
    }

    // The session as the program loads it, the node directory ready.
    static void prepare()
    {
        multitasker_kind = multitasker_none;
        status_help_shown = 0;
        ansi_state = 0;
        door_session = door_session_defaults();
        std::filesystem::create_directories("node");
    }

    int init(const std::vector<std::string>& arguments) { return command_line.run_door_init(arguments); }

    // The divisor written while the latch was open, -1 when none was.
    static int divisor_written()
    {
        const std::vector<PortAccess>& log = machine_test_port_log();
        // Bit 7 of the line control register at 0x3FB turns 0x3F8 and 0x3F9 into the low and high
        // divisor bytes. The three accesses must follow each other directly, and the first such
        // group counts. Writing the bound as i + 2 keeps an empty log from wrapping the unsigned
        // size.
        for (size_t i = 0; i + 2 < log.size(); ++i)
            if (log[i].port == 0x3FB && (log[i].value & 0x80) && log[i + 1].port == 0x3F8 && log[i + 2].port == 0x3F9)
                return log[i + 1].value | log[i + 2].value << 8;
        return -1;
    }
};

TEST_F(RemoteSession, PortOpensAtTheLockedRate)
{
    write_file("kelv.cfg", config("38400"));
    write_file("node/TRIBBS.SYS", tribbs_sys("2400"));
    // A result of -1 means that door_init returned; an exit gives its status instead.
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    EXPECT_TRUE(serial_port.port_open);
    // 115200 / 38400 = 3, whereas the caller's 2400 would have given 48.
    EXPECT_EQ(divisor_written(), 3);
    // DTR, RTS and OUT2 are up; on a PC, OUT2 lets the UART's interrupt through.
    EXPECT_EQ(last_modem_control(1), 0x0B);
    EXPECT_EQ(serial_carrier(), 1);
}

TEST_F(RemoteSession, WithoutALockedRateTheConnectRateCounts)
{
    write_file("kelv.cfg", config("0"));
    write_file("node/TRIBBS.SYS", tribbs_sys("2400"));
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    EXPECT_EQ(divisor_written(), 48);
}

TEST_F(RemoteSession, TheExitHandlerClosesThePortAndKeepsTheCaller)
{
    write_file("kelv.cfg", config("0"));
    write_file("node/TRIBBS.SYS", tribbs_sys("2400"));
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    EXPECT_EQ(machine_test_run([] { dos_exit(0); }), 0);
    EXPECT_FALSE(serial_port.port_open);
    // Vector 0x0C belongs to IRQ 4, which COM1 uses.
    EXPECT_EQ(dos_getvect(0x0C), bios_iret);
    EXPECT_EQ(last_modem_control(1), 0x01) << "DTR stays up for the BBS";
    EXPECT_NE(machine_test_modem_received(1).find("\x1b[0;37;40m"), std::string::npos)
        << "the colour reset reaches the caller before the port closes";
}

TEST_F(RemoteSession, LocalLogonOpensNoPort)
{
    write_file("kelv.cfg", config("38400"));
    // Queued in advance, because the local logon asks for a name during door_init.
    machine_test_type("Ann Local\r");
    ASSERT_EQ(init({"kelv", "kelv.cfg", "local"}), -1) << machine_test_stdout();
    EXPECT_FALSE(serial_port.port_open);
    for (const PortAccess& access : machine_test_port_log())
        EXPECT_FALSE(access.port >= 0x3F8 && access.port < 0x400) << std::hex << access.port;
}

TEST_F(RemoteSession, WithAFossilDriverTheIrqArgumentIsNotLookedAt)
{
    with_fossil();
    write_file("kelv.cfg", config("0"));
    write_file("node/TRIBBS.SYS", tribbs_sys("9600"));
    // Without a driver, 16 is refused as an invalid IRQ. Here it is ignored and nonstandard_irq
    // stays 0.
    ASSERT_EQ(init({"kelv", "kelv.cfg", "16"}), -1) << machine_test_stdout();
    EXPECT_EQ(door_session.fossil_active, 1);
    EXPECT_EQ(door_session.nonstandard_irq, 0);
    EXPECT_TRUE(serial_port.port_open);
    std::vector<uint16_t> functions;
    for (const InterruptCall& call : calls_of(0x14))
        functions.push_back(call.in.ax);
    // Function 00h with 0xE3 asks for 9600 baud, no parity, one stop bit and eight data bits.
    EXPECT_NE(std::find(functions.begin(), functions.end(), 0x00E3), functions.end()) << "9600 set through the driver";
}

}  // namespace
