/*
 * Runs the built door on a pseudo-terminal for a caller without a COM line and checks its screen,
 * its exit status and the kelv.log it leaves behind. The fixture writes a fresh set of setup files
 * before a test, and the tests launch the door on them, changing a file, an argument or the
 * environment where the case calls for it. Keys go in only after the text they answer has shown,
 * and status and log are read only after the door has exited.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

// A node whose TriBBS directory is still empty: the posting after a failed
// test stops there with status 1.
class DoorProcessTest : public ::testing::Test {
protected:
    // Has to exist before SetUp writes by relative name: those names and dir.path, which the door
    // gets as drive C:, must mean the same directory.
    ScratchDir dir;

    void SetUp() override
    {
        std::filesystem::create_directory("node1");
        std::filesystem::create_directory("tribbs");
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "Test Sysop", "0", "C:\\TRIBBS", "0", "1"}));
        // The phone number and birth date here are the answers the quiz expects. The two zeros
        // after the last "1" are port and rate, so no KELV_COM1 is needed.
        write_file("node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "0",
                              "0", "x", "x", "N", "x", "x", "JD"}));
        write_file("kelv.cop", "\x1b[0;1;33mKELVANE TITLE\x1b[0;37;40m\r\nsecond line\r\n");
    }

    PtyHandle start(std::vector<std::string> args = {"KELV.CFG"}, std::vector<std::string> env = {})
    {
        // A fixed start makes the date in the log predictable: 1 January 2026 is a Thursday.
        env.push_back("KELV_CLOCK_START=2026-01-01T12:00:00");
        env.push_back("KELV_DRIVE_C=" + dir.path);
        return pty_start({KELV_BIN_DIR "/kelv", args, env, dir.path});
    }

    // Past the title screen to the test; true for the phone number test.
    static bool reach_test(PtyTerminal& t)
    {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value; after a failure here the test runs on.
        EXPECT_TRUE(pty_wait_for_text(t, "-=Hit-A-Key=-")) << pty_screen_dump(t);
        pty_send(t, " ");
        EXPECT_TRUE(pty_wait_for_text(t, "Your Daily Test today is")) << pty_screen_dump(t);
        return pty_screen_contains(t, "Your Phone Number!!!!");
    }
};

TEST_F(DoorProcessTest, TitleScreenAppearsInItsColoursWithTheStatusArea)
{
    PtyHandle t = start();
    ASSERT_TRUE(t);
    // The status area may reach the terminal after the prompt above it.
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return pty_screen_contains(s, "-=Hit-A-Key=-") && pty_row_text(s, 24).find("Kelvane 10.0") != std::string::npos;
    })) << pty_screen_dump(*t);
    EXPECT_EQ(pty_row_text(*t, 1).substr(0, 13), "KELVANE TITLE");
    // The title's ESC[0;1;33m, bold yellow, is attribute 0x0E: foreground 14 on background 0.
    EXPECT_EQ(pty_attribute(*t, 1, 1), 0x0E);
    EXPECT_EQ(pty_attribute(*t, 3, 33), 0x04);
    // substr counts from 0 and pty_attribute from 1, so offset 1 here and column 2 below are the
    // same cell, the J of the name.
    EXPECT_EQ(pty_row_text(*t, 24).substr(1, 8), "JOHN DOE");
    EXPECT_EQ(pty_attribute(*t, 24, 2), 0x70);
    EXPECT_NE(pty_row_text(*t, 24).find("Kelvane 10.0"), std::string::npos);

    pty_send(*t, "\x1b[20~");  // F9
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 0);
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
}

TEST_F(DoorProcessTest, ThreeWrongAnswersAreLogged)
{
    PtyHandle t = start();
    ASSERT_TRUE(t);
    bool phone = reach_test(*t);
    // An empty answer counts as a wrong one. The first goes alone so that its message can be seen;
    // the other two are typed ahead and use up the three tries.
    pty_send(*t, "\r");
    ASSERT_TRUE(pty_wait_for_text(*t, "Incorrect! You only get 3 trys!"));
    pty_send(*t, "\r\r");
    ASSERT_TRUE(pty_wait_exit(*t)) << pty_screen_dump(*t);

    std::string expected = phone ? " JOHN DOE failed to know his Phone Number.\r\n\r\n"
                                 : " JOHN DOE failed to know his Date of Birth.\r\n\r\n";
    std::string log = read_file("kelv.log");
    // Stops at the minute, since the seconds depend on how long the run took.
    EXPECT_NE(log.find("Thu Jan 01 12:00:"), std::string::npos) << log;
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    // The posting has no TriBBS tree to go into, which the log says last.
    const std::string lost = " The warning message to JOHN DOE was not posted: ";
    // Searching from the failure entry onwards proves the order of the two, not just that both are
    // there.
    EXPECT_NE(log.find(lost, log.find(expected)), std::string::npos) << log;
    EXPECT_EQ(pty_exit_status(*t), 1);
    const std::string& out = pty_output(*t);
    EXPECT_TRUE(out.find("Possibly Corrupted Data File") != std::string::npos ||
                out.find("Unable to open") != std::string::npos)
        << out;
}

TEST_F(DoorProcessTest, RightAnswerPasses)
{
    PtyHandle t = start();
    ASSERT_TRUE(t);
    bool phone = reach_test(*t);
    // Digits only, without the mask's dashes or slashes: 01/02/70 is typed as 010270. No Enter
    // follows, as the last digit completes the answer.
    pty_send(*t, phone ? "5551234567" : "010270");
    EXPECT_TRUE(pty_wait_for_text(*t, "You are Correct!!!")) << pty_screen_dump(*t);
    EXPECT_TRUE(pty_wait_for_text(*t, "Returning you to: Process BBS"));
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 0);
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
}

TEST_F(DoorProcessTest, TerminateSignalEndsTheDoorThroughItsExit)
{
    PtyHandle t = start();
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_for_text(*t, "-=Hit-A-Key=-"));
    pty_signal(*t, SIGTERM);
    ASSERT_TRUE(pty_wait_exit(*t));
    // A process killed by SIGTERM's default action would have no normal exit status of 0, so this
    // shows that the door handled the signal.
    EXPECT_EQ(pty_exit_status(*t), 0);
}

TEST_F(DoorProcessTest, LocalLogonWithoutConsoleInputIsAStartUpError)
{
    PtyHandle t = start({"KELV.CFG", "LOCAL"}, {"KELV_CONSOLE=none", "LC_ALL=C"});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_for_text(*t, "Please enter your name:")) << pty_screen_dump(*t);
    // Ctrl-D on an empty line means end of input only while the terminal is in line mode, as it is
    // at this prompt.
    pty_send(*t, "\x04");  // end of input
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 1);
    EXPECT_NE(pty_output(*t).find("\xFE ERROR: No name entered on the console!\a\a"), std::string::npos)
        << pty_output(*t);
}

// Before the door takes the terminal, a terminal of a UTF-8 locale shows the
// CP437 block as the block.
TEST_F(DoorProcessTest, MissingDropFileStopsTheStartUp)
{
    // Taken away after SetUp wrote it, so that the configuration is still good and only the drop
    // file is missing.
    std::filesystem::remove("node1/TRIBBS.SYS");
    struct Case {
        const char* locale;
        std::string block;
    };
    // The same character twice: byte 0xFE in CP437 is U+25A0 in Unicode.
    const Case cases[] = {{"LC_ALL=C.UTF-8", "\u25A0"}, {"LC_ALL=C", "\xFE"}};
    for (const Case& c : cases) {
        PtyHandle t = start({"KELV.CFG"}, {c.locale});
        ASSERT_TRUE(t);
        ASSERT_TRUE(pty_wait_exit(*t));
        EXPECT_EQ(pty_exit_status(*t), 1);
        EXPECT_NE(pty_output(*t).find(c.block + " ERROR: C:\\NODE1\\TRIBBS.SYS not found!\a\a"), std::string::npos)
            << c.locale << ": " << pty_output(*t);
    }
}

// Without the drive mapping the door looks for its files below the host's
// root, and says so.
TEST_F(DoorProcessTest, AMissingDriveMappingIsNamed)
{
    // Does not go through start(), which would add the KELV_DRIVE_C mapping that has to be absent
    // here.
    PtyHandle t = pty_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, {"KELV_DRIVE_C"}, dir.path});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 1);
    // Matched as one string over the line break, so the hint must come directly after the error it
    // explains.
    EXPECT_NE(pty_output(*t).find("C:\\NODE1\\TRIBBS.SYS not found!\a\a\r\n"
                                  "Drive C: is the host's root directory: set KELV_DRIVE_C to the BBS's directory."),
              std::string::npos)
        << pty_output(*t);
}

}  // namespace
