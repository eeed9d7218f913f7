/*
 * Runs the setup utility as its own process and judges it by its screen, its exit status and the
 * file it leaves. Most tests start it on a pseudo terminal in a scratch directory, wait for a
 * prompt before sending a key, and wait for the exit before reading results. The tests of the exit
 * share a helper that leaves from the menu and returns only what was written after the terminal
 * was restored. The last test gives it no terminal and reads its output through a pipe.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

const std::string kelvcfg = KELV_BIN_DIR "/kelvcfg";

std::string screen(const PtyTerminal& t)
{
    return pty_screen_dump(t);
}

TEST(KelvcfgProcess, SysopEditsTheNameAndLeaves)
{
    ScratchDir scratch;
    PtyHandle t = pty_start({kelvcfg, {}, {}, scratch.path});
    ASSERT_TRUE(t);
    // The menu's last rows may reach the terminal after the prompt.
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return pty_screen_contains(s, "Please make you selection: ") && pty_attribute(s, 25, 80) == 0x1E;
    })) << screen(*t);

    // Rows and columns of the terminal count from 1 but string positions from 0, so position 23 is
    // column 24, the one whose colour is checked next.
    EXPECT_EQ(pty_row_text(*t, 2).substr(23, 33), "Kelvane Setup Utility version 1.0");
    EXPECT_EQ(pty_attribute(*t, 2, 24), 0x72);
    EXPECT_EQ(pty_row_text(*t, 11).substr(19, 31), "C> .. BBS Name: The UnKnown BBS");
    EXPECT_EQ(pty_attribute(*t, 11, 20), 0x1E);
    EXPECT_EQ(pty_attribute(*t, 11, 36), 0x1F);
    EXPECT_EQ(pty_row_text(*t, 21).substr(19, 16), "X .. Exit to DOS");
    EXPECT_EQ(pty_attribute(*t, 21, 20), 0x14);
    EXPECT_EQ(pty_attribute(*t, 1, 1), 0x72);
    EXPECT_EQ(pty_attribute(*t, 25, 80), 0x1E);

    pty_send(*t, "d");
    // The input bar is the last thing drawn before the entry is read.
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return pty_screen_contains(s, "Please enter You're Name") && pty_attribute(s, 14, 60) == 0x07;
    })) << screen(*t);
    EXPECT_EQ(pty_row_text(*t, 13).substr(33, 13), "ie  Joe Sysop");
    EXPECT_EQ(pty_attribute(*t, 12, 15), 0x4E);
    EXPECT_EQ(pty_attribute(*t, 14, 20), 0x07);
    // Leading blanks are dropped and each word gets one capital, while the two blanks between the
    // words stay, both on the menu and in the saved file.
    pty_send(*t, "  aNN  tESTER\r");
    ASSERT_TRUE(pty_wait_for_text(*t, "D> .. Sysops Name: Ann  Tester")) << screen(*t);

    pty_send(*t, "X");
    ASSERT_TRUE(pty_wait_exit(*t)) << screen(*t);
    EXPECT_EQ(pty_exit_status(*t), 0);
    EXPECT_EQ(read_file(scratch.path + "/Kelv.cfg"),
              dos_lines({"TRIBBS", "C:\\TriBBS", "The UnKnown BBS", "Ann  Tester", "38400", "C:\\TriBBS", "0", "1"}));
}

// kelvcfg started with the arguments and left at once with X; what it wrote
// once the terminal was given back (after its last switch back from the
// alternate screen).
std::string left_at_once(const std::string& dir, const std::vector<std::string>& args)
{
    PtyHandle t = pty_start({kelvcfg, args, {}, dir});
    EXPECT_TRUE(t);
    // An ASSERT cannot be used in a function that returns a value, so a failed start is recorded
    // above and left here before t is used.
    if (!t)
        return {};
    EXPECT_TRUE(pty_wait_for_text(*t, "Please make you selection: ")) << screen(*t);
    pty_send(*t, "x");
    EXPECT_TRUE(pty_wait_exit(*t)) << screen(*t);
    EXPECT_EQ(pty_exit_status(*t), 0);
    const std::string& out = pty_output(*t);
    // The last switch counts, as anything before it was drawn while the utility still had the
    // screen.
    size_t restore = out.rfind("\x1b[?1049l");
    EXPECT_NE(restore, std::string::npos) << out;
    return restore == std::string::npos ? std::string() : out.substr(restore);
}

TEST(KelvcfgProcess, TheBannerIsNotShownAgainAtExit)
{
    ScratchDir scratch;
    std::string after = left_at_once(scratch.path, {});
    EXPECT_EQ(after.find("Kelvane Setup Utility Version"), std::string::npos) << after;
    EXPECT_EQ(after.find("Compiled on"), std::string::npos) << after;
}

TEST(KelvcfgProcess, AFailedLastWriteIsStillShownAtExit)
{
    ScratchDir scratch;
    // The directory does not exist in the new scratch directory, so writing the file must fail.
    // The helper still expects exit status 0.
    std::string after = left_at_once(scratch.path, {"nodir/k.cfg"});
    EXPECT_NE(after.find("Error opening nodir/k.cfg"), std::string::npos) << after;
    EXPECT_EQ(after.find("Kelvane Setup Utility Version"), std::string::npos) << after;
}

TEST(KelvcfgProcess, WithoutATerminalItSaysSoAndEnds)
{
    ScratchDir scratch;
    // Both output streams go into the pipe, so the exact comparison below also rules out any
    // further message.
    std::string command = kelvcfg + " </dev/null 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, out))
        text.append(buf, n);
    int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text, "kelvcfg needs a terminal: run it on the sysop's console.\n");
    EXPECT_TRUE(directory_names(scratch.path).empty());
}

}  // namespace
