/*
 * Checks the two rows that door_status_line draws below the caller's window, 24 and 25, and that
 * drawing them disturbs neither the cursor nor the window. The fixture fills door_session and
 * moves the clock on, so that the times shown are known; a test then changes a field, draws again
 * and reads the cells back. status_help_shown selects between caller data and the key summary.
 */
#include "door/status_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "door/output.h"
#include "door_screen.h"

namespace {

class StatusLineTest : public DoorScreenTest {
protected:
    void SetUp() override
    {
        DoorScreenTest::SetUp();
        std::strcpy(door_session.program_title, "Daily Test Program!!");
        door_session.security_level = 10;
        door_session.minutes_allowed = 60;
        // Twelve minutes into the session: Time On is 12 and Time Left is 60 - 12 = 48.
        machine_test_advance_ms(12 * 60 * 1000);
    }

    static void expect_status_attribute()
    {
        // ASSERT leaves the helper at the first wrong cell instead of reporting up to 160 of them.
        for (int row = 24; row <= 25; ++row)
            for (int col = 1; col <= 80; ++col)
                ASSERT_EQ(machine_test_attr(row, col), 0x70) << "row " << row << " column " << col;
    }
};

TEST_F(StatusLineTest, CallerDataInItsColumns)
{
    door_status_line();
    // The pieces add up to all 80 columns, so stray characters between the fields fail too.
    EXPECT_EQ(machine_test_row_text(24),
              " Ann Tester" + std::string(18, ' ') + "Daily Test Program!!" + std::string(16, ' ') + "Time On  :  12" +
                  std::string(1, ' '));
    EXPECT_EQ(machine_test_row_text(25),
              " Security Level: 10" + std::string(13, ' ') + "[HOME] For Help" + std::string(4, ' ') + "(LOCAL)" +
                  std::string(7, ' ') + "Time Left:  48" + std::string(1, ' '));
    expect_status_attribute();
}

struct RateCase {
    int32_t baud;
    int16_t fossil;
    const char* text;
};

TEST_F(StatusLineTest, RateStartsAtColumn52)
{
    // A rate of 0 reads LOCAL whatever fossil_active says. The order matters for 2400: the F drawn
    // by the case before must be overwritten with a blank.
    const RateCase cases[] = {
        {0, 0, "(LOCAL)"}, {0, 1, "(LOCAL)"}, {2400, 1, "(2400F)"}, {2400, 0, "(2400) "}, {38400, 0, "(38400)"}};
    for (const RateCase& c : cases) {
        door_session.connect_baud = c.baud;
        door_session.fossil_active = c.fossil;
        door_status_line();
        EXPECT_EQ(columns(25, 51, 8), std::string(" ") + c.text) << c.baud << " " << c.fossil;
    }
}

TEST_F(StatusLineTest, TitleIsCentredAt40)
{
    const char* titles[] = {"abc", "Daily Test Program!!", "x"};
    // The start is 40 less half the length, rounded down: 3 letters give 40 - 1 = 39, 20 give 30,
    // 1 gives 40.
    const int starts[] = {39, 30, 40};
    for (size_t i = 0; i < 3; ++i) {
        std::strcpy(door_session.program_title, titles[i]);
        door_status_line();
        EXPECT_EQ(columns(24, starts[i], std::strlen(titles[i])), titles[i]);
        // For "x" this is column 39, which the longer title before it had filled.
        EXPECT_EQ(machine_test_char(24, starts[i] - 1), ' ');
    }
}

TEST_F(StatusLineTest, TimeLeftMayBeNegative)
{
    // 3 minutes allowed less 12 used is -9.
    door_session.minutes_allowed = 3;
    door_status_line();
    EXPECT_EQ(columns(25, 66, 14), "Time Left:  -9");
}

TEST_F(StatusLineTest, KeySummaryReplacesTheCallerData)
{
    status_help_shown = 1;
    door_status_line();
    EXPECT_EQ(machine_test_row_text(24),
              " [F6] Take 5 Minutes" + std::string(9, ' ') + "[ALT]+[D] Drop To DOS" + std::string(14, ' ') +
                  "[F9] Quit Door" + std::string(2, ' '));
    EXPECT_EQ(machine_test_row_text(25),
              " [F7] Give 5 Minutes" + std::string(9, ' ') + "[F10] Chat Mode" + std::string(36, ' '));
    expect_status_attribute();
}

TEST_F(StatusLineTest, CursorComesBackWhereItWasAndVisible)
{
    video_cursor_move(7, 12);
    machine_test_clear_logs();
    door_status_line();
    EXPECT_EQ(machine_test_cursor_row(), 7);
    EXPECT_EQ(machine_test_cursor_col(), 12);
    uint16_t shapes[2] = {};
    int count = 0;
    // Function 01h sets the cursor shape from CX. The first such call has to hide the cursor and
    // the second to bring it back; count < 2 keeps further calls from running past the array.
    for (const InterruptCall& call : machine_test_int_log())
        if (call.vector == 0x10 && reg_high(call.in.ax) == 0x01 && count < 2)
            shapes[count++] = call.in.cx;
    ASSERT_EQ(count, 2);
    EXPECT_EQ(shapes[0], 0x2000);
    CpuRegs shape{};
    // Function 03h returns the current shape in CX, so the second logged shape can be compared
    // with what is really in force.
    shape.ax = 0x0300;
    cpu_int(0x10, shape);
    EXPECT_EQ(shapes[1], shape.cx);
    EXPECT_NE(shape.cx, 0x2000);
}

TEST_F(StatusLineTest, WindowIsLeftAlone)
{
    door_set_color(12, 1);
    // The line feeds bring the text to row 23, the last one above the status lines, where a scroll
    // or an overwrite would show first.
    door_puts("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nlast row");
    door_status_line();
    EXPECT_EQ(columns(23, 1, 8), "last row");
    // Foreground 12 on background 1 is 0x1C, not the 0x70 of the status lines.
    EXPECT_EQ(machine_test_attr(23, 1), 0x1C);
}

}  // namespace
