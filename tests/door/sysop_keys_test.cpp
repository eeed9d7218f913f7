/*
 * Feeds keys to door_sysop_key and checks its contract: a key it handles returns 0 after acting on
 * the session or the screen, and another key is handed back to the caller. HOME, F6 and F7 are
 * judged by the status lines, which have to be redrawn within the same call. ALT-D runs a shell
 * over a painted window, after which the text must be back, along with colours and cursor where
 * ANSI is enabled.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "door/output.h"
#include "door/sysop_keys.h"
#include "local_console.h"

namespace {

// Scan codes for machine_test_extended_key; these keys have no character of their own.
constexpr uint8_t scan_alt_d = 0x20;
constexpr uint8_t scan_f6 = 0x40;
constexpr uint8_t scan_f7 = 0x41;
constexpr uint8_t scan_home = 0x47;

using SysopKeyTest = LocalConsoleTest;

TEST_F(SysopKeyTest, HomeSwitchesBetweenKeySummaryAndCallerData)
{
    machine_test_extended_key(scan_home);
    EXPECT_EQ(door_sysop_key(), 0);
    EXPECT_EQ(status_help_shown, 1);
    EXPECT_EQ(columns(24, 2, 19), "[F6] Take 5 Minutes");

    machine_test_extended_key(scan_home);
    EXPECT_EQ(door_sysop_key(), 0);
    EXPECT_EQ(status_help_shown, 0);
    EXPECT_EQ(columns(24, 2, 10), "Ann Tester");
}

// One key press: minutes_allowed before and after it, and the text then expected at column 66 of
// row 25.
struct MinuteKey {
    uint8_t scan;
    int16_t allowed_before, allowed_after;
    const char* time_left;
};

// LocalConsoleTest already brings in testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class MinuteKeyTest : public LocalConsoleTest, public ::testing::WithParamInterface<MinuteKey> { };

TEST_P(MinuteKeyTest, ChangesTheTimeAllowedWithoutLimit)
{
    door_session.minutes_allowed = GetParam().allowed_before;
    machine_test_extended_key(GetParam().scan);
    EXPECT_EQ(door_sysop_key(), 0);
    EXPECT_EQ(door_session.minutes_allowed, GetParam().allowed_after);
    // No session time has passed here, so the time left equals the time allowed.
    EXPECT_EQ(columns(25, 66, 14), GetParam().time_left);
}

// The last case goes from 3 to 3 - 5 = -2: the value is not held at zero.
INSTANTIATE_TEST_SUITE_P(Keys, MinuteKeyTest,
                         ::testing::Values(MinuteKey{scan_f7, 60, 65, "Time Left:  65"},
                                           MinuteKey{scan_f6, 60, 55, "Time Left:  55"},
                                           MinuteKey{scan_f6, 3, -2, "Time Left:  -2"}));

TEST_F(SysopKeyTest, OtherKeysComeBackUnchanged)
{
    machine_test_type("q");
    machine_test_extended_key(0x2D);  // ALT-X
    EXPECT_EQ(door_sysop_key(), 'q');
    // A key without a character comes back as 256 plus its scan code: 256 + 0x2D = 301.
    EXPECT_EQ(door_sysop_key(), 301);
}

// The DOS shell: a harmless program stands in for the sysop's shell.
class DosShellTest : public LocalConsoleTest {
protected:
    void SetUp() override
    {
        LocalConsoleTest::SetUp();
        const char* shell = std::getenv("SHELL");
        // The text is copied because the setenv below may invalidate the pointer from getenv.
        // had_shell_ keeps an unset variable apart from an empty one.
        saved_shell_ = shell ? shell : "";
        had_shell_ = shell != nullptr;
        setenv("SHELL", "/bin/true", 1);
        // Painting comes first, so that the colour and cursor position set after it are the ones
        // in force when the shell starts.
        paint_window();
        door_set_color(11, 1);
        video_cursor_move(10, 33);
        // What the test finds in stdout then comes from the shell run and not from the painting.
        machine_test_clear_stdout();
    }

    void TearDown() override
    {
        // The environment belongs to the whole process, so later tests would inherit the changed
        // SHELL.
        if (had_shell_)
            setenv("SHELL", saved_shell_.c_str(), 1);
        else
            unsetenv("SHELL");
    }

    static void run_shell()
    {
        machine_test_extended_key(scan_alt_d);
        EXPECT_EQ(door_sysop_key(), 0);
    }

    // The bottom window row is compared only up to column 78. Without ANSI the cursor is left at
    // column 79 of that row, right behind the last compared cell.
    static int last_column(int row) { return row == video_window_bottom ? 78 : video_columns; }

    std::string saved_shell_;
    bool had_shell_ = false;
};

TEST_F(DosShellTest, RepaintsTheWindowInItsColoursAndPutsTheCursorBack)
{
    int drive = dos_getdisk();
    char dir_before[260], dir_after[260];
    ASSERT_TRUE(dos_getcwd(dir_before, sizeof dir_before));

    run_shell();

    EXPECT_NE(machine_test_stdout().find("Type EXIT to return to the door.....\n"), std::string::npos);
    for (int row = 1; row <= video_window_bottom; ++row)
        for (int col = 1; col <= last_column(row); ++col) {
            ASSERT_EQ(machine_test_char(row, col), pattern_char(row, col)) << row << "," << col;
            ASSERT_EQ(machine_test_attr(row, col), pattern_attr(row, col)) << row << "," << col;
        }
    EXPECT_EQ(columns(24, 2, 10), "Ann Tester");
    EXPECT_EQ(machine_test_cursor_row(), 10);
    EXPECT_EQ(machine_test_cursor_col(), 33);
    // The colours from SetUp must be current again, not just present in the repainted cells.
    EXPECT_EQ(local_fg, 11);
    EXPECT_EQ(local_bg, 1);
    EXPECT_EQ(dos_getdisk(), drive);
    ASSERT_TRUE(dos_getcwd(dir_after, sizeof dir_after));
    EXPECT_STREQ(dir_after, dir_before);
}

TEST_F(DosShellTest, WithoutAnsiTheTextIsRepaintedAndTheCursorStaysAfterIt)
{
    // Attributes are not compared in this mode, and the cursor is not returned to row 10, column
    // 33.
    door_session.ansi_enabled = 0;
    run_shell();

    for (int row = 1; row <= video_window_bottom; ++row)
        for (int col = 1; col <= last_column(row); ++col)
            ASSERT_EQ(machine_test_char(row, col), pattern_char(row, col)) << row << "," << col;
    EXPECT_EQ(machine_test_cursor_row(), video_window_bottom);
    EXPECT_EQ(machine_test_cursor_col(), 79);
}

TEST_F(DosShellTest, AShellThatCannotStartStillRepaints)
{
    // Replaces the value from SetUp; TearDown still restores the one saved before it. run_shell
    // expects 0 here as well.
    setenv("SHELL", "/nonexistent/shell", 1);
    run_shell();

    for (int row = 1; row <= video_window_bottom; ++row)
        for (int col = 1; col <= last_column(row); ++col)
            ASSERT_EQ(machine_test_char(row, col), pattern_char(row, col)) << row << "," << col;
    EXPECT_EQ(machine_test_cursor_row(), 10);
    EXPECT_EQ(machine_test_cursor_col(), 33);
}

}  // namespace
