/*
 * Checks the text console by what it leaves in screen memory. Each test starts from a screen full
 * of dots, so a cell that was written, cleared or left alone can be told apart. Output and
 * clearing stay inside the window set by con_window, and con_goto counts from its corner, while
 * the helpers that read text, colours and the cursor use whole-screen positions from 1. Line input
 * is fed from typed keys and compared both as a string and as its echo.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "machine/conio.h"
#include "machine/cpu.h"
#include "machine/testing.h"

namespace {

class ConioTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // The whole screen filled with dots in light grey; the reset puts the
    // window and the colour back to their start-up state.
    static void start(std::initializer_list<MachineSetting> settings)
    {
        machine_test_reset(settings);
        // Video mode 7 is monochrome, with its screen at B000; the colour text modes use B800.
        uint16_t segment = mem_peekb(0x40, 0x49) == 7 ? 0xB000 : 0xB800;
        // 80 x 25 cells of two bytes: the character in the low byte, the colour in the high one.
        for (uint16_t offset = 0; offset < 4000; offset += 2)
            mem_pokew(segment, offset, 0x0700 | '.');
    }

    static std::string columns(int row, int col, size_t count)
    {
        return machine_test_row_text(row).substr(size_t(col - 1), count);
    }
};

TEST_F(ConioTest, OutputWrapsAndScrollsInsideTheWindow)
{
    con_window(10, 5, 14, 7);
    con_text_color(14);
    con_text_background(1);
    // Seventeen letters in a window five wide and three high need four rows, so "abcde" scrolls
    // out and "pq" ends on the last row.
    con_printf("abcdefghijklmnopq");
    EXPECT_EQ(columns(5, 9, 7), ".fghij.");
    EXPECT_EQ(columns(6, 9, 7), ".klmno.");
    EXPECT_EQ(columns(7, 9, 7), ".pq   .");
    EXPECT_EQ(columns(4, 9, 7), ".......");
    EXPECT_EQ(columns(8, 9, 7), ".......");
    // Background 1 in the high half and colour 14 in the low one: 0x1E.
    EXPECT_EQ(machine_test_attr(7, 13), 0x1E);  // the row scrolled in has the window's colour
    EXPECT_EQ(machine_test_attr(7, 15), 0x07);
    EXPECT_EQ(machine_test_cursor_row(), 7);
    EXPECT_EQ(machine_test_cursor_col(), 12);
}

TEST_F(ConioTest, LineFeedGoesDownWithoutReturn)
{
    con_window(21, 3, 40, 6);
    con_clear();
    // The line feed keeps the column, so "cd" starts in column 3. After the return the backspace
    // has nowhere to go, and 'g' replaces 'e'.
    con_printf("ab\ncd\r\nef\r\bg");
    EXPECT_EQ(columns(3, 21, 6), "ab    ");
    EXPECT_EQ(columns(4, 21, 6), "  cd  ");
    EXPECT_EQ(columns(5, 20, 7), ".gf    ");  // Backspace stops at the window's edge
}

TEST_F(ConioTest, ClearFillsOnlyTheWindowAndHomesTheCursor)
{
    con_window(3, 2, 5, 3);
    con_text_background(4);
    con_clear();
    EXPECT_EQ(columns(1, 2, 5), ".....");
    EXPECT_EQ(columns(2, 2, 5), ".   .");
    EXPECT_EQ(columns(3, 2, 5), ".   .");
    EXPECT_EQ(columns(4, 2, 5), ".....");
    EXPECT_EQ(machine_test_attr(3, 5), 0x47);
    EXPECT_EQ(machine_test_cursor_row(), 2);
    EXPECT_EQ(machine_test_cursor_col(), 3);
}

TEST_F(ConioTest, PositionsOutsideTheWindowAreIgnored)
{
    con_window(11, 11, 20, 12);
    // The one valid move: column 11 + 3 - 1 = 13, row 11 + 2 - 1 = 12. The next three miss the
    // window of 10 by 2 and must not change it.
    con_goto(3, 2);
    con_goto(11, 1);
    con_goto(1, 3);
    con_goto(0, 1);
    EXPECT_EQ(machine_test_cursor_row(), 12);
    EXPECT_EQ(machine_test_cursor_col(), 13);
    con_window(70, 1, 81, 2);  // off the screen: the window stays
    con_goto(10, 2);
    // Column 10 is still counted from 11, which shows that the earlier window is in force.
    EXPECT_EQ(machine_test_cursor_col(), 20);
}

TEST_F(ConioTest, MonochromeAdapterUsesItsOwnScreenMemory)
{
    start({{"KELV_VIDEO", "mda"}});
    con_window(1, 1, 80, 25);
    con_goto(5, 3);
    con_printf("mono");
    EXPECT_EQ(columns(3, 5, 4), "mono");
}

TEST_F(ConioTest, ExtendedKeyComesAsZeroThenItsScanCode)
{
    machine_test_extended_key(0x48);
    machine_test_type("a");
    EXPECT_EQ(con_getch(), 0);
    EXPECT_EQ(con_getch(), 0x48);
    EXPECT_EQ(con_getch(), 'a');
}

struct LineCase {
    const char* name;
    const char* keys;
    size_t max_chars;
    const char* line;
};

TEST_F(ConioTest, LineInputEditsAndKeepsAtMostItsLength)
{
    const LineCase cases[] = {
        {"plain", "abc\r", 80, "abc"},
        {"backspace", "abc\b\bxy\r", 80, "axy"},
        {"backspace_at_start", "\b\bab\r", 80, "ab"},
        {"delete_left",
         "ab\x7F"
         "c\r",
         80, "ac"},
        {"too_long", "abcdef\r", 3, "abc"},
        {"full_then_backspace", "abcd\bX\r", 3, "abX"},
        {"controls_ignored", "a\x1B\tb\r", 80, "ab"},
        {"empty", "\r", 80, ""},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh screen for each case, so that row 1 holds this echo alone.
        start({});
        machine_test_type(c.keys);
        // Room for 80 characters and the terminator, which the length given to con_gets does not
        // include.
        char buf[81];
        // Filled with 'z' so that a missing terminator would show in the comparison.
        std::memset(buf, 'z', sizeof buf);
        EXPECT_STREQ(con_gets(buf, c.max_chars), c.line);
        // One cell more than the line is compared: a dot there shows that keys beyond the limit
        // were not echoed.
        EXPECT_EQ(columns(1, 1, std::strlen(c.line) + 1), std::string(c.line) + ".")
            << "the echo, a blank where it was erased";
    }
}

TEST_F(ConioTest, LineInputIgnoresExtendedKeys)
{
    machine_test_type("a");
    // Both codes must be dropped together, or the line would read "aKb".
    machine_test_extended_key(0x4B);  // Left: its second code is 'K'
    machine_test_type("b\r");
    char buf[81];
    EXPECT_STREQ(con_gets(buf, 80), "ab");
}

TEST_F(ConioTest, EchoKeepsTheCellColourAndWrapsAtTheScreenEdge)
{
    con_window(70, 10, 75, 10);
    con_text_background(4);
    con_clear();
    con_goto(10, 1);  // outside: the cursor stays at the window's left
    con_goto(5, 1);
    // The echo starts in column 74 and passes the window's edge at 75: "abcdefg" fills the row to
    // column 80 and 'h' goes to row 11. Three backspaces then step back across the rows, and "XY"
    // takes the last two columns.
    machine_test_type("abcdefgh\b\b\bXY\r");
    char buf[81];
    EXPECT_STREQ(con_gets(buf, 80), "abcdeXY");
    EXPECT_EQ(columns(10, 74, 7), "abcdeXY");
    EXPECT_EQ(machine_test_attr(10, 74), 0x47);
    EXPECT_EQ(machine_test_attr(10, 76), 0x07);
    // The blank is where 'h' was erased.
    EXPECT_EQ(columns(11, 1, 3), " ..");
    EXPECT_EQ(machine_test_cursor_row(), 11);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

}  // namespace

namespace {

TEST_F(ConioTest, PowerOnPutsTheWindowAndColourBack)
{
    con_window(10, 5, 14, 7);
    con_text_color(14);
    con_text_background(1);
    start({});
    // Clearing shows the state after the reset: a window or colour left over would leave dots
    // outside it or a colour other than 0x07.
    con_clear();
    EXPECT_EQ(machine_test_row_text(1), std::string(80, ' '));
    EXPECT_EQ(machine_test_row_text(25), std::string(80, ' '));
    EXPECT_EQ(machine_test_attr(25, 80), 0x07);
}

}  // namespace
