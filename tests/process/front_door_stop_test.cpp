// Stopping the front door while a caller is in the door: the listening ends,
// the call goes on unless it is to end, and then it ends through the door's
// own exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int call_end_timeout_ms = 20000;
// What the door's exit handler sends last: light grey on black.
const std::string exit_colour = "\x1b[0;37;40m";

class FrontDoorStopTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    int port = caller_free_port();
    PtyHandle front_door;
    CallerHandle caller;

    // The front door answering, and a caller at the door's title screen.
    void call_in(std::vector<std::string> options = {})
    {
        std::vector<std::string> args = {"--port", std::to_string(port), "--nodes", "1",
                                         "--dir",  scratch.path + "/bbs"};
        args.insert(args.end(), options.begin(), options.end());
        front_door = pty_start({KELV_BIN_DIR "/front_door", args, {}, scratch.path});
        ASSERT_TRUE(front_door);
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
        caller = caller_dial(port);
        ASSERT_TRUE(caller);
        ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    }

    void expect_listening_stopped()
    {
        int fd = loopback_connect(port);
        EXPECT_EQ(fd, -1) << "still answering";
        if (fd >= 0)
            close(fd);
    }

    // The call ended through the door's exit, and then the front door.
    void expect_call_ended_by_the_door()
    {
        ASSERT_TRUE(caller_wait_closed(*caller, call_end_timeout_ms)) << caller_screen_dump(*caller);
        const std::string& data = caller_data(*caller);
        ASSERT_GE(data.size(), exit_colour.size());
        EXPECT_EQ(data.substr(data.size() - exit_colour.size()), exit_colour);
        ASSERT_TRUE(pty_wait_exit(*front_door, call_end_timeout_ms)) << pty_output(*front_door);
        EXPECT_EQ(pty_exit_status(*front_door), 0);
        EXPECT_NE(pty_output(*front_door).find("front door closed\r\n"), std::string::npos) << pty_output(*front_door);
    }
};

TEST_F(FrontDoorStopTest, CtrlCStopsTheListeningOnlyAndTheCallFinishes)
{
    call_in();
    pty_send(*front_door, "\x03");
    ASSERT_TRUE(pty_wait_for_text(*front_door, "1 call(s) in progress finish")) << pty_output(*front_door);
    expect_listening_stopped();

    caller_send(*caller, " ");
    ASSERT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
    bool phone = caller_screen_contains(*caller, "Your Phone Number!!!!");
    caller_send(*caller, phone ? "5558675309" : "040170");
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    expect_call_ended_by_the_door();
    EXPECT_EQ(pty_output(*front_door).find("ending the calls in progress"), std::string::npos);
}

TEST_F(FrontDoorStopTest, ASecondCtrlCEndsTheCallThroughTheDoorsExit)
{
    call_in();
    pty_send(*front_door, "\x03");
    ASSERT_TRUE(pty_wait_for_text(*front_door, "1 call(s) in progress finish")) << pty_output(*front_door);
    pty_send(*front_door, "\x03");
    ASSERT_TRUE(pty_wait_for_text(*front_door, "ending the calls in progress")) << pty_output(*front_door);
    expect_call_ended_by_the_door();
}

TEST_F(FrontDoorStopTest, WithHardATerminationSignalEndsTheCallAtOnce)
{
    call_in({"--hard"});
    pty_signal(*front_door, SIGTERM);
    ASSERT_TRUE(pty_wait_for_text(*front_door, "ending the calls in progress")) << pty_output(*front_door);
    expect_call_ended_by_the_door();
}

// A call whose caller's terminal is still being told apart when the stop
// comes ends with it: it never gets to its door.
TEST_F(FrontDoorStopTest, ACallStillBeingAnsweredEndsWithTheStop)
{
    front_door = pty_start({KELV_BIN_DIR "/front_door",
                            {"--port", std::to_string(port), "--nodes", "1", "--dir", scratch.path + "/bbs", "--hard"},
                            {},
                            scratch.path,
                            25,
                            200});
    ASSERT_TRUE(front_door);
    ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
    caller = caller_dial(port);
    ASSERT_TRUE(caller);
    CallerKind silent;
    silent.negotiates = false;  // its terminal takes the full time of both questions
    caller_set_kind(*caller, silent);
    ASSERT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": a caller, door "})) << pty_output(*front_door);
    pty_signal(*front_door, SIGTERM);
    ASSERT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": the door was ended by signal"}))
        << pty_output(*front_door);
    ASSERT_TRUE(pty_wait_exit(*front_door, call_end_timeout_ms)) << pty_output(*front_door);
    EXPECT_EQ(pty_exit_status(*front_door), 0);
    EXPECT_TRUE(caller_wait_closed(*caller)) << caller_screen_dump(*caller);
    EXPECT_EQ(caller_data(*caller).find("-=Hit-A-Key=-"), std::string::npos) << "the door was started after the stop";
}

}  // namespace
