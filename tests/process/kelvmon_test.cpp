// kelvmon against the front door with two callers: the grid of nodes, one
// node full screen, and the sysop's F9 from the monitor ending a session.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

const char* const f9 = "\x1b[20~";
constexpr int status_attribute = 0x70;

class KelvmonTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string nodes = dir.path + "/nodes";
    PtyHandle front_door;
    CallerHandle first, second;
    PtyHandle monitor;

    void SetUp() override
    {
        int port = caller_free_port();
        front_door = pty_start({KELV_BIN_DIR "/front_door",
                                {"--port", std::to_string(port), "--nodes", "2", "--dir", nodes},
                                {},
                                dir.path});
        ASSERT_TRUE(front_door);
        first = caller_dial(port);
        ASSERT_TRUE(first);
        ASSERT_TRUE(caller_wait_for_text(*first, "-=Hit-A-Key=-")) << caller_screen_dump(*first);
        second = caller_dial(port);
        ASSERT_TRUE(second);
        ASSERT_TRUE(caller_wait_for_text(*second, "-=Hit-A-Key=-")) << caller_screen_dump(*second);
        monitor = pty_start({KELV_BIN_DIR "/kelvmon", {nodes}, {}, dir.path});
        ASSERT_TRUE(monitor);
    }

    // The grid's row of the node: number, caller, time left and state.
    bool grid_shows(int node, const std::string& caller, const std::string& state)
    {
        return pty_wait_for(*monitor, [&](const PtyTerminal& t) {
            for (int row = 1; row <= 25; ++row) {
                std::string text = pty_row_text(t, row);
                if (text.starts_with(" " + std::to_string(node) + " ") && text.find(caller) != std::string::npos &&
                    text.find(" " + state + " ") != std::string::npos)
                    return true;
            }
            return false;
        });
    }
};

TEST_F(KelvmonTest, WatchesBothNodesOpensOneAndEndsItsSession)
{
    ASSERT_TRUE(grid_shows(1, "Demo Caller", "title")) << pty_screen_dump(*monitor);
    ASSERT_TRUE(grid_shows(2, "Demo Caller", "title")) << pty_screen_dump(*monitor);

    pty_send(*monitor, "1\r");
    ASSERT_TRUE(pty_wait_for(*monitor, [](const PtyTerminal& t) {
        return pty_screen_contains(t, "-=Hit-A-Key=-") &&
            pty_row_text(t, 25).find("Time Left:  60") != std::string::npos;
    })) << pty_screen_dump(*monitor);
    EXPECT_EQ(pty_row_text(*monitor, 24).substr(1, 11), "Demo Caller");
    EXPECT_EQ(pty_attribute(*monitor, 25, 1), status_attribute) << "in the door's colours";

    pty_send(*monitor, f9);
    EXPECT_TRUE(caller_wait_closed(*first)) << "the sysop sent the caller back";
    ASSERT_TRUE(grid_shows(1, "Demo Caller", "gone")) << pty_screen_dump(*monitor);
    EXPECT_TRUE(grid_shows(2, "Demo Caller", "title")) << pty_screen_dump(*monitor);
    EXPECT_TRUE(caller_connected(*second));

    pty_send(*monitor, "q");
    ASSERT_TRUE(pty_wait_exit(*monitor));
    EXPECT_EQ(pty_exit_status(*monitor), 0);
}

// The door's title frame and blocks: CP437's glyphs on a terminal of a UTF-8
// locale, their ASCII stand-ins on any other.
TEST_F(KelvmonTest, DrawsANodeInTheGlyphsItsLocaleTakes)
{
    struct Case {
        const char* locale;
        int corner, block;
    };
    for (const Case& c : {Case{"LC_ALL=C.UTF-8", 0xC9, 0xDB}, Case{"LC_ALL=C", '+', '#'}}) {
        monitor = pty_start({KELV_BIN_DIR "/kelvmon", {nodes}, {c.locale}, dir.path});
        ASSERT_TRUE(monitor);
        ASSERT_TRUE(grid_shows(1, "Demo Caller", "title")) << pty_screen_dump(*monitor);
        pty_send(*monitor, "1\r");
        EXPECT_TRUE(pty_wait_for(*monitor,
                                 [&](const PtyTerminal& t) {
                                     return pty_screen_contains(t, "-=Hit-A-Key=-") && pty_char(t, 1, 1) == c.corner &&
                                         pty_char(t, 3, 8) == c.block;
                                 }))
            << c.locale << "\n"
            << pty_screen_dump(*monitor);
    }
}

TEST(Kelvmon, TellsItsUsageAndVersion)
{
    PtyHandle help = pty_start({KELV_BIN_DIR "/kelvmon", {"--help"}, {}, ""});
    ASSERT_TRUE(help);
    ASSERT_TRUE(pty_wait_exit(*help));
    EXPECT_EQ(pty_exit_status(*help), 0);
    EXPECT_NE(pty_output(*help).find("usage: kelvmon [DIR]"), std::string::npos) << pty_output(*help);
    PtyHandle version = pty_start({KELV_BIN_DIR "/kelvmon", {"--version"}, {}, ""});
    ASSERT_TRUE(version);
    ASSERT_TRUE(pty_wait_exit(*version));
    EXPECT_NE(pty_output(*version).find("kelvmon (Kelvane) "), std::string::npos) << pty_output(*version);
}

}  // namespace
