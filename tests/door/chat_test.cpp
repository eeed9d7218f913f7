/*
 * Runs the sysop chat on the test machine: each chat test queues an F10 press with further keys,
 * caller bytes or a carrier drop, then lets door_getc wait so that the chat runs inside that wait.
 * Afterwards the tests check cells, attributes, cursor, shared state such as chat_active, and the
 * bytes the caller received. With ANSI on, the chat splits the window into two halves; with
 * ansi_enabled at 0 it runs as one stream of lines, and two tests call that mode's chat_line_putc
 * directly. The fixtures build on each other, from local console to remote caller to remote line
 * mode, and each SetUp runs its base first because the base resets the session.
 */
#include <gtest/gtest.h>

#include <string>

#include "door/chat.h"
#include "door/input.h"
#include "door/output.h"
#include "pc/serial.h"
#include "door_screen.h"

namespace {

constexpr uint8_t scan_f10 = 0x44;
constexpr uint8_t scan_home = 0x47;
constexpr uint8_t scan_up = 0x48;
constexpr uint8_t double_line = 205;

class ChatTest : public DoorScreenTest {
protected:
    void SetUp() override
    {
        // The base has to run first: its start() calls multitasker_detect, so a kind chosen before
        // it would not last.
        DoorScreenTest::SetUp();
        // Plain DOS gives no time slices back, so a chat that waits on after
        // the script has run out is seen spinning.
        multitasker_kind = multitasker_none;
        // The base leaves this alone, and a test whose script runs out inside the chat ends with
        // it still at 1, which would carry over into the next test.
        chat_active = 0;
    }

    // Puts the key in the script without starting anything. The chat opens once wait_for_key lets
    // door_getc read it, so keys queued after this call are typed into the chat.
    static void press_f10() { machine_test_extended_key(scan_f10); }

    // The door waits for a key; the script then runs out inside the chat
    // unless it ends it.
    static int wait_for_key(uint16_t* key = nullptr)
    {
        // The result tells how the wait ended: -1 when door_getc returned a key,
        // machine_test_keys_exhausted when the script ran out, 0 when the caller's carrier
        // dropped. The key is written in the first case alone, so callers set theirs to 0
        // beforehand.
        return machine_test_run([key] {
            uint16_t k = door_getc();
            if (key)
                *key = k;
        });
    }

    // Rows and columns count from 1, as on the screen; columns() subtracts the 1 for the string
    // index.
    static std::string text_at(int row, int col, size_t count) { return columns(row, col, count); }
    static std::string blanks(size_t count) { return std::string(count, ' '); }

    static void expect_cursor(int row, int col)
    {
        EXPECT_EQ(machine_test_cursor_row(), row);
        EXPECT_EQ(machine_test_cursor_col(), col);
    }
};

TEST_F(ChatTest, SplitScreenShowsTheSeparatorAndStartsTheSysopAtTheTop)
{
    // Leaves text at row 8, columns 20 to 27, so that the blank rows checked below prove the chat
    // cleared the window.
    video_cursor_move(8, 20);
    door_puts("old text");
    press_f10();

    EXPECT_EQ(wait_for_key(), machine_test_keys_exhausted);

    EXPECT_EQ(chat_active, 1);
    // The title takes columns 33 to 45 of the separator: brackets at both ends in the line's own
    // colour, and 11 characters between them in another. Column 34 reads index 0 of the literal
    // and column 44 index 10.
    for (int col = 1; col <= video_columns; ++col) {
        uint8_t expected_char = double_line;
        uint8_t expected_attr = 0x0E;
        if (col == 33 || col == 45) {
            expected_char = col == 33 ? '[' : ']';
        } else if (col > 33 && col < 45) {
            expected_char = uint8_t(" Chat Mode "[col - 34]);
            expected_attr = 0x0A;
        }
        EXPECT_EQ(machine_test_char(11, col), expected_char) << col;
        EXPECT_EQ(machine_test_attr(11, col), expected_attr) << col;
    }
    for (int row = 1; row <= video_window_bottom; ++row) {
        if (row != 11) {
            EXPECT_EQ(machine_test_row_text(row), blanks(80)) << row;
        }
    }
    EXPECT_EQ(text_at(24, 2, 10), "Ann Tester");
    expect_cursor(1, 1);
    // The sysop's colour is already set although nobody has typed yet.
    EXPECT_EQ(local_fg, chat_sysop_fg);
    EXPECT_EQ(local_bg, 0);
}

// One case of sysop typing: the keys sent after F10, and the two top rows and the cursor they must
// leave. The rows are given without trailing blanks, which the test adds.
struct SysopTyping {
    const char* name;
    std::string keys;
    std::string row1, row2;  // from column 1
    int cursor_row, cursor_col;
};

class SysopTypingTest : public ChatTest, public ::testing::WithParamInterface<SysopTyping> { };

TEST_P(SysopTypingTest, LandsInTheSysopsHalf)
{
    const SysopTyping& c = GetParam();
    press_f10();
    machine_test_type(c.keys.c_str());
    EXPECT_EQ(wait_for_key(), machine_test_keys_exhausted);

    // Padding to the full 80 columns makes a leftover character fail too, such as a word that was
    // copied to the next row but not erased here.
    EXPECT_EQ(machine_test_row_text(1), c.row1 + blanks(80 - c.row1.size()));
    EXPECT_EQ(machine_test_row_text(2), c.row2 + blanks(80 - c.row2.size()));
    expect_cursor(c.cursor_row, c.cursor_col);
    // Attributes are compared just under the expected text; the colour of the blank cells after it
    // is left open.
    for (int col = 1; col <= int(c.row1.size()); ++col)
        EXPECT_EQ(machine_test_attr(1, col), 0x0F) << col;
    for (int col = 1; col <= int(c.row2.size()); ++col)
        EXPECT_EQ(machine_test_attr(2, col), 0x0F) << col;
}

// The lengths place the next key at a chosen column: 70 letters, a blank and 8 letters fill
// columns 1 to 79, so one more letter arrives at column 80; 78 letters put it at column 79, and 79
// letters at column 80.
const std::string letters70(70, 'x');
const std::string letters78(78, 'x');
const std::string letters79(79, 'x');

// In the wrap case the x's end at column 70 and "abcdefgh" stands in columns 72 to 79; the "i" at
// column 80 takes the word along, and its 9 letters leave the cursor at row 2, column 10. A word
// with no blank before it stays, and just the new letter goes down. The form feed literal is split
// because "\x0cb" would read the b as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Keys, SysopTypingTest,
    ::testing::Values(SysopTyping{"Text", "Hello", "Hello", "", 1, 6},
                      SysopTyping{"Backspace", "ab\bc", "ac", "", 1, 3},
                      SysopTyping{"BackspaceAtColumnOne", "\b\bx", "x", "", 1, 2},
                      SysopTyping{"Enter", "one\rtwo", "one", "two", 2, 4},
                      SysopTyping{"FormFeedIgnored",
                                  "a\x0c"
                                  "b",
                                  "ab", "", 1, 3},
                      SysopTyping{"WrapMovesThePartialWord", letters70 + " abcdefgh" + "i", letters70, "abcdefghi", 2,
                                  10},
                      SysopTyping{"WrapOfOneLongWord", letters79 + "yz", letters79, "yz", 2, 3},
                      SysopTyping{"BlankAtColumn79IsEnter", letters78 + " z", letters78, "z", 2, 2},
                      SysopTyping{"BlankAtColumn80OpensAnEmptyLine", letters79 + " ", letters79, "", 2, 1}),
    [](const ::testing::TestParamInfo<SysopTyping>& info) { return std::string(info.param.name); });

TEST_F(ChatTest, EnterOnTheSysopsLastRowKeepsItsLastFourLines)
{
    press_f10();
    // Nine Enters bring the cursor to row 10, the last of the sysop's half; the tenth, pressed
    // there, makes the half scroll.
    for (int line = 1; line <= 10; ++line)
        machine_test_type(("line " + std::to_string(line) + "\r").c_str());
    machine_test_type("go");
    EXPECT_EQ(wait_for_key(), machine_test_keys_exhausted);

    for (int row = 1; row <= 4; ++row) {
        std::string line = "line " + std::to_string(row + 6);
        EXPECT_EQ(machine_test_row_text(row), line + blanks(80 - line.size())) << row;
        EXPECT_EQ(machine_test_attr(row, 1), 0x0F) << row;
    }
    EXPECT_EQ(machine_test_row_text(5), "go" + blanks(78));
    for (int row = 6; row <= 10; ++row)
        EXPECT_EQ(machine_test_row_text(row), blanks(80)) << row;
    EXPECT_EQ(text_at(11, 33, 13), "[ Chat Mode ]");
    expect_cursor(5, 3);
}

TEST_F(ChatTest, KeysTheChatPassesOver)
{
    press_f10();
    machine_test_type("a");
    machine_test_extended_key(scan_home);
    machine_test_extended_key(scan_f10);
    machine_test_extended_key(scan_up);
    machine_test_type("b");
    EXPECT_EQ(wait_for_key(), machine_test_keys_exhausted);

    // HOME was the sysop's; F10 did not start a second chat, which would
    // have cleared the half; the cursor key has no character.
    EXPECT_EQ(status_help_shown, 1);
    EXPECT_EQ(text_at(24, 2, 19), "[F6] Take 5 Minutes");
    EXPECT_EQ(machine_test_row_text(1), "ab" + blanks(78));
    EXPECT_EQ(text_at(11, 33, 13), "[ Chat Mode ]");
    expect_cursor(1, 3);
}

TEST_F(ChatTest, EscapeRepaintsTheWindowAndTheWaitGoesOn)
{
    paint_window();
    // A colour unlike the chat's own, so the checks at the end can tell that it was put back.
    door_set_color(11, 1);
    video_cursor_move(10, 33);
    press_f10();
    // The text and Enter disturb cells and cursor, Escape ends the chat, and the "q" is the key
    // that the interrupted door_getc finally returns.
    machine_test_type("hello\r\x1bq");

    uint16_t key = 0;
    EXPECT_EQ(wait_for_key(&key), -1);

    EXPECT_EQ(key, 'q');
    EXPECT_EQ(chat_active, 0);
    for (int row = 1; row <= video_window_bottom; ++row) {
        // The repaint stops after column 78 of the bottom row; the two cells after it are checked
        // to be blank below.
        int last = row == video_window_bottom ? 78 : video_columns;
        for (int col = 1; col <= last; ++col) {
            ASSERT_EQ(machine_test_char(row, col), pattern_char(row, col)) << row << "," << col;
            ASSERT_EQ(machine_test_attr(row, col), pattern_attr(row, col)) << row << "," << col;
        }
    }
    EXPECT_EQ(text_at(23, 79, 2), blanks(2));
    EXPECT_EQ(text_at(24, 2, 10), "Ann Tester");
    expect_cursor(10, 33);
    EXPECT_EQ(local_fg, 11);
    EXPECT_EQ(local_bg, 1);
}

class LineModeChatTest : public ChatTest {
protected:
    void SetUp() override
    {
        // The flag is cleared after the base SetUp, which assigns a whole new door_session and
        // would undo it.
        ChatTest::SetUp();
        door_session.ansi_enabled = 0;
    }
};

TEST_F(LineModeChatTest, RunsInOneTextWithTheSysopsKeys)
{
    // From row 3 the notice lands on row 4 and the typing on row 5. The text after Enter is
    // expected on row 7, and the cursor key at the end adds nothing.
    video_cursor_move(3, 1);
    press_f10();
    machine_test_type("hi\rab\bc");
    machine_test_extended_key(scan_up);
    EXPECT_EQ(wait_for_key(), machine_test_keys_exhausted);

    EXPECT_EQ(text_at(4, 1, 27), "Chat mode entered..........");
    EXPECT_EQ(text_at(5, 1, 3), "hi ");
    EXPECT_EQ(text_at(7, 1, 3), "ac ");
    expect_cursor(7, 3);
    EXPECT_EQ(chat_active, 1);
}

TEST_F(LineModeChatTest, EscapeRepaintsTheTextUpToTheOldCursor)
{
    paint_window();
    video_cursor_move(10, 33);
    press_f10();
    machine_test_type("hello\x1bq");
    int64_t before = machine_test_now_ms();

    uint16_t key = 0;
    EXPECT_EQ(wait_for_key(&key), -1);

    EXPECT_EQ(key, 'q');
    EXPECT_EQ(chat_active, 0);
    // Leaving line mode takes at least a second of the machine's virtual time.
    EXPECT_GE(machine_test_now_ms() - before, 1000);
    for (int row = 1; row <= video_window_bottom; ++row)
        for (int col = 1; col <= video_columns; ++col) {
            // Line mode brings back the text before the old cursor and nothing from it onwards:
            // rows 1 to 9 and columns 1 to 32 of row 10. Characters alone are compared, not
            // colours.
            bool before_cursor = row < 10 || (row == 10 && col < 33);
            uint8_t expected = before_cursor ? pattern_char(row, col) : uint8_t(' ');
            ASSERT_EQ(machine_test_char(row, col), expected) << row << "," << col;
        }
    expect_cursor(10, 33);
}

struct LineWrap {
    const char* name;
    std::string line;  // columns 1-79 of the row, the cursor at column 80
    std::string row1, row2;
    int cursor_row, cursor_col;
};

class LineWrapTest : public LineModeChatTest, public ::testing::WithParamInterface<LineWrap> { };

TEST_P(LineWrapTest, MovesTheLastWordAtColumn80)
{
    const LineWrap& c = GetParam();
    video_cursor_move(5, 1);
    door_puts(c.line.c_str());
    // The wrap depends on the cursor standing at column 80, so a case whose line has another
    // length stops here instead of checking the wrong thing.
    ASSERT_EQ(video_cursor_col(), 80);

    chat_line_putc('!');

    EXPECT_EQ(machine_test_row_text(5), c.row1 + blanks(80 - c.row1.size()));
    EXPECT_EQ(machine_test_row_text(6), c.row2 + blanks(80 - c.row2.size()));
    expect_cursor(c.cursor_row, c.cursor_col);
}

// In the first case the 8 letters from column 72 go down with the "!", leaving the cursor at
// column 10. With no blank in the line, or one in column 1 alone, no word moves: the "!" fills
// column 80 and the cursor goes to the start of row 6. The split screen differs, as it sends the
// new letter down.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineWrapTest,
    ::testing::Values(LineWrap{"LastWordMoves", letters70 + " abcdefgh", letters70, "abcdefgh!", 6, 10},
                      LineWrap{"NoBlank", letters79, letters79 + "!", "", 6, 1},
                      LineWrap{"OnlyColumn1Blank", " " + letters78, " " + letters78 + "!", "", 6, 1}),
    [](const ::testing::TestParamInfo<LineWrap>& info) { return std::string(info.param.name); });

TEST_F(LineModeChatTest, WithTheCursorElsewhereTheCharacterIsJustShown)
{
    video_cursor_move(5, 79);
    chat_line_putc('!');
    EXPECT_EQ(machine_test_char(5, 79), '!');
    expect_cursor(5, 80);
}

// The caller's side: a modem on COM1 at 38400 bits per second.
class RemoteChatTest : public ChatTest {
protected:
    // The port record outlives the machine's reset: each test opens its
    // own port and leaves none open for the tests that follow.
    void SetUp() override
    {
        ChatTest::SetUp();
        serial_port = SerialPort{};
        machine_test_modem(1);
        // The port and speed are filled in before door_serial_settings() is called, since it takes
        // no arguments and works from the session.
        door_session.com_port = 1;
        door_session.connect_baud = 38400;
        serial_open(door_serial_settings());
        serial_set_port(38400, 8, 0, 1);
    }

    void TearDown() override { serial_port = SerialPort{}; }

    static void caller_types(const std::string& bytes) { machine_test_modem_send(1, bytes); }
    static std::string caller_received() { return machine_test_modem_received(1); }
    // The chat watches the carrier while it waits: the caller hangs up once
    // the keys are in, which ends the session.
    static void caller_hangs_up_later() { machine_test_modem_carrier_at(1, machine_test_now_ms() + 5000, false); }
};

TEST_F(RemoteChatTest, TheCallerWritesInTheLowerHalfAndEscIsText)
{
    press_f10();
    machine_test_type("top");
    // The same Escape that ends the chat from the sysop's keyboard is shown as a character when it
    // comes over the line.
    caller_types("hi\x1b!");
    caller_hangs_up_later();
    // Status 0 is the dropped carrier ending the session, so the chat never closes itself and
    // chat_active stays 1.
    EXPECT_EQ(wait_for_key(), 0);

    EXPECT_EQ(chat_active, 1);
    EXPECT_EQ(machine_test_row_text(1), "top" + blanks(77));
    EXPECT_EQ(machine_test_row_text(12), "hi\x1b!" + blanks(76));
    for (int col = 1; col <= 4; ++col)
        EXPECT_EQ(machine_test_attr(12, col), 0x0B) << col;
    expect_cursor(12, 5);
    std::string received = caller_received();
    EXPECT_NE(received.find(std::string(1, '\f')), std::string::npos);
    // When the writer changes, the caller is sent that writer's colour and cursor position once,
    // and the text then follows unbroken.
    EXPECT_NE(received.find("\x1b[0;1;37;40m\x1b[1;1Htop"), std::string::npos);
    EXPECT_NE(received.find("\x1b[0;1;36;40m\x1b[12;1Hhi\x1b!"), std::string::npos);
}

TEST_F(RemoteChatTest, EnterOnTheCallersLastRowKeepsItsLastFourLines)
{
    press_f10();
    machine_test_type("sysop");
    std::string lines;
    for (int line = 1; line <= 10; ++line)
        lines += "caller " + std::to_string(line) + "\r";
    caller_types(lines + "go");
    caller_hangs_up_later();
    EXPECT_EQ(wait_for_key(), 0);

    EXPECT_EQ(machine_test_row_text(1), "sysop" + blanks(75));
    for (int row = 12; row <= 15; ++row) {
        std::string line = "caller " + std::to_string(row - 5);
        EXPECT_EQ(machine_test_row_text(row), line + blanks(80 - line.size())) << row;
        EXPECT_EQ(machine_test_attr(row, 1), 0x0B) << row;
    }
    EXPECT_EQ(machine_test_row_text(16), "go" + blanks(78));
    for (int row = 17; row <= 21; ++row)
        EXPECT_EQ(machine_test_row_text(row), blanks(80)) << row;
    EXPECT_EQ(text_at(11, 33, 13), "[ Chat Mode ]");
    expect_cursor(16, 3);
}

TEST_F(RemoteChatTest, AfterASysopKeyTheNextKeyIsTheSysops)
{
    press_f10();
    // HOME comes from the sysop's keyboard, and the chat still counts the next character as the
    // sysop's even though it arrives over the line. The "y" therefore lands in the top half in the
    // sysop's colour.
    machine_test_extended_key(scan_home);
    caller_types("y");
    caller_hangs_up_later();
    EXPECT_EQ(wait_for_key(), 0);

    EXPECT_EQ(status_help_shown, 1);
    EXPECT_EQ(machine_test_char(1, 1), 'y');
    EXPECT_EQ(machine_test_attr(1, 1), 0x0F);
    EXPECT_EQ(machine_test_row_text(12), blanks(80));
}

TEST_F(RemoteChatTest, EscapeRepaintsTheCallersScreen)
{
    paint_window();
    door_set_color(11, 1);
    video_cursor_move(10, 33);
    press_f10();
    machine_test_type("hello\x1bq");
    uint16_t key = 0;
    EXPECT_EQ(wait_for_key(&key), -1);
    EXPECT_EQ(key, 'q');

    std::string received = caller_received();
    // The search runs from the end, because the repaint starts at the last clear in everything the
    // caller was sent.
    size_t repaint = received.rfind("\x1b[2J");
    ASSERT_NE(repaint, std::string::npos);
    // The longest colour sequence, with blink and bold, has 14 characters and the closing null, so
    // 16 bytes hold it.
    char sequence[16];
    // The repaint opens with the clear, then the colour and character of the top left cell:
    // attribute 0x1E gives "\x1b[0;1;33;44m", followed by an "I".
    std::string expected_first = std::string("\x1b[2J") + ansi_color_sequence(pattern_attr(1, 1), sequence);
    expected_first += char(pattern_char(1, 1));
    EXPECT_EQ(received.substr(repaint, expected_first.size()), expected_first);
    // After the last painted cell, row 23 column 78, come the colour from before the chat (11 on
    // 1), a blank with a step back, and the old cursor position.
    EXPECT_TRUE(received.ends_with(std::string(1, char(pattern_char(23, 78))) + "\x1b[0;1;36;44m \b\x1b[10;33H"));
    expect_cursor(10, 33);
}

// The caller hangs up while the chat waits for a key and nobody types: the
// session ends as a carrier loss ends it, status 0, soon after the drop, in
// either kind of chat.
class ChatCarrierLossTest : public RemoteChatTest, public ::testing::WithParamInterface<bool> { };

TEST_P(ChatCarrierLossTest, EndsTheSessionSoonAfterTheDrop)
{
    door_session.ansi_enabled = GetParam();
    press_f10();
    machine_test_type("are you there?");
    int64_t drop_at = machine_test_now_ms() + 30000;
    machine_test_modem_carrier_at(1, drop_at, false);
    // A byte from the line well after the drop ends a chat that missed it,
    // at its next key.
    machine_test_modem_send_at(1, drop_at + 10000, "x");

    EXPECT_EQ(wait_for_key(), 0);

    EXPECT_GE(machine_test_now_ms(), drop_at);
    // The limit of one second shows that the chat noticed the drop by itself; one that waited for
    // the byte from the line would end 10 seconds after it.
    EXPECT_LT(machine_test_now_ms(), drop_at + 1000);
    EXPECT_EQ(chat_active, 1) << "the chat did not end on its own";
    EXPECT_NE(caller_received().find("are you there?"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Chats, ChatCarrierLossTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "SplitScreen" : "LineMode");
});

class RemoteLineModeChatTest : public RemoteChatTest {
protected:
    void SetUp() override
    {
        RemoteChatTest::SetUp();
        door_session.ansi_enabled = 0;
    }
};

TEST_F(RemoteLineModeChatTest, TheCallersWordMovesToTheNextLineAtColumn80)
{
    video_cursor_move(3, 1);
    press_f10();
    // The chat's text starts on row 5, and the "i" arrives at column 80, which sends the
    // unfinished word to row 6.
    caller_types(letters70 + " abcdefgh" + "i");
    caller_hangs_up_later();
    EXPECT_EQ(wait_for_key(), 0);

    EXPECT_EQ(machine_test_row_text(5), letters70 + blanks(10));
    EXPECT_EQ(machine_test_row_text(6), "abcdefghi" + blanks(71));
    std::string erase;
    // One backspace, blank, backspace for each of the 8 letters already on the caller's screen,
    // which has to be corrected through the line because no cursor positioning is used.
    for (int i = 0; i < 8; ++i)
        erase += "\b \b";
    EXPECT_TRUE(caller_received().ends_with(letters70 + " abcdefgh" + erase + " \n\rabcdefghi"));
}

TEST_F(RemoteLineModeChatTest, EscapeRepaintsTheCallersTextUpToTheOldCursor)
{
    video_cursor_move(1, 1);
    door_puts("Phone: 555-");
    press_f10();
    machine_test_type("\x1bq");
    uint16_t key = 0;
    EXPECT_EQ(wait_for_key(&key), -1);
    EXPECT_EQ(key, 'q');

    // The form feed clears the caller's screen and the 11 characters bring the cursor to column
    // 12. Each blank and backspace after them moves one column on and back, so it ends there.
    EXPECT_TRUE(caller_received().ends_with("\n\rChat mode ended..........\n\r\fPhone: 555- \b \b"));
    expect_cursor(1, 12);
}

}  // namespace
