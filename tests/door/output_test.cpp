#include "door/output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "door_screen.h"
#include "machine/cpu.h"
#include "machine/cpu/ports.h"
#include "pc/serial.h"

namespace {

using DoorOutputTest = DoorScreenTest;

struct ColourCase {
    uint8_t attribute;
    const char* sequence;
};

TEST(AnsiColorSequence, NamesTheWholeColour)
{
    // Bit 7 is blink, bits 4 to 6 the background, bit 3 bright and bits 0 to 2 the foreground. The
    // PC and ANSI number red and blue the other way round, so colour 1 becomes 34 or 44. 0x9F is
    // blink, background 1, bright and foreground 7: 0;5;1;37;44.
    const ColourCase cases[] = {
        {0x07, "\x1b[0;37;40m"},   {0x0E, "\x1b[0;1;33;40m"}, {0x9F, "\x1b[0;5;1;37;44m"}, {0x0A, "\x1b[0;1;32;40m"},
        {0x0B, "\x1b[0;1;36;40m"}, {0x00, "\x1b[0;30;40m"},   {0x01, "\x1b[0;34;40m"},     {0x12, "\x1b[0;32;44m"},
        {0x23, "\x1b[0;36;42m"},   {0x34, "\x1b[0;31;46m"},   {0x45, "\x1b[0;35;41m"},     {0x56, "\x1b[0;33;45m"},
        {0x67, "\x1b[0;37;43m"},   {0x70, "\x1b[0;30;47m"},   {0xFF, "\x1b[0;5;1;37;47m"}, {0x80, "\x1b[0;5;30;40m"},
    };
    for (const ColourCase& c : cases) {
        // The longest sequence has 14 characters, 15 with its terminator.
        char out[16];
        EXPECT_EQ(ansi_color_sequence(c.attribute, out), out);
        EXPECT_STREQ(out, c.sequence) << "attribute " << int(c.attribute);
    }
}

TEST_F(DoorOutputTest, LineFeedStartsTheNextLineAtColumnOne)
{
    door_puts("A\nB");
    EXPECT_EQ(machine_test_char(1, 1), 'A');
    EXPECT_EQ(machine_test_char(2, 1), 'B');
    EXPECT_EQ(machine_test_cursor_row(), 2);
    EXPECT_EQ(machine_test_cursor_col(), 2);
}

TEST_F(DoorOutputTest, SetColorDrawsInTheNewColourWithAnsi)
{
    door_set_color(14, 1);
    door_putc('x');
    EXPECT_EQ(door_get_fg(), 14);
    EXPECT_EQ(door_get_bg(), 1);
    // Background 1 in the high half and foreground 14 in the low half give 0x1E.
    EXPECT_EQ(machine_test_attr(1, 1), 0x1E);
    EXPECT_EQ(machine_test_cursor_col(), 2);
}

TEST_F(DoorOutputTest, WithoutAnsiColourAndCursorStay)
{
    // Sent while ANSI is still on, so that colour 12 is in force when the later calls are ignored.
    door_set_color(12, 0);
    door_session.ansi_enabled = 0;
    door_set_color(14, 0);
    door_goto(33, 11);
    door_putc('x');
    EXPECT_EQ(door_get_fg(), 12);
    EXPECT_EQ(machine_test_attr(1, 1), 0x0C);
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 2);
}

TEST_F(DoorOutputTest, GotoTakesColumnThenRow)
{
    door_goto(33, 11);
    EXPECT_EQ(machine_test_cursor_row(), 11);
    EXPECT_EQ(machine_test_cursor_col(), 33);
    // Out-of-range values are cut to the window, column 99 to 80 and row 30 to 23, which keeps the
    // cursor off the status lines in rows 24 and 25.
    door_goto(99, 30);
    EXPECT_EQ(machine_test_cursor_row(), 23);
    EXPECT_EQ(machine_test_cursor_col(), 80);
}

TEST_F(DoorOutputTest, ClsClearsTheWindowAndRedrawsTheStatusLine)
{
    for (int16_t ansi : {1, 0}) {
        SCOPED_TRACE(ansi ? "ANSI" : "plain");
        door_session.ansi_enabled = ansi;
        door_set_color(12, 0);
        door_puts("\n\nhello");
        // A different name in each round shows that door_cls redrew the status line and did not
        // just leave the old one standing.
        std::strcpy(door_session.caller_name, ansi ? "First Caller" : "Other Caller");
        door_cls();
        EXPECT_EQ(columns(3, 1, 5), "     ");
        EXPECT_EQ(machine_test_attr(3, 1), 0x07);
        EXPECT_EQ(columns(24, 2, 12), door_session.caller_name);
        EXPECT_EQ(machine_test_cursor_row(), 1);
        EXPECT_EQ(machine_test_cursor_col(), 1);
    }
}

TEST_F(DoorOutputTest, PrintfSendsEveryCharacterOfALongText)
{
    for (size_t length : {size_t(1023), size_t(1500)}) {
        SCOPED_TRACE(length);
        door_cls();
        std::string text(length - 1, 'a');
        text += 'Z';
        EXPECT_EQ(door_printf("%s", text.c_str()), int(length));
        // The text starts at the top left and wraps every 80 columns. 1023 characters end at row
        // 13, column 63, and 1500 at row 19, column 60, so neither length scrolls the window or
        // ends in the last column.
        int last_row = int((length - 1) / 80) + 1;
        int last_col = int((length - 1) % 80) + 1;
        EXPECT_EQ(machine_test_char(last_row, last_col), 'Z');
        EXPECT_EQ(machine_test_char(last_row, last_col - 1), 'a');
        EXPECT_EQ(machine_test_cursor_row(), last_row);
        EXPECT_EQ(machine_test_cursor_col(), last_col + 1);
    }
}

TEST_F(DoorOutputTest, PrintfFormatsAndCounts)
{
    EXPECT_EQ(door_printf("%d-%s", 42, "ok"), 5);
    EXPECT_EQ(columns(1, 1, 5), "42-ok");
}

TEST_F(DoorOutputTest, LocalSessionHasCarrierAndNoLine)
{
    // A local session reports a carrier although it has no line, so a carrier check does not end
    // it.
    EXPECT_EQ(serial_carrier(), 1);
    EXPECT_EQ(serial_rx_ready(), 0);
    EXPECT_EQ(serial_getc(), 0);
}

TEST_F(DoorOutputTest, RemoteSessionWithoutAPortHasNoCarrierAndTouchesNoPort)
{
    door_session.connect_baud = 2400;
    serial_open(door_serial_settings());  // no port: the drop file named none
    // Cleared after the opening, so the log checked below covers just the output and serial calls.
    machine_test_clear_logs();
    door_set_color(10, 0);
    door_puts("A\nB");
    EXPECT_EQ(serial_carrier(), 0);
    EXPECT_EQ(serial_rx_ready(), 0);
    EXPECT_EQ(machine_test_char(2, 1), 'B');
    EXPECT_EQ(machine_test_attr(2, 1), 0x0A);
    EXPECT_TRUE(machine_test_port_log().empty());
}

// The door's output to a caller on a modem, on each adapter: on test mode's
// logged bus, where every cursor call and port access takes the full way,
// and on the unlogged bus, where the interpreter draws a glyph by the video
// layer's quick way and the driver sends by its runs of port accesses. Both
// leave the same screen and cursor and send the caller the same bytes. On
// the unlogged bus no cursor call takes the vector (which would log it) and
// the driver takes its runs of port accesses; with the cursor calls of
// INT 10h taking the full way (logged) and only the runs the quick way, a
// byte's window check is a run of one call and a glyph drawn in place one
// run of its three, none of them logged, where the adapter lets it (a CGA
// waits for the retrace by the full way).
struct DoorAdapter {
    const char* adapter;
    bool glyphs_quick;
};

class DoorOutputWaysTest : public DoorOutputTest, public ::testing::WithParamInterface<DoorAdapter> {
protected:
    static constexpr const char* text = "\x1b[1;33mHello\n\x1b[0;36mcaller\x1b[2;30Hx";
    static constexpr int glyphs = 12;  // the letters, all inside the window before its last column

    struct Output {
        std::vector<uint8_t> screen;
        int row, col;
        std::string received;
        bool operator==(const Output&) const = default;
    };

    static int cursor_calls()
    {
        int calls = 0;
        for (const InterruptCall& call : machine_test_int_log())
            calls += call.vector == 0x10 && (reg_high(call.in.ax) == 0x02 || reg_high(call.in.ax) == 0x03);
        return calls;
    }

    enum Bus { logged, unlogged, cursor_runs_only };

    static Output send(Bus bus)
    {
        start({{"KELV_VIDEO", GetParam().adapter}});
        local_fg = 7;
        local_bg = 0;
        machine_test_modem(1);
        door_session.connect_baud = 38400;
        door_session.com_port = 1;
        serial_open(door_serial_settings());
        if (bus != logged)
            machine_test_unlogged();
        if (bus == cursor_runs_only)
            machine_test_cursor_runs_only();
        machine_test_clear_logs();
        door_puts(text);
        return {std::vector<uint8_t>(video_screen, video_screen + 4000), machine_test_cursor_row(),
                machine_test_cursor_col(), machine_test_modem_received(1)};
    }
};

TEST_P(DoorOutputWaysTest, TheQuickWaysShowAndSendWhatTheFullWayDoes)
{
    Output full = send(logged);
    int calls = cursor_calls();
    EXPECT_GT(calls, 3 * glyphs);
    uint64_t full_accesses = port_bus.full_accesses;

    Output quick = send(unlogged);
    EXPECT_EQ(quick, full);
    EXPECT_EQ(quick.received, "\x1b[1;33mHello\n\r\x1b[0;36mcaller\x1b[2;30Hx");
    EXPECT_EQ(machine_test_char(2, 30), 'x');
    EXPECT_EQ(cursor_calls(), 0);
    EXPECT_LT(port_bus.full_accesses, full_accesses) << "the driver's runs: the carrier's looks";

    Output runs = send(cursor_runs_only);
    EXPECT_EQ(runs, full);
    // Every other byte's window check is a run of one call.
    int window_checks = int(std::string(text).size()) - glyphs;
    EXPECT_EQ(cursor_calls(), calls - window_checks - (GetParam().glyphs_quick ? 3 * glyphs : 0));
    serial_port = SerialPort{};
}

INSTANTIATE_TEST_SUITE_P(Adapters, DoorOutputWaysTest,
                         ::testing::Values(DoorAdapter{"vga", true}, DoorAdapter{"cga", false},
                                           DoorAdapter{"mda", true}),
                         [](const ::testing::TestParamInfo<DoorAdapter>& info) {
                             return std::string(info.param.adapter);
                         });

}  // namespace
