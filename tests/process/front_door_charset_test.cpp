// The front door tells each caller's terminal as CP437 or UTF-8 and starts
// the door to match: scripted callers of each kind against the built front
// door on the demo BBS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

const std::string box_cp437 = "\xC9\xCD\xCD\xCD";
const std::string box_utf8 = "\u2554\u2550\u2550\u2550";
constexpr int probe_timeout_ms = 20000;

struct Call {
    const char* what;
    CallerKind kind;
    bool served_utf8;
    std::string report;  // the front door's line about the caller, after "node N ADDRESS:PORT: "
};

CallerKind terminal(bool utf8, const std::string& type, bool answers = true, bool negotiates = true)
{
    CallerKind kind;
    kind.utf8 = utf8;
    kind.terminal_type = type;
    kind.answers_cursor_query = answers;
    kind.negotiates = negotiates;
    return kind;
}

class FrontDoorCharsetTest : public ::testing::Test {
protected:
    ScratchDir dir;
    int port = caller_free_port();
    PtyHandle front_door;

    void start(std::vector<std::string> options, size_t nodes)
    {
        // Every caller calls from the one loopback address.
        std::vector<std::string> args = {"--port",        std::to_string(port), "--nodes", std::to_string(nodes),
                                         "--per-address", std::to_string(nodes)};
        args.insert(args.end(), options.begin(), options.end());
        front_door = pty_start({KELV_BIN_DIR "/front_door", args, {}, dir.path, 25, 132});
        ASSERT_TRUE(front_door);
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_screen_dump(*front_door);
    }

    // Each caller on a node of its own, seen through the title screen's box.
    void call_all(const std::vector<Call>& calls)
    {
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            CallerHandle caller = caller_dial(port);
            ASSERT_TRUE(caller) << c.what;
            caller_set_kind(*caller, c.kind);
            EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-", probe_timeout_ms))
                << c.what << "\n"
                << caller_screen_dump(*caller);
            EXPECT_TRUE(caller_screen_contains(*caller, box_cp437)) << c.what << "\n" << caller_screen_dump(*caller);
            const std::string& data = caller_data(*caller);
            EXPECT_NE(data.find(c.served_utf8 ? box_utf8 : box_cp437), std::string::npos) << c.what;
            if (!c.report.empty()) {
                std::string node = " node " + std::to_string(i + 1) + " 127.0.0.1:";
                EXPECT_TRUE(pty_wait_for_line(*front_door, {node, ": " + c.report})) << c.what << "\n"
                                                                                     << pty_output(*front_door);
            }
        }
    }
};

TEST_F(FrontDoorCharsetTest, AutoTellsEachKindOfTerminal)
{
    start({}, 6);
    call_all({
        {"a BBS terminal names itself", terminal(false, "SyncTERM"), false,
         "the caller's terminal (SyncTERM) takes CP437"},
        {"an xterm takes UTF-8", terminal(true, "XTERM-256COLOR"), true,
         "the caller's terminal (XTERM-256COLOR) takes UTF-8"},
        {"a name that says nothing: the cursor moved one column", terminal(true, "VT100"), true,
         "the caller's terminal (VT100) takes UTF-8, as the cursor showed"},
        {"no name: the cursor moved two columns", terminal(false, ""), false,
         "the caller's terminal takes CP437, as the cursor showed"},
        {"no name, a UTF-8 terminal", terminal(true, ""), true,
         "the caller's terminal takes UTF-8, as the cursor showed"},
        {"a client that answers nothing at all", terminal(false, "", false, false), false,
         "the caller's terminal takes CP437, as the cursor showed"},
    });
}

TEST_F(FrontDoorCharsetTest, TheSysopCanChooseForEveryCaller)
{
    start({"--charset", "utf8"}, 1);
    call_all({{"utf8 for a terminal that names no UTF-8 one", terminal(true, "ansi"), true, ""}});
}

TEST_F(FrontDoorCharsetTest, Cp437ForEveryCallerAsked)
{
    start({"--charset", "cp437"}, 1);
    call_all({{"cp437 for a BBS terminal that says xterm", terminal(false, "xterm"), false, ""}});
}

TEST_F(FrontDoorCharsetTest, AWrongChoiceIsRefused)
{
    front_door = pty_start({KELV_BIN_DIR "/front_door", {"--charset", "latin1"}, {}, dir.path});
    ASSERT_TRUE(front_door);
    ASSERT_TRUE(pty_wait_exit(*front_door));
    EXPECT_EQ(pty_exit_status(*front_door), 2);
    EXPECT_TRUE(pty_screen_contains(*front_door, "--charset cp437|utf8|auto")) << pty_screen_dump(*front_door);
}

}  // namespace
