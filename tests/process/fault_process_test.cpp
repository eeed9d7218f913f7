// The built door with careless setups: files that never end, ports without a
// line. Each ends cleanly and at once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> tribbs_sys(const std::string& port, const std::string& rate)
{
    return {"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70",
            "1", port, rate, "x", "x", "N", "x", "x", "JD"};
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
        write_file("kelv.cfg", dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "The Sysop", "0",
                                          "C:\\TRIBBS\\NODE1", "0", "2"}));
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
        PtyHandle t = start();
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
