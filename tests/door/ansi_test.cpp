/*
 * Feeds bytes to the local ANSI interpreter and checks the cells, cursor, colours and parser state
 * they leave on the machine's screen. One table of sequences runs twice, once with the video calls
 * logged and once by the quick way, and both runs must give the same screen. The remaining tests
 * cover scrolling, overlong sequences, the exact order of BIOS calls and a hooked video interrupt.
 * The interpreter keeps its colour, saved position and parser state in globals, so what one feed
 * leaves behind is where the next one starts.
 */
#include "door/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door_screen.h"

namespace {

const std::string esc = "\x1b";

// Rows and columns count from 1. The attribute holds the foreground in its low four bits and the
// background in its high four, with blink as the top bit: 0x1E is colour 14 on 1.
struct Cell {
    int row, col;
    uint8_t character, attribute;
};

struct AnsiCase {
    const char* name;
    std::string bytes;
    int row, col;             // cursor afterwards
    std::vector<Cell> cells;  // expected cells
    // Blink counts as 8 in bg, so an attribute of 0x87 is fg 7 and bg 8. Cases that end in plain 7
    // on 0 leave both out.
    int16_t fg = 7, bg = 0;   // local colour afterwards
};

class AnsiScriptTest : public DoorScreenTest, public ::testing::WithParamInterface<AnsiCase> { };

void expect_drawn(const AnsiCase& c)
{
    for (const Cell& cell : c.cells) {
        SCOPED_TRACE("row " + std::to_string(cell.row) + " column " + std::to_string(cell.col));
        EXPECT_EQ(machine_test_char(cell.row, cell.col), cell.character);
        EXPECT_EQ(machine_test_attr(cell.row, cell.col), cell.attribute);
    }
    EXPECT_EQ(machine_test_cursor_row(), c.row);
    EXPECT_EQ(machine_test_cursor_col(), c.col);
    EXPECT_EQ(local_fg, c.fg);
    EXPECT_EQ(local_bg, c.bg);
    // State 0 means that no sequence is pending. Every case must therefore finish or abandon the
    // sequences it opens.
    EXPECT_EQ(ansi_state, 0);
}

TEST_P(AnsiScriptTest, DrawsTheExpectedCells)
{
    feed(GetParam().bytes);
    expect_drawn(GetParam());
}

// The same on the real machine's INT 10h path, where a glyph takes the
// video layer's quick way.
TEST_P(AnsiScriptTest, DrawsTheExpectedCellsByTheQuickWay)
{
    machine_test_unlogged();
    feed(GetParam().bytes);
    expect_drawn(GetParam());
}

// Each case starts at row 1, column 1 in 7 on 0. Parameters apply from left to right: for 1;33;44
// the attribute goes from 0x07 to 0x0F, then 0x0E, then 0x1E, as ANSI yellow is PC colour 6 plus
// the bright bit and ANSI blue is PC colour 1. Moves are held to rows 1-23 and columns 1-80. The
// clear_screen case also looks at row 24, to show that the status area survives a clear of the
// window.
const AnsiCase ansi_cases[] = {
    // Colours.
    {"bright_yellow_on_blue", esc + "[1;33;44mX", 1, 2, {{1, 1, 'X', 0x1E}}, 14, 1},
    {"blink_keeps_colour", esc + "[5mX", 1, 2, {{1, 1, 'X', 0x87}}, 7, 8},
    {"reset", esc + "[1;33;44m" + esc + "[0mX", 1, 2, {{1, 1, 'X', 0x07}}},
    {"no_parameter_m_changes_nothing", esc + "[1;33m" + esc + "[mX", 1, 2, {{1, 1, 'X', 0x0E}}, 14, 0},
    {"empty_parameter_is_zero", esc + "[1;mX", 1, 2, {{1, 1, 'X', 0x07}}},
    {"foreground_keeps_bright_blink_background", esc + "[1;5;44m" + esc + "[32mX", 1, 2, {{1, 1, 'X', 0x9A}}, 10, 9},
    {"background_keeps_foreground", esc + "[1;31m" + esc + "[47mX", 1, 2, {{1, 1, 'X', 0x7C}}, 12, 7},
    {"unknown_colour_parameter", esc + "[1;33m" + esc + "[7;99mX", 1, 2, {{1, 1, 'X', 0x0E}}, 14, 0},
    // Cursor position.
    {"position_clamped", esc + "[30;90H", 23, 80, {}},
    {"position_row_only", esc + "[5H", 5, 1, {}},
    {"position_empty_column", esc + "[3;4H" + esc + "[5;H", 3, 4, {}},
    {"position_zero_is_one", esc + "[3;4H" + esc + "[0;0H", 1, 1, {}},
    {"position_f_row_zero", esc + "[3;4H" + esc + "[0F", 1, 1, {}},
    {"position_f", esc + "[7;9F", 7, 9, {}},
    {"home", esc + "[3;4H" + esc + "[H", 1, 1, {}},
    {"leading_semicolon_dropped", esc + "[;5H", 1, 3, {{1, 1, '5', 0x07}, {1, 2, 'H', 0x07}}},
    // Relative moves.
    {"up_stops_at_row_one", esc + "[3;4H" + esc + "[A" + esc + "[A" + esc + "[A", 1, 4, {}},
    {"up_by_count", esc + "[9;4H" + esc + "[5A", 4, 4, {}},
    {"down_stops_at_row_23", esc + "[22;4H" + esc + "[B" + esc + "[B", 23, 4, {}},
    {"down_by_count_clamped", esc + "[2;4H" + esc + "[40B", 23, 4, {}},
    {"right_stops_at_80", esc + "[2;78H" + esc + "[C" + esc + "[9C", 2, 80, {}},
    {"left_stops_at_1", esc + "[2;3H" + esc + "[D" + esc + "[9D", 2, 1, {}},
    {"zero_count_does_not_move", esc + "[5;5H" + esc + "[0A" + esc + "[0C", 5, 5, {}},
    {"huge_count", esc + "[5;5H" + esc + "[99999999999999999999A", 1, 5, {}},
    // Save and restore.
    {"save_restore", esc + "[4;6H" + esc + "[s" + esc + "[9;9H" + esc + "[u", 4, 6, {}},
    {"report_restores", esc + "[4;6H" + esc + "[s" + esc + "[9;9H" + esc + "[6n", 4, 6, {}},
    {"other_report_nothing", esc + "[4;6H" + esc + "[s" + esc + "[9;9H" + esc + "[5n", 9, 9, {}},
    // Clearing, always in attribute 7.
    {"clear_screen",
     esc + "[23;1Hz" + esc + "[1;31mab" + esc + "[2J",
     1,
     1,
     {{1, 1, ' ', 0x07}, {23, 1, ' ', 0x07}, {24, 2, 'A', 0x70}},
     12,
     0},
    {"clear_needs_two", "ab" + esc + "[J" + esc + "[0J" + esc + "[1J", 1, 3, {{1, 1, 'a', 0x07}}},
    {"form_feed", esc + "[23;1Hz" + esc + "[1;31mab\f", 1, 1, {{23, 1, ' ', 0x07}, {1, 1, ' ', 0x07}}, 12, 0},
    {"clear_to_end_of_row",
     esc + "[1;31m" + esc + "[2;1Habcdef" + esc + "[2;3H" + esc + "[K",
     2,
     3,
     {{2, 2, 'b', 0x0C}, {2, 3, ' ', 0x07}, {2, 80, ' ', 0x07}},
     12,
     0},
    {"clear_row_with_parameter_nothing", "abc" + esc + "[1;2H" + esc + "[0K", 1, 2, {{1, 2, 'b', 0x07}}},
    // Broken and unknown sequences.
    {"escape_then_letter", esc + "x", 1, 3, {{1, 1, 27, 0x07}, {1, 2, 'x', 0x07}}},
    {"escape_escape", esc + esc + "[5H", 5, 1, {{1, 1, 27, 0x07}}},
    {"escape_line_feed", esc + "\n", 2, 2, {{1, 1, 27, 0x07}}},
    {"unknown_final_dropped", esc + "[5z" + esc + "[?7h", 1, 3, {{1, 1, '7', 0x07}, {1, 2, 'h', 0x07}}},
    // Control characters.
    {"tab_from_column_1", "\tX", 1, 10, {{1, 1, ' ', 0x07}, {1, 9, 'X', 0x07}}},
    {"tab_draws_in_colour", esc + "[44m\t", 1, 9, {{1, 8, ' ', 0x17}}, 7, 1},
    {"tab_at_stop_draws_eight", esc + "[1;9H\t", 1, 17, {}},
    {"tab_from_column_74_wraps", esc + "[1;74H\t", 2, 1, {}},
    {"line_feed_goes_to_column_1", "ab\ncd", 2, 3, {{2, 1, 'c', 0x07}}},
    {"carriage_return", "abc\rX", 1, 2, {{1, 1, 'X', 0x07}, {1, 2, 'b', 0x07}}},
    {"backspace_does_not_erase", "ab\bX", 1, 3, {{1, 1, 'a', 0x07}, {1, 2, 'X', 0x07}}},
    {"backspace_to_previous_row", esc + "[2;1H\b", 1, 80, {}},
    {"delete_moves_left", "ab\x7f", 1, 2, {{1, 2, 'b', 0x07}}},
    {"backspace_at_home", "\b", 1, 1, {}},
    {"control_code_drawn",
     std::string("\x01\x00", 2) + "\x1a",
     1,
     4,
     {{1, 1, 1, 0x07}, {1, 2, 0, 0x07}, {1, 3, 26, 0x07}}},
    {"wrap_at_column_80", esc + "[1;80Hxy", 2, 2, {{1, 80, 'x', 0x07}, {2, 1, 'y', 0x07}}},
};

// The case name becomes part of two test names, one for each TEST_P above, so it must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, AnsiScriptTest, ::testing::ValuesIn(ansi_cases),
                         [](const ::testing::TestParamInfo<AnsiCase>& info) { return std::string(info.param.name); });

using AnsiTest = DoorScreenTest;

// The line feed on row 23 moves rows 2-23 up by one: "second" lands on row 1, "last" on row 22
// still in its 0x0A, and "top" is lost. The row that opens is blank in 0x07, not in the current
// green, and the status text on row 24 stays where it is.
TEST_F(AnsiTest, LineFeedAtRow23ScrollsTheWindowOnly)
{
    feed(esc + "[1;1Htop" + esc + "[2;1Hsecond" + esc + "[1;32m" + esc + "[23;1Hlast\n");
    EXPECT_EQ(columns(1, 1, 6), "second");
    EXPECT_EQ(columns(22, 1, 4), "last");
    EXPECT_EQ(machine_test_attr(22, 1), 0x0A);
    EXPECT_EQ(columns(23, 1, 80), std::string(80, ' '));
    EXPECT_EQ(machine_test_attr(23, 1), 0x07);
    EXPECT_EQ(columns(24, 2, 10), "Ann Tester");
    EXPECT_EQ(machine_test_cursor_row(), 23);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

// A glyph makes three INT 10h cursor calls (step 0's look, video_putc's
// read and move of the cursor), a byte of a sequence one (step 0's look);
// their quick way counts as many entry points.
TEST_F(AnsiTest, ABytesQuickWayCountsAsItsCursorCalls)
{
    struct Byte {
        char ch;
        int calls;
    };
    // Sent one after another, these bytes form an A, the single sequence 1;3m and a B, so their
    // order matters. Parameter 1 sets the bright bit and 3 changes nothing, which is why the last
    // B is expected in 0x0F.
    const Byte bytes[] = {{'A', 3}, {'\x1b', 1}, {'[', 1}, {'1', 1}, {';', 1}, {'3', 1}, {'m', 1}, {'B', 3}};
    for (const Byte& byte : bytes) {
        SCOPED_TRACE(std::string(1, byte.ch));
        // The log is emptied for each byte, so that the count belongs to that byte alone.
        machine_test_clear_logs();
        feed(std::string(1, byte.ch));
        int calls = 0;
        for (const InterruptCall& call : machine_test_int_log())
            calls += call.vector == 0x10;
        EXPECT_EQ(calls, byte.calls);
    }
    machine_test_unlogged();
    for (const Byte& byte : bytes) {
        SCOPED_TRACE(std::string(1, byte.ch));
        int32_t before = machine_entry.countdown;
        // With fewer steps left on the countdown than the byte takes, the difference below could
        // not be read as a plain count, so the test stops here.
        ASSERT_GE(before, byte.calls);
        feed(std::string(1, byte.ch));
        EXPECT_EQ(before - machine_entry.countdown, byte.calls);
    }
    // The first pass through the bytes drew columns 1 and 2, the second columns 3 and 4.
    EXPECT_EQ(columns(1, 1, 4), "ABAB");
    EXPECT_EQ(machine_test_attr(1, 4), 0x0F);
}

TEST_F(AnsiTest, BellRingsThroughStandardOutputAndDrawsNothing)
{
    machine_test_clear_stdout();
    feed("\a");
    EXPECT_EQ(machine_test_stdout(), "\a");
    EXPECT_EQ(machine_test_char(1, 1), ' ');
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST_F(AnsiTest, OverlongParametersAreAbandonedAndTheRestDrawn)
{
    feed(esc + "[" + std::string(300, '7') + "m");
    // 252 digits fill the sequence to 254 bytes; the next digit is dropped.
    std::string expected = std::string(47, '7') + "m";
    // Of the 300 digits, 252 are held and one is dropped with the sequence, which leaves 47 digits
    // and the m to be drawn as text. The m no longer ends a sequence, so the colour stays 7.
    EXPECT_EQ(columns(1, 1, 48), expected);
    EXPECT_EQ(machine_test_cursor_col(), 49);
    EXPECT_EQ(ansi_state, 0);
    EXPECT_EQ(local_fg, 7);
}

TEST_F(AnsiTest, LongestParameterTextStillCarriesOut)
{
    // ESC, the bracket and the 252 characters up to the H make exactly 254 bytes, the most a
    // sequence can hold. The final letter needs no room of its own, and the leading zeros leave
    // the row at 5.
    feed(esc + "[" + std::string(249, '0') + "5;2H");
    EXPECT_EQ(machine_test_cursor_row(), 5);
    EXPECT_EQ(machine_test_cursor_col(), 2);
}

TEST_F(AnsiTest, OutputInTheStatusAreaRecoversTheWindow)
{
    feed(esc + "[1;1Htop" + esc + "[2;1Hsecond" + esc + "[23;1Hlast");
    // Puts the cursor below the window, where program output does not belong. The next glyph first
    // scrolls the window up by one and returns to row 23, column 1: "last" moves to row 22, Q is
    // drawn at the start of row 23, and both status rows must read as before.
    video_cursor_move(24, 10);
    feed("Q");
    EXPECT_EQ(columns(1, 1, 6), "second");
    EXPECT_EQ(columns(22, 1, 4), "last");
    EXPECT_EQ(columns(23, 1, 3), "Q  ");
    EXPECT_EQ(machine_test_attr(23, 2), 0x07);
    EXPECT_EQ(columns(24, 2, 10), "Ann Tester");
    EXPECT_EQ(columns(25, 52, 7), "(LOCAL)");
    EXPECT_EQ(machine_test_attr(25, 1), 0x70);
    EXPECT_EQ(machine_test_cursor_row(), 23);
    EXPECT_EQ(machine_test_cursor_col(), 2);
}

// The video BIOS calls of the interpreter and the teletype: a read as 0300h,
// a move as 02000000h | DX. Each step asks the BIOS, also where the inline
// paths answer.
constexpr uint32_t cursor_read = 0x0300;
constexpr uint32_t move_to(int row, int col)
{
    // DX carries the row in its high byte and the column in its low byte, both from 0: move_to(5,
    // 11) is 0x0200040A.
    return 0x02000000u | uint32_t((row - 1) << 8 | (col - 1));
}

std::vector<uint32_t> video_calls_logged()
{
    std::vector<uint32_t> calls;
    for (const InterruptCall& call : machine_test_int_log()) {
        if (call.vector != 0x10)
            continue;
        uint8_t function = reg_high(call.in.ax);
        // Only a cursor move keeps its DX, since its target matters. Any other function is reduced
        // to its number in the high byte, so a cursor read compares equal to 0x0300 whatever its
        // other registers held.
        calls.push_back(function == 0x02 ? 0x02000000u | call.in.dx : uint32_t(function) << 8);
    }
    return calls;
}

TEST_F(AnsiTest, EveryByteMakesItsBiosCallsInOrder)
{
    struct Case {
        const char* name;
        int row, col;  // cursor before
        std::string bytes;
        std::vector<uint32_t> calls;
    };
    // The first read for each byte is the look at the row. A glyph adds a read and a move; one in
    // column 80 goes on with a move to column 1 of the same row and then one to the row below,
    // each after a read of its own. The four bytes of ESC [2C give four looks, and its final
    // letter adds two reads before the single move.
    const Case cases[] = {
        {"glyph", 5, 10, "X", {cursor_read, cursor_read, move_to(5, 11)}},
        {"glyph_in_the_last_column_wraps",
         5,
         80,
         "X",
         {cursor_read, cursor_read, cursor_read, move_to(5, 1), cursor_read, move_to(6, 1)}},
        {"carriage_return", 5, 10, "\r", {cursor_read, cursor_read, move_to(5, 1)}},
        {"sequence_bytes_look_at_the_row_only",
         5,
         10,
         esc + "[1;3",
         {cursor_read, cursor_read, cursor_read, cursor_read, cursor_read}},
        {"cursor_right",
         5,
         10,
         esc + "[2C",
         {cursor_read, cursor_read, cursor_read, cursor_read, cursor_read, cursor_read, move_to(5, 12)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        video_cursor_move(int16_t(c.row), int16_t(c.col));
        machine_test_clear_logs();
        feed(c.bytes);
        EXPECT_EQ(video_calls_logged(), c.calls);
        // One case stops in the middle of a sequence. Without this reset the next case's bytes
        // would be taken as its continuation.
        ansi_state = 0;
    }
}

int hooked_video_calls = 0;
// The hook counts the call and does nothing else, so no cursor move is carried out while it is
// installed and each A is drawn over the one before.
void video_hook()
{
    ++hooked_video_calls;
}

TEST_F(AnsiTest, AProgramThatHookedTheVideoBiosGetsEveryCall)
{
    FarPtr own = dos_getvect(0x10);
    dos_setvect(0x10, cpu_handler_address(video_hook));
    hooked_video_calls = 0;
    machine_test_clear_logs();
    for (int i = 0; i < 1000; ++i)
        feed("A");
    // The machine's own handler goes back in before the results are checked. A thousand glyphs at
    // three calls each give the 3000 expected below.
    dos_setvect(0x10, own);
    EXPECT_EQ(hooked_video_calls, 3000);
    EXPECT_EQ(video_calls_logged().size(), 3000u);
    EXPECT_EQ(machine_test_char(1, 1), 'A') << "the hook leaves the cursor at the top left";
}

TEST_F(AnsiTest, SequenceSplitOverCallsContinues)
{
    // The unfinished sequence has to survive between calls together with its first parameter: 33
    // alone would give 0x06, and only the kept 1 makes it 0x0E.
    feed(esc + "[1;");
    EXPECT_EQ(ansi_state, 4);
    feed("33");
    feed("mZ");
    EXPECT_EQ(machine_test_attr(1, 1), 0x0E);
    EXPECT_EQ(machine_test_char(1, 1), 'Z');
}

TEST_F(AnsiTest, LocalColorSetsTheColourThroughItsSequence)
{
    ansi_local_color(15, 9);
    EXPECT_EQ(local_fg, 15);
    EXPECT_EQ(local_bg, 9);
    // The column shows that the sequence was carried out and none of it drawn.
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

struct SgrCase {
    uint8_t attribute;
    int parameter;
    uint8_t result;
};

// Each parameter replaces just its own bits. Given 0x9E, 30 clears the three colour bits but keeps
// bright, for 0x98, and 40 clears the background but keeps blink, for 0x8E. Parameters 2, 38 and
// 48 return the attribute as it came.
TEST(AnsiApplySgr, ChangesOnlyItsPart)
{
    const SgrCase cases[] = {
        {0x9E, 0, 0x07},  {0x07, 1, 0x0F},  {0x07, 5, 0x87},  {0x9E, 30, 0x98}, {0x9E, 31, 0x9C},
        {0x9E, 33, 0x9E}, {0x90, 34, 0x91}, {0x9E, 37, 0x9F}, {0x9E, 40, 0x8E}, {0x0E, 41, 0x4E},
        {0x8E, 46, 0xBE}, {0x8E, 47, 0xFE}, {0x9E, 2, 0x9E},  {0x9E, 38, 0x9E}, {0x9E, 48, 0x9E},
    };
    for (const SgrCase& c : cases)
        EXPECT_EQ(ansi_apply_sgr(c.attribute, c.parameter), c.result)
            << "attribute " << int(c.attribute) << " parameter " << c.parameter;
}

}  // namespace
