// The built door with careless setups: files that never end, ports without a
// line. Each ends cleanly and at once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> tribbs_sys(const std::string& port, const std::string& rate)
{
    return {"1",  "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", port,
            rate, "x",        "x", "N",  "x", "x", "JD"};
}

class FaultProcessTest : public ::testing::Test {
protected:
    ScratchDir dir;
    FixtureTree tree;

    void SetUp() override
    {
        fs::create_directory("node1");
        tree = fixture_make_tree(dir.path + "/tribbs", "C:\\TRIBBS", dir.path + "/tribbs/node1", 3,
                                 {{"The Sysop", ""}, {"John Doe", ""}});
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "The Sysop", "0", "C:\\TRIBBS\\NODE1", "0", "2"}));
        write_file("node1/TRIBBS.SYS", dos_lines(tribbs_sys("0", "0")));
        write_file("kelv.cop", "KELVANE TITLE\r\n");
        write_file("kelv.msg", "You failed the daily test.\r\n");
    }

    PtyHandle start(std::vector<std::string> env = {})
    {
        env.push_back("KELV_CLOCK_START=2026-01-01T12:00:00");
        env.push_back("KELV_DRIVE_C=" + dir.path);
        return pty_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, env, dir.path});
    }

    // A file that is no file: a link to a device that never ends, or a FIFO
    // that nobody writes.
    static void replace_with(const std::string& path, bool fifo)
    {
        fs::remove(path);
        if (fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_symlink("/dev/zero", path);
    }
};

TEST_F(FaultProcessTest, ADropFileThatNeverEndsCannotBeOpened)
{
    for (bool fifo : {false, true}) {
        replace_with("node1/TRIBBS.SYS", fifo);
        PtyHandle t = start({"LC_ALL=C"});  // the block as the door writes it
        ASSERT_TRUE(t);
        ASSERT_TRUE(pty_wait_exit(*t)) << (fifo ? "FIFO " : "/dev/zero ") << pty_screen_dump(*t);
        EXPECT_EQ(pty_exit_status(*t), 1);
        EXPECT_NE(pty_output(*t).find("\xFE ERROR opening file: C:\\NODE1\\TRIBBS.SYS!"), std::string::npos)
            << pty_output(*t);
    }
}

TEST_F(FaultProcessTest, ATemplateThatNeverEndsCannotBeOpened)
{
    for (bool fifo : {false, true}) {
        replace_with("kelv.msg", fifo);
        PtyHandle t = start();
        ASSERT_TRUE(t);
        ASSERT_TRUE(pty_wait_for_text(*t, "-=Hit-A-Key=-")) << pty_screen_dump(*t);
        pty_send(*t, " ");
        ASSERT_TRUE(pty_wait_for_text(*t, "Your Daily Test today is")) << pty_screen_dump(*t);
        pty_send(*t, "\r");
        ASSERT_TRUE(pty_wait_for_text(*t, "Incorrect! You only get 3 trys!")) << pty_screen_dump(*t);
        pty_send(*t, "\r\r");
        ASSERT_TRUE(pty_wait_exit(*t)) << (fifo ? "FIFO " : "/dev/zero ") << pty_screen_dump(*t);
        EXPECT_EQ(pty_exit_status(*t), 1);
        EXPECT_NE(pty_output(*t).find("Unable to open: KELV.MSG"), std::string::npos) << pty_output(*t);
        EXPECT_FALSE(fs::exists(dir.path + "/tribbs/node1/kelv.msg"));
        EXPECT_FALSE(fs::exists(tree.texts(2)));
    }
}

TEST_F(FaultProcessTest, ACallerOnAPortWithoutALineStopsTheStartUp)
{
    write_file("node1/TRIBBS.SYS", dos_lines(tribbs_sys("1", "38400")));
    PtyHandle t = start({"LC_ALL=C"});  // the block as the door writes it
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_exit(*t)) << pty_screen_dump(*t);
    EXPECT_EQ(pty_exit_status(*t), 1);
    EXPECT_NE(pty_output(*t).find("\xFE ERROR: COM1 has no line behind it: set KELV_COM1!\a\a"), std::string::npos)
        << pty_output(*t);
}

// A line that cannot be had ends the start-up before anything is shown: one
// line naming the setting and the reason, status 1.
TEST_F(FaultProcessTest, ALineThatCannotBeOpenedStopsTheStartUp)
{
    write_file("node1/TRIBBS.SYS", dos_lines(tribbs_sys("1", "38400")));
    std::string device = dir.path + "/ttyS99";
    std::string refused = "tcp:127.0.0.1:" + std::to_string(caller_free_port());
    struct Case {
        std::string setting, reason;
    };
    const Case cases[] = {
        {device, "cannot open: No such file or directory"},
        {refused, "cannot connect: Connection refused"},
    };
    for (const Case& c : cases) {
        PtyHandle t = start({"KELV_COM1=" + c.setting});
        ASSERT_TRUE(t);
        ASSERT_TRUE(pty_wait_exit(*t)) << pty_screen_dump(*t);
        EXPECT_EQ(pty_exit_status(*t), 1) << c.setting;
        EXPECT_EQ(pty_output(*t), "KELV_COM1=" + c.setting + ": " + c.reason + "\r\n");
    }
}

// The row below the quiz's mask, where the answer is typed; 0 before it shows.
int answer_row(const PtyTerminal& t)
{
    for (int row = 1; row < 24; ++row) {
        std::string text = pty_row_text(t, row);
        if (text.find("###-###-####") != std::string::npos || text.find("MM/DD/YY") != std::string::npos)
            return row + 1;
    }
    return 0;
}

// The caller's XOFF holds the door's output without a time limit; the exit
// after a termination signal does not wait for the XON.
TEST_F(FaultProcessTest, ATerminationSignalIsNotHeldUpByTheCallersXoff)
{
    write_file("node1/TRIBBS.SYS", dos_lines(tribbs_sys("1", "38400")));
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    CallerTerminal& caller = *line.caller;
    PtyHandle t = start({"KELV_COM1=fd:" + std::to_string(line.door_fd) + ",telnet"});
    close(line.door_fd);
    ASSERT_TRUE(t);
    ASSERT_TRUE(caller_wait_for_text(caller, "-=Hit-A-Key=-")) << caller_screen_dump(caller);
    caller_send(caller, " ");
    ASSERT_TRUE(caller_wait_for(caller, [](const CallerTerminal& c) {
        return caller_screen_contains(c, "###-###-####") || caller_screen_contains(c, "MM/DD/YY");
    })) << caller_screen_dump(caller);
    // A digit and XOFF at once: the door echoes the digit on its own screen
    // and then waits to send it.
    caller_send(caller, "5\x13");
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        int row = answer_row(s);
        return row > 0 && pty_char(s, row, 33) == '5';
    })) << pty_screen_dump(*t);
    pty_signal(*t, SIGTERM);
    ASSERT_TRUE(pty_wait_exit(*t)) << pty_screen_dump(*t);
    EXPECT_EQ(pty_exit_status(*t), 0);
}

// A signal that ends the process in its own way (a core dump) still gives
// the sysop's terminal back first.
TEST_F(FaultProcessTest, EveryEndingSignalRestoresTheTerminal)
{
    rlimit no_core{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
    for (int signal : {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGUSR1}) {
        PtyHandle t = start();
        ASSERT_TRUE(t);
        ASSERT_TRUE(pty_wait_for_text(*t, "-=Hit-A-Key=-")) << pty_screen_dump(*t);
        ASSERT_FALSE(pty_line_mode(*t));
        size_t before = pty_output(*t).size();
        pty_signal(*t, signal);
        ASSERT_TRUE(pty_wait_exit(*t)) << strsignal(signal);
        EXPECT_EQ(pty_exit_status(*t), 128 + signal) << strsignal(signal);
        EXPECT_TRUE(pty_line_mode(*t)) << strsignal(signal);
        EXPECT_NE(pty_output(*t).find("\x1b[?1049l", before), std::string::npos) << strsignal(signal);
    }
}

}  // namespace
