#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/console_viewer.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int caller_rows = 23;  // what the door draws on the caller's screen
constexpr int slice_ms = 10;
constexpr uint8_t scan_f10 = 0x44;

struct CallerPicture {
    std::vector<std::string> rows;
    std::vector<std::vector<int>> attributes;
    PtyCursor cursor;
};

CallerPicture picture_of(const CallerTerminal& caller)
{
    CallerPicture picture;
    for (int row = 1; row <= caller_rows; ++row) {
        picture.rows.push_back(caller_row_text(caller, row));
        std::vector<int> attributes;
        for (int col = 1; col <= 80; ++col)
            attributes.push_back(caller_attribute(caller, row, col));
        picture.attributes.push_back(attributes);
    }
    picture.cursor = caller_cursor(caller);
    return picture;
}

bool same_text_and_cursor(const CallerPicture& a, const CallerPicture& b)
{
    return a.rows == b.rows && a.cursor.row == b.cursor.row && a.cursor.col == b.cursor.col;
}

// A remote ANSI caller on COM1 at 38400 bits per second, on a loopback
// telnet connection; the sysop at the door's pty.
class ChatProcessTest : public ::testing::Test {
protected:
    ScratchDir dir;
    CallerHandle caller;
    PtyHandle sysop;

    void SetUp() override { start(",telnet"); }

    void start(const std::string& line_options)
    {
        std::filesystem::create_directory("node1");
        std::filesystem::create_directory("tribbs");
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "Test Sysop", "0", "C:\\TRIBBS", "0", "1"}));
        write_file("node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                              "38400", "x", "x", "N", "x", "x", "JD"}));
        write_file("kelv.cop", "\x1b[0;1;33mKELVANE \x01\x03\x10 TITLE\x1b[0m\r\n");
        CallerConnection line = caller_connection();
        caller = std::move(line.caller);
        sysop = pty_start({KELV_BIN_DIR "/kelv",
                           {"KELV.CFG"},
                           {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_DRIVE_C=" + dir.path,
                            "KELV_COM1=fd:" + std::to_string(line.door_fd) + line_options},
                           dir.path});
        close(line.door_fd);
    }

    // The sysop's screen is taken in too, so that the door never waits on it.
    bool caller_sees(const std::function<bool(const CallerTerminal&)>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pty_default_timeout_ms);
        while (!condition(*caller)) {
            if (std::chrono::steady_clock::now() >= deadline || !pty_running(*sysop))
                return false;
            caller_take_for(*caller, slice_ms);
            pty_wait_for(
                *sysop, [](const PtyTerminal&) { return false; }, 1);
        }
        return true;
    }

    bool caller_sees_text(const std::string& text)
    {
        return caller_sees([&text](const CallerTerminal& c) { return caller_screen_contains(c, text); });
    }

    int caller_row_showing(const std::string& text) const
    {
        for (int row = 1; row <= caller_rows; ++row)
            if (caller_row_text(*caller, row).find(text) != std::string::npos)
                return row;
        return 0;
    }
};

TEST_F(ChatProcessTest, AfterTheChatTheCallerSeesTheQuizAsBefore)
{
    ASSERT_TRUE(caller && sysop);
    // 1. The caller reaches the test and types the first digit of the answer.
    ASSERT_TRUE(caller_sees_text("-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    caller_send(*caller, " ");
    ASSERT_TRUE(caller_sees([](const CallerTerminal& c) {
        return caller_screen_contains(c, "###-###-####") || caller_screen_contains(c, "MM/DD/YY");
    })) << caller_screen_dump(*caller);
    bool phone = caller_screen_contains(*caller, "###-###-####");
    std::string answer = phone ? "5551234567" : "010270";
    int entry_row = caller_row_showing(phone ? "###-###-####" : "MM/DD/YY") + 1;
    caller_send(*caller, answer.substr(0, 1));
    ASSERT_TRUE(caller_sees([&](const CallerTerminal& c) { return caller_row_text(c, entry_row)[32] == answer[0]; }))
        << caller_screen_dump(*caller);
    CallerPicture before = picture_of(*caller);

    // 2. The sysop opens the chat; both type, each in a half.
    pty_send(*sysop, "\x1b[21~");  // F10
    ASSERT_TRUE(caller_sees_text("[ Chat Mode ]")) << caller_screen_dump(*caller);
    pty_send(*sysop, "Hello caller");
    ASSERT_TRUE(caller_sees_text("Hello caller")) << caller_screen_dump(*caller);
    caller_send(*caller, "Hi sysop");
    ASSERT_TRUE(pty_wait_for_text(*sysop, "Hi sysop")) << pty_screen_dump(*sysop);
    EXPECT_EQ(pty_row_text(*sysop, 1).substr(0, 12), "Hello caller");
    EXPECT_EQ(pty_row_text(*sysop, 12).substr(0, 8), "Hi sysop");
    EXPECT_TRUE(caller_sees([](const CallerTerminal& c) { return caller_row_text(c, 12).substr(0, 8) == "Hi sysop"; }))
        << caller_screen_dump(*caller);

    // 3. The sysop's ESC paints the caller's screen again.
    pty_send(*sysop, "\x1b");
    ASSERT_TRUE(caller_sees([&](const CallerTerminal& c) { return same_text_and_cursor(picture_of(c), before); }))
        << caller_screen_dump(*caller);
    CallerPicture after = picture_of(*caller);
    for (int row = 0; row < caller_rows; ++row)
        for (int col = 0; col < 80; ++col) {
            // Blanks are drawn now where the caller's cursor once jumped a tab.
            if (before.rows[size_t(row)][size_t(col)] != ' ') {
                EXPECT_EQ(after.attributes[size_t(row)][size_t(col)], before.attributes[size_t(row)][size_t(col)])
                    << row + 1 << "," << col + 1;
            }
        }
    EXPECT_TRUE(pty_wait_for_text(*sysop, "Your Daily Test today is")) << pty_screen_dump(*sysop);

    // 4. The interrupted wait goes on: the answer goes on in the quiz's colour.
    caller_send(*caller, answer.substr(1, 1));
    ASSERT_TRUE(caller_sees([&](const CallerTerminal& c) { return caller_row_text(c, entry_row)[33] == answer[1]; }))
        << caller_screen_dump(*caller);
    EXPECT_EQ(caller_attribute(*caller, entry_row, 34), caller_attribute(*caller, entry_row, 33));
    caller_send(*caller, answer.substr(2));
    ASSERT_TRUE(caller_sees_text("You are Correct!!!")) << caller_screen_dump(*caller);
    ASSERT_TRUE(pty_wait_exit(*sysop));
    EXPECT_EQ(pty_exit_status(*sysop), 0);
}

// A caller whose terminal takes UTF-8 sees what the sysop sees: the title's
// glyphs of the control range, its colour reset as light grey on black, the
// chat on a cleared screen, and Backspace (DEL) taking back a character on
// both screens.
class Utf8ChatProcessTest : public ChatProcessTest {
protected:
    void SetUp() override
    {
        start(",telnet,utf8");
        CallerKind kind;
        kind.utf8 = true;
        caller_set_kind(*caller, kind);
    }
};

TEST_F(Utf8ChatProcessTest, TheCallerSeesTheTitleAndTheChatAsTheSysopDoes)
{
    ASSERT_TRUE(caller && sysop);
    ASSERT_TRUE(caller_sees_text("-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    EXPECT_TRUE(caller_screen_contains(*caller, "KELVANE \x01\x03\x10 TITLE")) << caller_screen_dump(*caller);
    EXPECT_NE(caller_data(*caller).find("TITLE\x1b[0;37;40m"), std::string::npos) << "the reset sets the colours";

    pty_send(*sysop, "\x1b[21~");  // F10
    ASSERT_TRUE(caller_sees_text("[ Chat Mode ]")) << caller_screen_dump(*caller);
    EXPECT_EQ(caller_row_showing("TITLE"), 0) << "the chat clears the screen first\n" << caller_screen_dump(*caller);
    caller_send(*caller, "abcd\x7f\x7fXY");
    ASSERT_TRUE(pty_wait_for_text(*sysop, "abXY")) << pty_screen_dump(*sysop);
    EXPECT_TRUE(caller_sees([](const CallerTerminal& c) { return caller_row_text(c, 12).substr(0, 5) == "abXY "; }))
        << caller_screen_dump(*caller);
    EXPECT_EQ(pty_row_text(*sysop, 12).substr(0, 5), "abXY ");
}

// The sysop opens a chat from the console socket, as kelvmon does, and the
// caller hangs up in the middle of it: the node is free again at once, not
// when the sysop next presses a key.
TEST(FrontDoorChatTest, ACallerWhoHangsUpDuringAChatFreesTheNode)
{
    ScratchDir dir;
    std::string nodes = dir.path + "/nodes";
    int port = caller_free_port();
    PtyHandle front_door = pty_start({KELV_BIN_DIR "/front_door",
                                      {"--port", std::to_string(port), "--nodes", "1", "--dir", nodes, "--hard"},
                                      {},
                                      dir.path,
                                      25,
                                      200});
    ASSERT_TRUE(front_door);
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller);
    CallerKind kind;
    kind.terminal_type = "SyncTERM";
    caller_set_kind(*caller, kind);
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);

    TestViewer sysop;
    ASSERT_TRUE(viewer_connect_waiting(sysop, nodes + "/node1/console.sock", pty_default_timeout_ms));
    ASSERT_TRUE(viewer_wait_greeted(sysop, pty_default_timeout_ms));
    viewer_send_key(sysop, scan_f10, 0);
    ASSERT_TRUE(caller_wait_for_text(*caller, "[ Chat Mode ]")) << caller_screen_dump(*caller);

    caller_hang_up(*caller);
    EXPECT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": the door has ended, status 0"}))
        << pty_output(*front_door);
    pty_signal(*front_door, SIGTERM);
    EXPECT_TRUE(pty_wait_exit(*front_door)) << pty_output(*front_door);
}

}  // namespace
