#include "pc/video.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "machine/cpu.h"
#include "machine/testing.h"

namespace {

// Port of the CGA's mode control register, whose bit 3 turns the picture on.
constexpr uint16_t cga_mode = 0x3D8;

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Tests may call this again in their body to restart with another adapter. The reset must come
    // before video_init, which picks the segment and the snow wait from the machine it finds. The
    // colours are globals that tests change, so they go back to 7 on 0 here.
    static void start(std::initializer_list<MachineSetting> settings)
    {
        machine_test_reset(settings);
        local_fg = 7;
        local_bg = 0;
        video_init();
        fill_pattern();
        video_cursor_move(1, 1);
    }

    // Every cell of the screen distinct: the character names the column, the
    // attribute the row.
    static uint8_t pattern_char(int row, int col) { return uint8_t(' ' + (col + row * 3) % 90); }
    static uint8_t pattern_attr(int row, int /*col*/) { return uint8_t(row); }

    static void fill_pattern()
    {
        for (int16_t row = 1; row <= video_rows; ++row)
            for (int16_t col = 1; col <= video_columns; ++col)
                video_put_cell(row, col, pattern_char(row, col), pattern_attr(row, col));
    }

    static void expect_cell(int row, int col, uint8_t character, uint8_t attribute)
    {
        EXPECT_EQ(machine_test_char(row, col), character) << "row " << row << " column " << col;
        EXPECT_EQ(machine_test_attr(row, col), attribute) << "row " << row << " column " << col;
    }

    // Passing the same position twice asserts that the cell is untouched; different positions
    // assert that it was copied from the source.
    static void expect_pattern_from(int row, int col, int source_row, int source_col)
    {
        expect_cell(row, col, pattern_char(source_row, source_col), pattern_attr(source_row, source_col));
    }

    static void expect_cursor(int row, int col)
    {
        EXPECT_EQ(machine_test_cursor_row(), row);
        EXPECT_EQ(machine_test_cursor_col(), col);
    }
};

TEST_F(VideoTest, FillSetsCharacterAndAttribute)
{
    video_fill(3, 5, 4, 7, '#', 0x4E);
    for (int row = 3; row <= 4; ++row)
        for (int col = 5; col <= 7; ++col)
            expect_cell(row, col, '#', 0x4E);
    // Neighbours to the left, to the right and below catch a fill that treats its inclusive bounds
    // as one too wide or too tall.
    expect_pattern_from(3, 4, 3, 4);
    expect_pattern_from(3, 8, 3, 8);
    expect_pattern_from(5, 5, 5, 5);
}

// The source corners are inclusive; the destination gives only the top left corner, as the size
// follows from the source.
struct ScrollCase {
    const char* name;
    int16_t top, left, bottom, right, destination_row, destination_col;
};

class VideoScrollTest : public VideoTest, public ::testing::WithParamInterface<ScrollCase> { };

TEST_P(VideoScrollTest, MovesTheRectangleIntact)
{
    // Expected values come from the pattern as it was before the move, so a copy in the wrong
    // direction fails where the areas overlap. Moving rows 1 to 22 down by one from the top, for
    // instance, would spread row 1 over all the rows below.
    const ScrollCase& c = GetParam();
    video_scroll(c.top, c.left, c.bottom, c.right, c.destination_row, c.destination_col);
    int row_shift = c.destination_row - c.top;
    int col_shift = c.destination_col - c.left;
    for (int row = c.top; row <= c.bottom; ++row)
        for (int col = c.left; col <= c.right; ++col)
            expect_pattern_from(row + row_shift, col + col_shift, row, col);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Moves, VideoScrollTest,
                         ::testing::Values(ScrollCase{"window_up", 2, 1, 23, 80, 1, 1},
                                           ScrollCase{"window_down_overlapping", 1, 1, 22, 80, 2, 1},
                                           ScrollCase{"right_overlapping", 3, 10, 6, 40, 3, 15},
                                           ScrollCase{"left_overlapping", 3, 10, 6, 40, 3, 5},
                                           ScrollCase{"down_and_left", 5, 20, 15, 60, 8, 11},
                                           ScrollCase{"up_and_right", 8, 11, 18, 51, 5, 20},
                                           ScrollCase{"apart", 1, 1, 2, 10, 20, 60}),
                         [](const ::testing::TestParamInfo<ScrollCase>& info) { return std::string(info.param.name); });

TEST_F(VideoTest, ScrollLeavesTheRestAlone)
{
    // The destination is rows 1 to 22. Row 23 is source only and must keep its old content: the
    // scroll itself blanks nothing.
    video_scroll(2, 1, 23, 80, 1, 1);
    expect_pattern_from(23, 1, 23, 1);
    expect_pattern_from(24, 1, 24, 1);
    expect_pattern_from(25, 80, 25, 80);
}

TEST_F(VideoTest, SaveAndRestoreRoundTrip)
{
    // Two bytes a cell, three rows, four columns: 24 bytes. The second row therefore starts at
    // index 4 * 2 = 8, and the last attribute is at 23.
    std::vector<uint8_t> saved(2 * 3 * 4);
    video_save(10, 20, 12, 23, saved.data());
    EXPECT_EQ(saved[0], pattern_char(10, 20));
    EXPECT_EQ(saved[1], pattern_attr(10, 20));
    EXPECT_EQ(saved[8], pattern_char(11, 20));  // rows packed without gaps
    EXPECT_EQ(saved[23], pattern_attr(12, 23));
    // Wiping the screen first proves that the restored cells come from the buffer, and leaves
    // blanks around them to show a restore that spills over.
    video_fill(1, 1, 25, 80, ' ', 7);
    video_restore(10, 20, 12, 23, saved.data());
    for (int row = 10; row <= 12; ++row)
        for (int col = 20; col <= 23; ++col)
            expect_pattern_from(row, col, row, col);
    expect_cell(10, 19, ' ', 7);
    expect_cell(13, 20, ' ', 7);
}

TEST_F(VideoTest, WholeScreenTakes4000Bytes)
{
    std::vector<uint8_t> saved(4000);
    video_save(1, 1, 25, 80, saved.data());
    // The last cell is number 1999 counting from 0, so its character is at 3998.
    EXPECT_EQ(saved[3998], pattern_char(25, 80));
    EXPECT_EQ(saved[3999], pattern_attr(25, 80));
}

TEST_F(VideoTest, WriteKeepsAttributesAndRunsOnIntoTheNextRow)
{
    video_fill(24, 1, 25, 80, ' ', 0x70);
    // One cell with a different attribute shows that the write keeps what each cell had, rather
    // than one attribute for the whole string.
    video_put_cell(24, 79, ' ', 0x1F);
    video_write(24, 78, "abcd");
    expect_cell(24, 78, 'a', 0x70);
    expect_cell(24, 79, 'b', 0x1F);
    expect_cell(24, 80, 'c', 0x70);
    expect_cell(25, 1, 'd', 0x70);
    expect_cell(25, 2, ' ', 0x70);
}

TEST_F(VideoTest, PutcDrawsInTheLocalColourAndAdvances)
{
    local_fg = 14;
    local_bg = 9;
    video_cursor_move(5, 10);
    EXPECT_EQ(video_putc('x'), 'x');
    // The background goes in the high four bits and the foreground in the low four: 9 and 14 give
    // 0x9E.
    expect_cell(5, 10, 'x', 0x9E);
    expect_cursor(5, 11);
    // Zero is drawn like any other character, not skipped.
    video_putc(0);
    expect_cell(5, 11, 0, 0x9E);
}

TEST_F(VideoTest, PutcWrapsAtColumn80)
{
    video_cursor_move(5, 80);
    video_putc('x');
    expect_cell(5, 80, 'x', 7);
    expect_cursor(6, 1);
}

// A program may put the cursor past the row through the BIOS: the glyph goes
// to the cell that follows in screen memory and the cursor one column on.
TEST_F(VideoTest, PutcPastColumn80DrawsInTheNextCellOfMemory)
{
    // Counting cells from 0, row 5 column 81 is 4 * 80 + 80 = 400, the same cell as row 6 column
    // 1.
    video_cursor_move(5, 81);
    video_putc('x');
    expect_cell(6, 1, 'x', 7);
    expect_cursor(5, 82);
}

TEST_F(VideoTest, PutcAtTheWindowsLastCellScrolls)
{
    local_fg = 12;
    video_cursor_move(23, 80);
    video_putc('x');
    // The glyph is drawn on row 23 first and then carried up to row 22 by the scroll. The new
    // bottom row gets attribute 7, not the local colour 12.
    expect_cell(22, 80, 'x', 12);
    expect_pattern_from(22, 1, 23, 1);
    expect_cell(23, 1, ' ', 7);
    expect_cell(23, 80, ' ', 7);
    expect_cursor(23, 1);
}

TEST_F(VideoTest, LineFeedAtRow23ScrollsTheWindowOnly)
{
    local_fg = 12;
    local_bg = 1;
    video_cursor_move(23, 17);
    video_putc('\n');
    for (int row = 1; row <= 22; ++row)
        expect_pattern_from(row, 40, row + 1, 40);
    // The blank row must be 7 although the local colours would give 0x1C.
    for (int col = 1; col <= 80; ++col)
        expect_cell(23, col, ' ', 7);
    expect_pattern_from(24, 5, 24, 5);
    expect_pattern_from(25, 5, 25, 5);
    expect_cursor(23, 17);
}

struct MoveCase {
    const char* name;
    int character;
    int16_t row, col;
    int row_after, col_after;
};

TEST_F(VideoTest, ControlCharactersMoveTheCursor)
{
    const MoveCase cases[] = {
        {"line feed keeps the column", '\n', 4, 17, 5, 17},
        {"carriage return", '\r', 4, 17, 4, 1},
        {"backspace", '\b', 4, 17, 4, 16},
        {"backspace at column 1", '\b', 4, 1, 3, 80},
        {"backspace at home", '\b', 1, 1, 1, 1},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        video_cursor_move(c.row, c.col);
        video_putc(c.character);
        expect_cursor(c.row_after, c.col_after);
        // The starting cell must still hold the pattern, so a control character draws no glyph. No
        // case scrolls, so the pattern stays valid for the next one.
        expect_pattern_from(c.row, c.col, c.row, c.col);
    }
}

TEST_F(VideoTest, CursorReadsBackFromTheBios)
{
    video_cursor_move(17, 42);
    EXPECT_EQ(video_cursor_row(), 17);
    EXPECT_EQ(video_cursor_col(), 42);
    expect_cursor(17, 42);
}

// Picks the video BIOS calls with AH = 1, set cursor shape, out of the log, in call order; CX
// holds the shape.
std::vector<uint16_t> cursor_shapes_set()
{
    std::vector<uint16_t> shapes;
    for (const InterruptCall& call : machine_test_int_log())
        if (call.vector == 0x10 && reg_high(call.in.ax) == 0x01)
            shapes.push_back(call.in.cx);
    return shapes;
}

TEST_F(VideoTest, HideAndShowKeepTheCursorShape)
{
    // Function 3 returns the current shape in CX. It is read before the log is cleared, so the log
    // then holds just the hide and show calls. Shape 0x2000 has the bit set that hides the cursor.
    CpuRegs before{};
    before.ax = 0x0300;
    cpu_int(0x10, before);
    machine_test_clear_logs();
    video_cursor_hide();
    video_cursor_show();
    video_cursor_hide();
    EXPECT_EQ(cursor_shapes_set(), (std::vector<uint16_t>{0x2000, before.cx, 0x2000}));
}

TEST_F(VideoTest, ColourAdapterWritesWithoutWaiting)
{
    EXPECT_EQ(video_segment, 0xB800);
    EXPECT_FALSE(video_snow_wait);
    machine_test_clear_logs();
    video_fill(1, 1, 23, 80, ' ', 7);
    video_put_cell(1, 1, 'x', 7);
    EXPECT_TRUE(machine_test_port_log().empty());
}

TEST_F(VideoTest, MonochromeAdapterUsesSegmentB000)
{
    start({{"KELV_VIDEO", "mda"}});
    EXPECT_EQ(video_segment, 0xB000);
    EXPECT_FALSE(video_snow_wait);
    video_put_cell(2, 3, 'm', 0x0F);
    expect_cell(2, 3, 'm', 0x0F);
    // Row 2, column 3 lies at (1 * 80 + 2) * 2 = 164, written here as one row of 160 bytes plus 4.
    EXPECT_EQ(mem_peekb(0xB000, 160 + 4), 'm');
}

TEST_F(VideoTest, VgaInMonochromeModeUsesTheDisplayedSegment)
{
    CpuRegs set{};
    set.ax = 0x0007;
    cpu_int(0x10, set);
    // The segment is chosen in video_init, so it must run again after the mode change.
    video_init();
    EXPECT_EQ(video_segment, 0xB000);
    EXPECT_FALSE(video_snow_wait);
    video_put_cell(1, 1, 'v', 0x07);
    EXPECT_EQ(machine_test_char(1, 1), 'v');
}

class CgaVideoTest : public VideoTest {
protected:
    void SetUp() override { start({{"KELV_VIDEO", "cga"}}); }

    static std::vector<PortAccess> mode_writes()
    {
        std::vector<PortAccess> writes;
        for (const PortAccess& access : machine_test_port_log())
            if (access.write && access.port == cga_mode)
                writes.push_back(access);
        return writes;
    }
};

TEST_F(CgaVideoTest, BlockTransfersSwitchTheDisplayOffAndBackOn)
{
    EXPECT_EQ(video_segment, 0xB800);
    EXPECT_TRUE(video_snow_wait);
    // The BIOS data area keeps a copy of the mode register's value, which each transfer must put
    // back at its end.
    uint8_t bios_mode = mem_peekb(0x40, 0x65);
    std::vector<uint8_t> saved(160);
    // The plus sign turns each lambda into a plain function pointer; without it each would have
    // its own type and the list could not be deduced.
    auto block_operations = {
        +[](std::vector<uint8_t>&) { video_fill(1, 1, 23, 80, ' ', 7); },
        +[](std::vector<uint8_t>& buffer) { video_save(1, 1, 1, 80, buffer.data()); },
        +[](std::vector<uint8_t>& buffer) { video_restore(1, 1, 1, 80, buffer.data()); },
        +[](std::vector<uint8_t>&) { video_scroll(2, 1, 23, 80, 1, 1); },
    };
    for (auto operation : block_operations) {
        machine_test_clear_logs();
        operation(saved);
        std::vector<PortAccess> writes = mode_writes();
        // Stops the test here on a wrong count, since the lines below index both entries.
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].port, cga_mode);
        EXPECT_EQ(writes[0].value, 0x25);
        EXPECT_EQ(writes[1].port, cga_mode);
        EXPECT_EQ(writes[1].value, bios_mode);
    }
}

TEST_F(CgaVideoTest, SingleWritesLeaveTheDisplayOn)
{
    machine_test_clear_logs();
    video_put_cell(3, 4, 'c', 0x1E);
    video_write(24, 1, "ab");
    expect_cell(3, 4, 'c', 0x1E);
    EXPECT_EQ(machine_test_char(24, 2), 'b');
    EXPECT_TRUE(mode_writes().empty());
    // Interrupts must be on again once the writes return.
    EXPECT_TRUE(cpu_interrupts_enabled());
}

// The quick way of a glyph and of the window check against the full way, on
// each adapter. Each byte is drawn as the interpreter draws it (the quick
// way, and where that refuses, the window check and video_putc by the full
// way): on test mode's logged bus, where every cursor call takes the full
// way; on the unlogged bus, as on the real machine; and on the unlogged bus
// with the calls through INT 10h taking the full way, which logs them, and
// only the runs the quick way. All leave
// the same screen and cursor; a byte counts as many entry points on the
// unlogged bus as it made cursor calls and port accesses on the logged one,
// none of its calls taking the vector; and a glyph drawn in place on a VGA
// or an MDA is one run of its three calls (none logged), while any other
// byte's calls are made one by one through INT 10h (a CGA's glyph waits for
// the retrace by the full way).
struct QuickByte {
    const char* what;
    int16_t row, col;  // where the cursor is put first; 0: where the last byte left it
    char ch;
    bool glyph_in_place;  // a glyph inside the text window before the last column
};

const QuickByte quick_bytes[] = {
    {"glyph", 5, 10, 'a', true},
    {"the next glyph", 0, 0, 'b', true},
    {"glyph in column 79", 5, 79, 'c', true},
    {"glyph in column 80 wraps", 0, 0, 'd', false},
    {"carriage return", 7, 30, '\r', false},
    {"line feed", 0, 0, '\n', false},
    {"backspace", 0, 0, '\b', false},
    {"NUL is a glyph", 9, 9, '\0', true},
    {"glyph on the window's last row", 23, 1, 'e', true},
    {"line feed on the window's last row scrolls", 23, 5, '\n', false},
    {"glyph in the status area", 24, 10, 'f', false},
    {"glyph past the row", 5, 81, 'g', false},
};

struct AdapterWay {
    const char* adapter;
    bool glyphs_quick;
};

class QuickGlyphTest : public VideoTest, public ::testing::WithParamInterface<AdapterWay> {
protected:
    void SetUp() override { restart(); }

    static void restart()
    {
        start({{"KELV_VIDEO", GetParam().adapter}});
        local_fg = 14;
        local_bg = 1;
    }

    static void draw(char ch)
    {
        if (video_putc_in_window_quick(uint8_t(ch)))
            return;
        video_cursor_below_window();
        video_putc(ch);
    }

    struct Drawn {
        std::vector<uint8_t> screen;
        int row, col;
        bool operator==(const Drawn&) const = default;
    };

    // Each byte as it left the screen, the cursor calls that the log holds
    // for it, and the entry points it counted.
    struct Byte {
        Drawn drawn;
        int logged_calls;
        int32_t entry_points;
    };

    static std::vector<Byte> draw_all()
    {
        std::vector<Byte> bytes;
        for (const QuickByte& byte : quick_bytes) {
            if (byte.row)
                video_cursor_move(byte.row, byte.col);
            machine_test_clear_logs();
            int32_t countdown = machine_entry.countdown;
            EXPECT_GT(countdown, 100);
            draw(byte.ch);
            int calls = 0;
            for (const InterruptCall& call : machine_test_int_log())
                calls += call.vector == 0x10;
            bytes.push_back({{std::vector<uint8_t>(video_screen, video_screen + 4000), machine_test_cursor_row(),
                              machine_test_cursor_col()},
                             calls,
                             countdown - machine_entry.countdown});
        }
        return bytes;
    }
};

TEST_P(QuickGlyphTest, DrawsAsTheFullWayAndCountsAsItsCalls)
{
    std::vector<Byte> full = draw_all();

    restart();
    machine_test_unlogged();
    std::vector<Byte> quick = draw_all();

    restart();
    machine_test_unlogged();
    machine_test_cursor_runs_only();
    std::vector<Byte> runs = draw_all();

    for (size_t i = 0; i < std::size(quick_bytes); ++i) {
        const QuickByte& byte = quick_bytes[i];
        SCOPED_TRACE(byte.what);
        EXPECT_EQ(quick[i].drawn, full[i].drawn);
        EXPECT_EQ(runs[i].drawn, full[i].drawn);
        EXPECT_EQ(quick[i].logged_calls, 0);
        bool in_place = byte.glyph_in_place && GetParam().glyphs_quick;
        EXPECT_EQ(runs[i].logged_calls, in_place ? 0 : full[i].logged_calls);
        int port_accesses = full[i].entry_points - full[i].logged_calls;  // each an entry point too
        EXPECT_EQ(quick[i].entry_points, full[i].entry_points);
        EXPECT_EQ(runs[i].entry_points, full[i].entry_points);
        if (GetParam().glyphs_quick) {
            EXPECT_EQ(port_accesses, 0);
        } else if (byte.glyph_in_place) {
            EXPECT_GT(port_accesses, 0) << "the retrace wait";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, QuickGlyphTest,
                         ::testing::Values(AdapterWay{"vga", true}, AdapterWay{"cga", false}, AdapterWay{"mda", true}),
                         [](const ::testing::TestParamInfo<AdapterWay>& info) {
                             return std::string(info.param.adapter);
                         });

// A glyph's run takes as many entry points as its three cursor calls: with
// three left it is made, and leaves the next one due; with two it is not,
// and the calls are made one by one through INT 10h (logged, as they take
// the full way here), the last of them through the vector, which serves at
// its entry point.
TEST_F(VideoTest, TheQuickGlyphTakesItsThreeEntryPointsExactly)
{
    machine_test_unlogged();
    machine_test_cursor_runs_only();
    struct Left {
        int32_t entry_points;
        bool run;
    };
    for (Left left : {Left{3, true}, Left{2, false}}) {
        SCOPED_TRACE(left.entry_points);
        video_cursor_move(4, 4);
        machine_test_clear_logs();
        machine_entry.countdown = left.entry_points;
        if (!video_putc_in_window_quick('q')) {
            video_cursor_below_window();
            video_putc('q');
        }
        EXPECT_EQ(machine_test_int_log().size(), left.run ? 0u : 3u);
        EXPECT_EQ(machine_test_char(4, 4), 'q');
        expect_cursor(4, 5);
        if (left.run)
            EXPECT_EQ(machine_entry.countdown, 0);
        else
            EXPECT_GT(machine_entry.countdown, 0) << "served, and counting down to the next look";
    }
}

// The window check's quick way: one cursor call, counted only when the
// cursor is inside the text window; the full way's answered by the quick way
// as a call alone, through the vector never.
TEST_F(VideoTest, TheQuickWindowCheckCountsOneCallInsideTheWindow)
{
    machine_test_unlogged();
    for (int16_t row : {1, 23, 24, 25}) {
        SCOPED_TRACE(row);
        video_cursor_move(row, 40);
        machine_test_clear_logs();
        int32_t countdown = machine_entry.countdown;
        bool inside = row <= 23;
        EXPECT_EQ(video_cursor_in_window_quick(), inside);
        EXPECT_EQ(countdown - machine_entry.countdown, inside ? 1 : 0);
        EXPECT_EQ(video_cursor_below_window(), !inside);
        EXPECT_TRUE(machine_test_int_log().empty());
    }
}

TEST_F(VideoTest, NonTextModeIsReplacedByMode3)
{
    mem_pokeb(0x40, 0x49, 0x13);  // the BIOS's current video mode
    machine_test_clear_logs();
    video_init();
    EXPECT_EQ(mem_peekb(0x40, 0x49), 3);
    // The mode byte alone could have been poked, so the log must also show the BIOS call that sets
    // mode 3.
    bool set_mode_3 = false;
    for (const InterruptCall& call : machine_test_int_log())
        set_mode_3 = set_mode_3 || (call.vector == 0x10 && call.in.ax == 0x0003);
    EXPECT_TRUE(set_mode_3);
}

TEST_F(VideoTest, TextModeIsKept)
{
    machine_test_clear_logs();
    video_init();
    for (const InterruptCall& call : machine_test_int_log())
        EXPECT_NE(reg_high(call.in.ax), 0x00) << "no mode set";
}

// A key with a character gives that character; one without gives 256 plus its scan code, as 0x44
// gives 256 + 68 = 324.
struct KeyCase {
    uint8_t scan, character;
    uint16_t value;
};

TEST_F(VideoTest, KeysComeBackAsKeyValues)
{
    EXPECT_EQ(kbd_key_ready(), 0);
    const KeyCase cases[] = {{0x44, 0, 324}, {0x1E, 'a', 97},  {0x48, 0, 328}, {0x20, 0, 288},
                             {0, 0, 256},    {0x1C, '\r', 13}, {0x01, 27, 27}};
    for (const KeyCase& c : cases) {
        machine_test_key(c.scan, c.character);
        EXPECT_EQ(kbd_key_ready(), 1);
        EXPECT_EQ(kbd_get_key(), c.value);
    }
    // Reading a key must also remove it, so nothing is left after the loop.
    EXPECT_EQ(kbd_key_ready(), 0);
}

}  // namespace
