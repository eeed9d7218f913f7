// What a new user runs first, as shipped in the checkout: the demo script
// with its title screens and template, and the front door with a telnet
// caller. A demo file missing from the repository fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int hangup_timeout_ms = 20000;
constexpr int box_corner = 0xC9;
constexpr int full_block = 0xDB;

// The demo's ANSI title screen as drawn on a screen: its frame in bright
// blue, the door's name in bright cyan blocks, the prompt below it in red.
template <typename Screen, typename CharAt, typename AttributeAt, typename RowText>
bool demo_title_drawn(const Screen& s, CharAt char_at, AttributeAt attribute_at, RowText row_text)
{
    return char_at(s, 1, 1) == box_corner && attribute_at(s, 1, 1) == 0x09 && char_at(s, 3, 8) == full_block &&
        attribute_at(s, 3, 8) == 0x0B && row_text(s, 10).find("THE DAILY TEST SECURITY DOOR") != std::string::npos &&
        row_text(s, 18).find("-=Hit-A-Key=-") != std::string::npos && attribute_at(s, 18, 33) == 0x04;
}

// Past the title screen to the test, then three wrong answers.
template <typename Wait, typename Send> void fail_the_test(Wait wait_for_text, Send send)
{
    send(" ");
    ASSERT_TRUE(wait_for_text("Your Daily Test today is"));
    send("\r");
    ASSERT_TRUE(wait_for_text("Incorrect! You only get 3 trys!"));
    send("\r\r");
}

TEST(FirstRun, TheDemoShowsItsTitleThenTheIncidentAndThePostedMessage)
{
    ScratchDir scratch;
    PtyHandle t =
        pty_start({KELV_SOURCE_DIR "/tools/demo.sh", {KELV_BIN_DIR, scratch.path + "/demo"}, {}, scratch.path});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_for_text(*t, "Press Enter to start the door...")) << pty_screen_dump(*t);
    pty_send(*t, "\r");
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return demo_title_drawn(s, pty_char, pty_attribute, pty_row_text) &&
            pty_row_text(s, 24).substr(1, 11) == "Demo Caller";
    })) << pty_screen_dump(*t);

    fail_the_test([&](const char* text) { return pty_wait_for_text(*t, text); },
                  [&](const char* keys) { pty_send(*t, keys); });
    ASSERT_TRUE(pty_wait_exit(*t, hangup_timeout_ms)) << pty_screen_dump(*t);
    EXPECT_EQ(pty_exit_status(*t), 0) << pty_output(*t);
    const std::string& out = pty_output(*t);
    for (const char* shown : {"Warning Inserted into Message Base!", "kelv ended with exit status 0",
                              " Demo Caller failed to know his", "From: Demo Sysop", "To:   Demo Caller",
                              "Subj: Kelvane!!!", "This is a notice from the Kelvane security door"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
}

// The front door's demo BBS, one node, answering on a free loopback port.
class FrontDoorTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    int port = caller_free_port();
    PtyHandle front_door;

    void SetUp() override
    {
        front_door = pty_start({KELV_BIN_DIR "/front_door",
                                {"--port", std::to_string(port), "--nodes", "1", "--dir", scratch.path + "/bbs"},
                                {},
                                scratch.path});
        ASSERT_TRUE(front_door);
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
    }
};

TEST_F(FrontDoorTest, ACallerWhoFailsIsHungUpLoggedAndWarned)
{
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller_wait_for(*caller, [](const CallerTerminal& c) {
        return demo_title_drawn(
            c,
            [](const CallerTerminal& s, int row, int col) {
                return int(uint8_t(caller_row_text(s, row)[size_t(col - 1)]));
            },
            caller_attribute, caller_row_text);
    })) << caller_screen_dump(*caller);

    fail_the_test([&](const char* text) { return caller_wait_for_text(*caller, text); },
                  [&](const char* keys) { caller_send(*caller, keys); });
    EXPECT_TRUE(caller_wait_closed(*caller, hangup_timeout_ms)) << caller_screen_dump(*caller);
    ASSERT_TRUE(pty_wait_for_line(
        *front_door, {" node 1 127.0.0.1:", ": the door has ended, status 0; the caller failed the test ("},
        hangup_timeout_ms))
        << pty_output(*front_door);

    const std::string bbs = scratch.path + "/bbs";
    std::string log = read_file(bbs + "/kelv.log");
    EXPECT_EQ(log.find(" Demo Caller failed to know his"), log.rfind(" Demo Caller failed to know his")) << log;
    EXPECT_NE(log.find(" Demo Caller failed to know his"), std::string::npos) << log;
    EXPECT_EQ(fixture_file_size(bbs + "/TRIBBS/MWORK/M0001.HDR"), int64_t(fixture_header_size));
    std::string text = read_file(bbs + "/TRIBBS/MWORK/M0001.TXT");
    EXPECT_NE(text.find("This is a notice from the Kelvane security door"), std::string::npos) << text;
    std::string out = read_file(bbs + "/node1/door.out");
    EXPECT_NE(out.find("Warning Inserted into Message Base!"), std::string::npos) << out;
    for (const char* error : {"ERROR", "Unable to open", "Possibly Corrupted"})
        EXPECT_EQ(out.find(error), std::string::npos) << out;
}

TEST(FrontDoor, AMissingDoorFileIsNamedBeforeItListens)
{
    ScratchDir scratch;
    std::filesystem::create_directory("bbs");
    write_file("bbs/kelv.cop", "");
    write_file("bbs/kelv.bop", "");
    // kelv.msg is neither in the BBS nor among the files given.
    PtyHandle t = pty_start({KELV_BIN_DIR "/front_door",
                             {"--port", std::to_string(caller_free_port()), "--dir", scratch.path + "/bbs", "--files",
                              scratch.path + "/nowhere"},
                             {},
                             scratch.path});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 1);
    EXPECT_NE(pty_output(*t).find("kelv.msg"), std::string::npos) << pty_output(*t);
    EXPECT_EQ(pty_output(*t).find("call in with:"), std::string::npos) << pty_output(*t);
}

}  // namespace
