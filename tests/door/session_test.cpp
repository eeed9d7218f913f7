/*
 * Runs door_init on configuration and drop files written to a scratch directory that serves as
 * drive C, then checks the session, the screen and the standard output. A result of -1 from init
 * means that door_init came back, while a start-up error gives exit status 1. The session, the
 * multitasker kind and the status line state are globals that outlive a test, so the fixture sets
 * them back each time. The remaining tests cover the exit handler, the line reader beneath the
 * file parsing and the session clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "door/ansi.h"
#include "door/output.h"
#include "door/session.h"
#include "door/session_read.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "pc/multitask.h"
#include "pc/video.h"
#include "tests/support/scratch_dir.h"
#include "tests/door/door_init_run.h"

namespace {

// TRIBBS.SYS of a remote-looking caller with a rate of 0.
std::string tribbs_sys()
{
    return dos_lines({"1", "JOHN DOE", "x", "25", "x", "Y", "45", "555-123-4567", "x", "01/02/70", "2", "1", "0", "x",
                      "x", "Y", "x", "x", "Johnny"});
}

std::string config(const std::string& type, const std::string& dir)
{
    // The blanks around the BBS name are deliberate: ReadsConfigurationAndDropFile expects them to
    // be kept.
    return dos_lines({type, dir, " The BBS ", "Joe Sysop", "38400", "C:\\TRIBBS", "0", "1"});
}

class SessionTest : public ::testing::Test {
protected:
    ScratchDir dir;
    DoorCommandLine command_line;

    void SetUp() override
    {
        // Each test gets a fresh machine whose drive C is its own scratch directory, so files,
        // screen, clock and output do not carry over.
        machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}});
        multitasker_kind = multitasker_none;
        door_session = door_session_defaults();
        status_help_shown = 0;
        ansi_state = 0;
    }

    int init(const std::vector<std::string>& arguments) { return command_line.run_door_init(arguments); }

    // Needed by every test that gets as far as the drop file. The local logon test does without
    // it.
    static void node_with_dropfile()
    {
        std::filesystem::create_directory("node");
        write_file("node/TRIBBS.SYS", tribbs_sys());
    }
};

struct StartupErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // kelv.cfg, none when empty
    // The whole standard output, apart from the drive note that the test itself adds to "not
    // found!" messages.
    std::string expected;
};

class StartupErrorTest : public SessionTest, public ::testing::WithParamInterface<StartupErrorCase> { };

TEST_P(StartupErrorTest, PrintsItsMessageAndExitsWithOne)
{
    const StartupErrorCase& c = GetParam();
    if (!c.config.empty())
        write_file("kelv.cfg", c.config);
    // The drop file is there in every case, so a case fails for the reason it names and not
    // because TRIBBS.SYS is missing.
    node_with_dropfile();
    EXPECT_EQ(init(c.args), 1);
    // Messages ending in "not found!" are followed by a note about where drive C lies, and that
    // depends on the scratch directory, so it can't be part of the table. "Unable to open file"
    // gets no such note.
    const bool not_found = c.expected.find("not found!") != std::string::npos;
    EXPECT_EQ(machine_test_stdout(), c.expected + (not_found ? drive_c_note(dir.path) : ""));
}

// Eighty characters without a closing backslash: the one that would have to be added no longer
// fits.
const std::string eighty = std::string(80, 'D');

INSTANTIATE_TEST_SUITE_P(
    DoorInit, StartupErrorTest,
    ::testing::Values(
        StartupErrorCase{
            "NoConfigName", {"kelv"}, "", "\xFE ERROR: Config file name not specified on command line!\a\a\n"},
        StartupErrorCase{"ConfigMissing", {"kelv", "nope.cfg"}, "", "\xFE ERROR: Unable to open file: NOPE.CFG!\a\a\n"},
        StartupErrorCase{"ConfigOfFourLines",
                         {"kelv", "kelv.cfg"},
                         dos_lines({"TRIBBS", "C:\\NODE", "BBS", "Sysop"}),
                         "\xFE Error reading file: KELV.CFG!\n\a\a"},
        StartupErrorCase{
            "UnknownBbsType", {"kelv", "kelv.cfg"}, config("qbbs", "C:\\NODE"), "\xFE Invalid BBS type QBBS!\a\a\n"},
        StartupErrorCase{"DropFileMissing",
                         {"kelv", "kelv.cfg"},
                         config("GAP", "C:\\NODE"),
                         "\xFE ERROR: C:\\NODE\\DOOR.SYS not found!\a\a\n"},
        StartupErrorCase{"EmptyDropFileDir",
                         {"kelv", "kelv.cfg"},
                         config("TRIBBS", ""),
                         "\xFE ERROR: \\TRIBBS.SYS not found!\a\a\n"},
        StartupErrorCase{"DropFileDirWithoutRoomForBackslash",
                         {"kelv", "kelv.cfg"},
                         config("TRIBBS", eighty),
                         "\xFE ERROR: Drop file directory too long: " + eighty + "!\a\a\n"},
        StartupErrorCase{"IrqAbove15",
                         {"kelv", "kelv.cfg", "16"},
                         config("TRIBBS", "C:\\NODE"),
                         "\xFE ERROR: Invalid Nonstandard IRQ!\a\a\n"},
        StartupErrorCase{"IrqBelow0",
                         {"kelv", "kelv.cfg", "-1"},
                         config("TRIBBS", "C:\\NODE"),
                         "\xFE ERROR: Invalid Nonstandard IRQ!\a\a\n"}),
    [](const ::testing::TestParamInfo<StartupErrorCase>& info) { return std::string(info.param.name); });

// A caller on a port that nothing is wired to would wait out the driver's
// allowance for every byte: the door stops at once instead.
TEST_F(SessionTest, ACallersPortWithoutALineIsAStartUpError)
{
    write_file("kelv.cfg", config("TRIBBS", "C:\\NODE"));
    std::filesystem::create_directory("node");
    for (int port = 1; port <= 4; ++port) {
        // Overwrites the drop file with the next port and, unlike tribbs_sys(), a rate of 38400,
        // so that the port really is opened.
        write_file("node/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "25", "x", "Y", "45", "555-123-4567", "x", "01/02/70", "2",
                              std::to_string(port), "38400", "x", "x", "Y", "x", "x", "Johnny"}));
        machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}});
        door_session = door_session_defaults();
        EXPECT_EQ(init({"kelv", "kelv.cfg"}), 1) << port;
        std::string n = std::to_string(port);
        EXPECT_EQ(machine_test_stdout(),
                  "\xFE ERROR: COM" + n + " has no line behind it: set KELV_COM" + n + "!\a\a\n");

        // A second reset, because the failed start has left its message in the output and its
        // values in the session. The modem is attached after it and before init, and with that the
        // same files must start the door.
        machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}});
        door_session = door_session_defaults();
        machine_test_modem(port);
        EXPECT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    }
}

TEST_F(SessionTest, ReadsConfigurationAndDropFile)
{
    // Type and directory are in lower case here, to show that both are accepted and that the
    // directory is stored in upper case with a backslash added.
    write_file("kelv.cfg", config("tribbs", "c:\\node"));
    node_with_dropfile();
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();

    // The argument itself is turned to upper case in place.
    EXPECT_STREQ(command_line.argv[1], "KELV.CFG");
    EXPECT_STREQ(door_session.dropfile_dir, "C:\\NODE\\");
    EXPECT_STREQ(door_session.bbs_name, " The BBS ");
    EXPECT_STREQ(door_session.sysop_name, "Joe Sysop");
    EXPECT_EQ(door_session.locked_baud, 38400);
    EXPECT_STREQ(door_session.caller_name, "JOHN DOE");
    // The first name is the part of the caller's name before the blank.
    EXPECT_STREQ(door_session.caller_first_name, "JOHN");
    EXPECT_STREQ(door_session.caller_alias, "Johnny");
    EXPECT_EQ(door_session.nonstandard_irq, 0);
    // The machine's clock starts at noon when no start time is set, and door_init takes the
    // session's start from it.
    EXPECT_EQ(door_session.start_time.hour, 12);
    EXPECT_EQ(door_session.start_time.minute, 0);
    EXPECT_EQ(door_session.start_time.second, 0);
}

TEST_F(SessionTest, DirectoryEndingInBackslashGetsNoSecond)
{
    write_file("kelv.cfg", config("TRIBBS", "C:\\NODE\\"));
    node_with_dropfile();
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    EXPECT_STREQ(door_session.dropfile_dir, "C:\\NODE\\");
}

TEST_F(SessionTest, SecondArgumentIsTheIrq)
{
    write_file("kelv.cfg", config("TRIBBS", "C:\\NODE"));
    node_with_dropfile();
    ASSERT_EQ(init({"kelv", "kelv.cfg", "5"}), -1) << machine_test_stdout();
    EXPECT_EQ(door_session.nonstandard_irq, 5);
}

TEST_F(SessionTest, LeavesScreenClearedWithStatusArea)
{
    write_file("kelv.cfg", config("TRIBBS", "C:\\NODE"));
    node_with_dropfile();
    ASSERT_EQ(init({"kelv", "kelv.cfg"}), -1) << machine_test_stdout();
    // Column 80 stands for the whole row: the clearing has to reach the right edge in light grey
    // on black.
    for (int row = 1; row <= 23; ++row) {
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(machine_test_attr(row, 80), 7) << "row " << row;
    }
    // The status area in rows 24 and 25 is black on light grey. The caller's name starts in its
    // second column, hence the offset of 1 below.
    EXPECT_EQ(machine_test_attr(24, 1), 0x70);
    EXPECT_EQ(machine_test_attr(25, 80), 0x70);
    EXPECT_EQ(machine_test_row_text(24).substr(1, 8), "JOHN DOE");
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST_F(SessionTest, LocalLogonAsksUntilANameIsGiven)
{
    write_file("kelv.cfg", config("TRIBBS", "c:\\node"));
    // An empty answer, which must bring the question up again instead of being taken as a name.
    machine_test_type("\r");
    machine_test_type("Ann Local\r");
    ASSERT_EQ(init({"kelv", "kelv.cfg", "local"}), -1) << machine_test_stdout();

    std::string out = machine_test_stdout();
    // rfind with position 0 matches at the very start or not at all, so nothing may be printed
    // before the logon text.
    EXPECT_EQ(out.rfind("\xFE Local Logon\n\xFE Please enter your name: ", 0), 0u) << out;
    size_t first = out.find("\xFE Please enter your name: ");
    // Searching from one past the first prompt finds the second. If there were no first, npos + 1
    // would wrap to 0 and the search would fail as well.
    EXPECT_NE(out.find("\xFE Please enter your name: ", first + 1), std::string::npos) << out;
    EXPECT_STREQ(door_session.caller_name, "Ann Local");
    EXPECT_STREQ(door_session.caller_alias, "Ann Local");
    EXPECT_STREQ(door_session.caller_first_name, "Ann");
    // Unlike a caller's session, a local one keeps the directory as the configuration gives it,
    // without upper case or an added backslash, since no drop file is read from it.
    EXPECT_STREQ(door_session.dropfile_dir, "c:\\node");
    EXPECT_EQ(door_session.connect_baud, 0);
    EXPECT_EQ(door_session.com_port, 0);
    EXPECT_EQ(door_session.nonstandard_irq, 0);
    EXPECT_EQ(door_time_left(), 60);
}

TEST_F(SessionTest, ExitHandlerLeavesLightGreyScreenWithCursorHome)
{
    write_file("kelv.cfg", config("TRIBBS", "C:\\NODE"));
    node_with_dropfile();
    int status = init({"kelv", "kelv.cfg"});
    ASSERT_EQ(status, -1) << machine_test_stdout();
    // Taken after door_init, so the second measured below belongs to the exit alone.
    int64_t before = machine_test_now_ms();
    status = machine_test_run([] {
        // Leaves a colour and some text behind, so that the handler has something to undo.
        door_set_color(14, 1);
        door_printf("on the screen");
        dos_exit(3);
    });
    EXPECT_EQ(status, 3);
    EXPECT_GE(machine_test_now_ms() - before, 1000);
    EXPECT_EQ(local_fg, 7);
    EXPECT_EQ(local_bg, 0);
    // All 25 rows, because the status area has to go as well.
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
        EXPECT_EQ(machine_test_attr(row, 1), 7) << "row " << row;
    }
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST_F(SessionTest, LongLinesAreSplitAtTheBufferSize)
{
    // The 300 characters come back as 255, which with the terminator fill the buffer, and then 45.
    // The rest of a long line is therefore returned as a line of its own and not dropped. Line
    // ends are removed, and "last" is still delivered although the file stops without one.
    write_file("lines.txt", std::string(300, 'a') + "\r\nnext\r\nlast");
    DosFile* file = dos_fopen("lines.txt", "rt");
    ASSERT_NE(file, nullptr);
    char buffer[session_buffer_size];
    ASSERT_NE(file_read_line(file, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(buffer), std::string(255, 'a'));
    ASSERT_NE(file_read_line(file, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(buffer), std::string(45, 'a'));
    ASSERT_NE(file_read_line(file, buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "next");
    ASSERT_NE(file_read_line(file, buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "last");
    EXPECT_EQ(file_read_line(file, buffer, sizeof buffer), nullptr);
    dos_fclose(file);
}

TEST_F(SessionTest, SessionLineAtEndOfFileEndsTheProgram)
{
    write_file("short.txt", "only\r\n");
    // Set by hand, as the error message takes the file's name from here.
    std::strcpy(session_file_name, "SHORT.TXT");
    session_file = dos_fopen("short.txt", "rt");
    ASSERT_NE(session_file, nullptr);
    EXPECT_STREQ(session_read_line(), "only");
    // The one line has been used up, so this read meets the end of the file. session_read_line
    // does not hand back a null pointer then but ends the program with status 1, so its callers
    // need no check of their own.
    EXPECT_EQ(machine_test_run([] { session_read_line(); }), 1);
    EXPECT_EQ(machine_test_stdout(), "\xFE Error reading file: SHORT.TXT!\n\a\a");
}

TEST(SessionClock, CountsWholeMinutesAcrossMidnight)
{
    machine_test_reset({{"KELV_CLOCK_START", "2026-01-01T23:59:30"}});
    door_session = door_session_defaults();
    // Matches the clock start above, because door_init, which would normally note it, is not run
    // here.
    door_session.start_time = {23, 59, 30};
    machine_test_advance_ms(59'000);
    EXPECT_EQ(door_time_on(), 0);
    EXPECT_EQ(door_time_left(), 60);
    // 100 seconds have now passed, but the clock went from 86370 seconds of the day to 70. The
    // difference of -86300 needs a day of 86400 added to give 100, which is one whole minute.
    machine_test_advance_ms(41'000);  // 00:01:10
    EXPECT_EQ(door_time_on(), 1);
    EXPECT_EQ(door_time_left(), 59);
}

}  // namespace
