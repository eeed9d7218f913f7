/*
 * Calls INT 10h as a DOS program would and checks the emulated video BIOS through the registers it
 * returns, screen memory, the BIOS data area at segment 0x40 and the cells and cursor that the
 * test interface reports. Tests start from a machine reset, with KELV_VIDEO choosing the adapter
 * where it matters. Registers count rows and columns from 0, the test interface from 1, so
 * expected values often differ by one. The cursor calls get extra tests because they can be
 * answered in several ways that must agree and must use up the same number of entry points. The
 * last tests read and write the video ports directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "machine/cpu.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/machine/interrupt_call.h"

namespace {

struct AdapterCase {
    // Serves both as the KELV_VIDEO value and as the suffix of the generated test name, so it has
    // to be made of characters that gtest accepts there.
    const char* name;
    uint8_t mode;
    uint16_t segment;
    uint16_t equipment_video;  // bits 4-5
    bool answers_ega_query;
    bool has_cga_registers;
};

const AdapterCase adapters[] = {
    {"vga", 3, 0xB800, 0x20, true, true},
    {"cga", 3, 0xB800, 0x20, false, true},
    {"mda", 7, 0xB000, 0x30, false, false},
};

class AdapterTest : public testing::TestWithParam<AdapterCase> {
protected:
    void SetUp() override { machine_test_reset({{"KELV_VIDEO", GetParam().name}}); }
};

TEST_P(AdapterTest, StartsInItsTextModeOnItsSegment)
{
    const AdapterCase& adapter = GetParam();
    // BX starts as all ones, so the page number 0 expected in BH can only come from the call.
    CpuRegs regs = interrupt_call(0x10, {.ax = 0x0F00, .bx = 0xFFFF});
    EXPECT_EQ(reg_low(regs.ax), adapter.mode);
    EXPECT_EQ(reg_high(regs.ax), 80);
    EXPECT_EQ(reg_high(regs.bx), 0);
    EXPECT_EQ(mem_peekw(0x40, 0x10) & 0x30, adapter.equipment_video);

    // Row 2, column 3 lies one row of 160 bytes plus two cells of 2 bytes in: 160 + 4 = 164. The
    // low byte 0x41 is the character and the high byte 0x1E the attribute.
    mem_pokew(adapter.segment, 2 * 80 + 4, 0x1E41);
    EXPECT_EQ(machine_test_char(2, 3), 'A');
    EXPECT_EQ(machine_test_attr(2, 3), 0x1E);
}

TEST_P(AdapterTest, AnswersTheEgaQueryOnlyOnVga)
{
    // BL = 0x10 selects the query, while 0xFF in BH and 0x1234 in CX are markers: an adapter that
    // does not know the call leaves CX and BL as they were.
    CpuRegs regs = interrupt_call(0x10, {.ax = 0x1200, .bx = 0xFF10, .cx = 0x1234});
    if (GetParam().answers_ega_query) {
        EXPECT_EQ(regs.bx, 0x0003);  // colour, 256K
        EXPECT_EQ(regs.cx, 0);
    } else {
        EXPECT_EQ(reg_low(regs.bx), 0x10);
        EXPECT_EQ(regs.cx, 0x1234);
    }
}

TEST_P(AdapterTest, HasTheCgaRegistersOnlyOnColourAdapters)
{
    if (!GetParam().has_cga_registers) {
        EXPECT_EQ(port_in(0x3DA), 0xFF);
        return;
    }
    uint8_t first = port_in(0x3DA);
    uint8_t second = port_in(0x3DA);
    // The exclusive or keeps the bits that changed between the two reads, so both bit 0 and bit 3
    // must have flipped. Loops that wait for retrace depend on seeing such changes.
    EXPECT_EQ((first ^ second) & 0x09, 0x09);
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterTest, testing::ValuesIn(adapters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VideoModes, AnAdapterKeepsItsModeWhenAskedForOneItLacks)
{
    struct Lack {
        const char* adapter;
        uint8_t mode, lacked;
    };
    // The reset inside the loop gives each request an adapter in its starting mode, so a mode set
    // accepted by mistake cannot carry over into the next case.
    for (Lack lack : {Lack{"cga", 3, 7}, Lack{"mda", 7, 3}, Lack{"mda", 7, 2}}) {
        machine_test_reset({{"KELV_VIDEO", lack.adapter}});
        interrupt_call(0x10, {.ax = lack.lacked});
        EXPECT_EQ(reg_low(interrupt_call(0x10, {.ax = 0x0F00}).ax), lack.mode) << lack.adapter;
    }
}

TEST(VideoModes, VgaShowsTheMonochromeModeOnItsSegment)
{
    machine_test_reset();
    // Mode 7 moves the text from segment 0xB800 to 0xB000, so the byte written there next has to
    // show at the top left.
    interrupt_call(0x10, {.ax = 0x0007});
    mem_pokeb(0xB000, 0, 'M');
    EXPECT_EQ(machine_test_char(1, 1), 'M');
    EXPECT_EQ(reg_high(interrupt_call(0x10, {.ax = 0x1200, .bx = 0x0010}).bx), 1);  // mono
}

class VideoBiosTest : public testing::Test {
protected:
    void SetUp() override { machine_test_reset(); }

    void teletype(const std::string& bytes)
    {
        // The cast to uint8_t matters where char is signed: a byte such as 0x80 would widen to
        // 0xFF80 and spoil the function number in AH.
        for (char c : bytes)
            interrupt_call(0x10, {.ax = uint16_t(0x0E00 | uint8_t(c))});
    }
    // Takes positions from 1, as the test interface reports them, and sends them from 0 with the
    // row in DH: row 5, column 6 becomes DX = 0x0405.
    void move_cursor(int row, int col)
    {
        interrupt_call(0x10, {.ax = 0x0200, .bx = 0, .dx = reg_pair(uint8_t(row - 1), uint8_t(col - 1))});
    }
};

TEST_F(VideoBiosTest, CursorPositionAndShapeReadBack)
{
    interrupt_call(0x10, {.ax = 0x0200, .bx = 0, .dx = 0x0510});
    // Bit 5 of CH hides the cursor; the shape must still read back exactly as it was set, and
    // leave the position alone.
    interrupt_call(0x10, {.ax = 0x0100, .cx = 0x2000});
    CpuRegs regs = interrupt_call(0x10, {.ax = 0x0300, .bx = 0});
    EXPECT_EQ(regs.dx, 0x0510);
    EXPECT_EQ(regs.cx, 0x2000);
    EXPECT_EQ(machine_test_cursor_row(), 6);
    EXPECT_EQ(machine_test_cursor_col(), 17);
}

TEST_F(VideoBiosTest, ModeSetClearsTheScreenAndHomesTheCursor)
{
    // The cell, cursor, shape and data area byte are all set to something else first, so the
    // checks below cannot pass on values left from the reset.
    mem_pokew(0xB800, 0, 0x4F58);
    move_cursor(10, 10);
    interrupt_call(0x10, {.ax = 0x0100, .cx = 0x2000});
    mem_pokeb(0x40, 0x65, 0x25);

    interrupt_call(0x10, {.ax = 0x0003});

    EXPECT_EQ(machine_test_char(1, 1), ' ');
    EXPECT_EQ(machine_test_attr(1, 1), 0x07);
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 1);
    EXPECT_EQ(interrupt_call(0x10, {.ax = 0x0300}).cx, 0x0607);
    EXPECT_EQ(mem_peekb(0x40, 0x65), 0x29);
    EXPECT_EQ(mem_peekb(0x40, 0x49), 3);
}

TEST_F(VideoBiosTest, ModeSetWithBit7KeepsScreenMemory)
{
    mem_pokew(0xB800, 0, 0x4F58);
    // 0x83 is mode 3 with bit 7 set. The 'X' (0x58) written before must survive, where a plain
    // mode set would leave a blank.
    interrupt_call(0x10, {.ax = 0x0083});
    EXPECT_EQ(machine_test_char(1, 1), 'X');
}

TEST_F(VideoBiosTest, PagesHaveTheirOwnMemoryAndCursor)
{
    interrupt_call(0x10, {.ax = 0x0501});
    EXPECT_EQ(reg_high(interrupt_call(0x10, {.ax = 0x0F00}).bx), 1);
    // A page takes 80 * 25 * 2 = 4000 bytes, but pages start 0x1000 = 4096 bytes apart, so this is
    // the first cell of page 1.
    mem_pokeb(0xB800, 0x1000, 'P');
    EXPECT_EQ(machine_test_char(1, 1), 'P');

    interrupt_call(0x10, {.ax = 0x0200, .bx = 0x0100, .dx = 0x0203});
    EXPECT_EQ(interrupt_call(0x10, {.ax = 0x0300, .bx = 0x0100}).dx, 0x0203);
    // Page 0 must still be at the origin: BH chooses whose cursor is set or read, whichever page
    // is displayed.
    EXPECT_EQ(interrupt_call(0x10, {.ax = 0x0300, .bx = 0x0000}).dx, 0x0000);
}

int hooked_calls = 0;
// Only counts and does not pass the call on, so a cursor that stays put proves that the BIOS did
// not answer behind the hook's back. The counter is global because the handler takes no arguments.
void video_hook()
{
    ++hooked_calls;
}

// The cursor calls are answered inline while INT 10h is the model's own: a
// program that hooked it is called for them as for any other, and every call
// is logged and takes its bus cycle either way.
TEST_F(VideoBiosTest, AProgramThatHookedTheVectorGetsTheCursorCalls)
{
    hooked_calls = 0;
    FarPtr own = dos_getvect(0x10);
    dos_setvect(0x10, cpu_handler_address(video_hook));
    machine_test_clear_logs();
    int64_t before = machine_test_now_ms();
    move_cursor(5, 5);
    interrupt_call(0x10, {.ax = 0x0300});
    EXPECT_EQ(hooked_calls, 2);
    EXPECT_EQ(machine_test_cursor_row(), 1) << "the hook does not chain";

    // With the model's own handler back in the vector, the calls move the cursor again and the
    // hook's count must stay at 2.
    dos_setvect(0x10, own);
    machine_test_clear_logs();
    for (int i = 0; i < 1000; ++i)
        move_cursor(5, 6);
    EXPECT_EQ(hooked_calls, 2);
    EXPECT_EQ(machine_test_cursor_row(), 5);
    EXPECT_EQ(machine_test_cursor_col(), 6);
    EXPECT_EQ(machine_test_int_log().size(), 1000u);
    EXPECT_EQ(machine_test_int_log().back().in.dx, 0x0405);
    // The thousand calls in the loop make up the millisecond; a call that took no virtual time
    // would leave the clock where it was.
    EXPECT_GE(machine_test_now_ms() - before, 1) << "a microsecond each";
}

// A cursor call is answered alike by each way: by the model behind the
// vector (before the video BIOS took the terminal over), by the full way
// (test mode's logged bus, the call logged) and by the quick way (the
// unlogged bus, as on the real machine, the call not logged), pages the
// adapter lacks ignored as the model ignores them.
struct CursorCallCase {
    const char* what;
    const char* adapter;
    NamedRegs in;
    uint16_t dx, cx;  // what AH=03h on page 2 then reads
};

// The MDA case expects page 2 to read as 0 with that adapter's own cursor shape, and the page 0
// case that page 2 is untouched. The read case starts with CX and DX as all ones, so both must be
// overwritten by the answer.
const CursorCallCase cursor_call_cases[] = {
    {"set page 2", "vga", {.ax = 0x0200, .bx = 0x0200, .dx = 0x0A14}, 0x0A14, 0x0607},
    {"set page 2 that an MDA lacks", "mda", {.ax = 0x0200, .bx = 0x0200, .dx = 0x0A14}, 0x0000, 0x0B0C},
    {"set page 0", "cga", {.ax = 0x0200, .bx = 0x0000, .dx = 0x0A14}, 0x0000, 0x0607},
    {"read page 2", "vga", {.ax = 0x0300, .bx = 0x0200, .cx = 0xFFFF, .dx = 0xFFFF}, 0x0000, 0x0607},
};

// After a reset the first entry point serves; the next ones count down.
void reset_and_serve(std::initializer_list<MachineSetting> settings = {})
{
    machine_test_reset(settings);
    machine_entry_point();
}

TEST(CursorCalls, EveryWayAnswersAlike)
{
    // The enumerators index answers, so their values have to stay 0 to 2. No setting is made for
    // the full way, since it is what a reset followed by an entry point leaves in place.
    enum Way { by_model, full, quick };
    for (const CursorCallCase& c : cursor_call_cases) {
        CpuRegs answers[3];
        for (Way way : {by_model, full, quick}) {
            SCOPED_TRACE(std::string(c.what) + ", way " + std::to_string(way));
            reset_and_serve({{"KELV_VIDEO", c.adapter}});
            if (way == quick)
                machine_test_unlogged();
            if (way == by_model)
                bios_video.cursor_way = video_cursor_by_model;
            machine_test_clear_logs();
            int32_t countdown = machine_entry.countdown;
            // Enough entry points must be left for the calls below; otherwise the countdown could
            // start afresh in between and the difference would mean nothing.
            ASSERT_GT(countdown, 10);
            answers[way] = interrupt_call(0x10, c.in);
            EXPECT_EQ(countdown - machine_entry.countdown, 1) << "an entry point";
            EXPECT_EQ(machine_test_int_log().size(), way == quick ? 0u : 1u);
            CpuRegs page_2 = interrupt_call(0x10, {.ax = 0x0300, .bx = 0x0200});
            EXPECT_EQ(page_2.dx, c.dx);
            EXPECT_EQ(page_2.cx, c.cx);
        }
        // Compares the whole register set, so a way that changes a register the model leaves alone
        // fails even if the cursor is right.
        EXPECT_EQ(std::memcmp(&answers[full], &answers[by_model], sizeof(CpuRegs)), 0) << c.what;
        EXPECT_EQ(std::memcmp(&answers[quick], &answers[by_model], sizeof(CpuRegs)), 0) << c.what;
    }
}

// A run of cursor calls takes as many entry points as the calls it made and
// refuses a call past its limit, which leaves the cursor as it was.
TEST(VideoCursorRun, RefusesACallPastItsLimit)
{
    reset_and_serve();
    machine_test_unlogged();
    VideoCursorRun run;
    // The limit of 2 covers reads and sets together: the first read and the first set use it up,
    // and the next call of either kind is refused.
    ASSERT_TRUE(video_cursor_run_begin(run, 2));
    uint16_t cursor = 0xFFFF;
    EXPECT_TRUE(video_cursor_run_read(run, 0, cursor));
    EXPECT_EQ(cursor, 0x0000);
    EXPECT_TRUE(video_cursor_run_set(run, 0, 0x0102));
    EXPECT_FALSE(video_cursor_run_set(run, 0, 0x0304));
    EXPECT_FALSE(video_cursor_run_read(run, 0, cursor));
    EXPECT_EQ(bios_video_cursor_of(0), 0x0102);
    // Taken only after the calls, so the difference of 2 shows that the run pays for its entry
    // points in video_cursor_run_done, and that refused calls are not charged.
    int32_t countdown = machine_entry.countdown;
    video_cursor_run_done(run);
    EXPECT_EQ(countdown - machine_entry.countdown, 2);
}

// A run is not made where one of its calls would not be answered from the
// data area.
TEST(VideoCursorRun, IsNotMadeWhereACallWouldTakeTheVector)
{
    struct Case {
        const char* what;
        void (*set_up)();
        bool made;
    };
    // The run asks for 3 calls, so a countdown of 2 falls short while 3 is just enough.
    const Case cases[] = {
        {"the unlogged bus, its entry points left", [] {}, true},
        {"the logged bus", [] { bios_video.cursor_way = video_cursor_full; }, false},
        {"the model not done with the terminal", [] { bios_video.cursor_way = video_cursor_by_model; }, false},
        {"a program hooked the vector", [] { dos_setvect(0x10, cpu_handler_address(video_hook)); }, false},
        {"its last entry point due", [] { machine_entry.countdown = 2; }, false},
        {"exactly its entry points left", [] { machine_entry.countdown = 3; }, true},
    };
    for (const Case& c : cases) {
        reset_and_serve();
        machine_test_unlogged();
        // Has to come after the switch to the unlogged bus, so that the one condition it changes
        // is what the run finds. The reset at the top of the loop undoes the previous case.
        c.set_up();
        VideoCursorRun run;
        EXPECT_EQ(video_cursor_run_begin(run, 3), c.made) << c.what;
    }
}

struct TeletypeCase {
    const char* name;
    int row, col;  // cursor before
    std::string bytes;
    int end_row, end_col;
    std::string row_text;  // start of the row it began on
};

// Takes move_cursor and teletype from the fixture and only adds the parameter, which is why
// WithParamInterface is used instead of TestWithParam.
class TeletypeTest : public VideoBiosTest, public testing::WithParamInterface<TeletypeCase> { };

TEST_P(TeletypeTest, MovesTheCursorAsABios)
{
    const TeletypeCase& c = GetParam();
    move_cursor(c.row, c.col);
    teletype(c.bytes);
    EXPECT_EQ(machine_test_cursor_row(), c.end_row);
    EXPECT_EQ(machine_test_cursor_col(), c.end_col);
    EXPECT_EQ(machine_test_row_text(c.row).substr(0, c.row_text.size()), c.row_text);
}

// In the second case x is drawn at column 11 behind ten blanks, the carriage return goes to column
// 1 and the line feed to row 5. After "ab\b" the cursor is back on column 2 with the b still
// there.
const TeletypeCase teletype_cases[] = {
    {"text", 1, 1, "AB", 1, 3, "AB "},
    {"carriage_return_line_feed", 4, 11, "x\r\n", 5, 1, "          x"},
    {"backspace_does_not_erase", 1, 1, "ab\b", 1, 2, "ab"},
    {"backspace_stops_at_column_1", 3, 1, "\b", 3, 1, " "},
    {"wraps_at_column_80", 2, 80, "Z", 3, 1, ""},
    {"bell_draws_nothing", 1, 1, "\a", 1, 1, " "},
};

INSTANTIATE_TEST_SUITE_P(Bytes, TeletypeTest, testing::ValuesIn(teletype_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoBiosTest, TeletypeKeepsTheCellsAttribute)
{
    // A blank with attribute 0x1E is placed first; teletype output must replace only the character
    // byte of the cell.
    mem_pokew(0xB800, 0, 0x1E20);
    teletype("Q");
    EXPECT_EQ(machine_test_char(1, 1), 'Q');
    EXPECT_EQ(machine_test_attr(1, 1), 0x1E);
}

TEST_F(VideoBiosTest, LineFeedOnTheLastRowScrollsTheWholeScreen)
{
    for (int row = 1; row <= 25; ++row) {
        move_cursor(row, 1);
        teletype(std::string(1, char('A' + row - 1)));
    }
    // The odd offset is the attribute byte of row 25, column 1. After the scroll it must turn up
    // on row 24, which shows that attributes move along with the characters.
    mem_pokeb(0xB800, 24 * 160 + 1, 0x4F);
    // Column 5 is chosen to show that a line feed keeps the column, even when it scrolls.
    move_cursor(25, 5);
    teletype("\n");

    EXPECT_EQ(machine_test_char(1, 1), 'B');
    EXPECT_EQ(machine_test_char(24, 1), 'Y');
    EXPECT_EQ(machine_test_attr(24, 1), 0x4F);
    EXPECT_EQ(machine_test_row_text(25), std::string(80, ' '));
    EXPECT_EQ(machine_test_attr(25, 1), 0x07);
    EXPECT_EQ(machine_test_cursor_row(), 25);
    EXPECT_EQ(machine_test_cursor_col(), 5);
}

TEST_F(VideoBiosTest, WrapOnTheLastCellScrolls)
{
    move_cursor(1, 1);
    teletype("top");
    move_cursor(25, 80);
    teletype("!");
    // The scroll comes at once when the last cell is filled, not with the next character, so the
    // '!' is already on row 24.
    EXPECT_EQ(machine_test_char(24, 80), '!');
    EXPECT_EQ(machine_test_row_text(1).substr(0, 3), "   ");
    EXPECT_EQ(machine_test_cursor_row(), 25);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST(CgaRegisters, RetraceWaitsEnd)
{
    machine_test_reset({{"KELV_VIDEO", "cga"}});
    // The count runs on through all three loops, so the limits 4, 8 and 12 are totals. They turn a
    // status bit that never changes into a failure instead of an endless loop.
    int reads = 0;
    while (!(port_in(0x3DA) & 0x08))
        ASSERT_LT(++reads, 4);
    while (port_in(0x3DA) & 0x01)
        ASSERT_LT(++reads, 8);
    while (!(port_in(0x3DA) & 0x01))
        ASSERT_LT(++reads, 12);
}

TEST(Ports, UnattachedPortsReadAllOnes)
{
    machine_test_reset();
    EXPECT_EQ(port_in(0x300), 0xFF);
    EXPECT_EQ(port_in(0x3D8), 0xFF);  // mode control is write-only
}

TEST(Ports, WritesAreLogged)
{
    machine_test_reset({{"KELV_VIDEO", "cga"}});
    port_out(0x3D8, 0x25);
    // Nothing answers at this port, but the write must be logged all the same, and in order after
    // the first.
    port_out(0x300, 0x01);
    const std::vector<PortAccess>& log = machine_test_port_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].port, 0x3D8);
    EXPECT_EQ(log[0].value, 0x25);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[1].port, 0x300);
}

}  // namespace
