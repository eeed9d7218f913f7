// kelvmon against the front door with two callers: the grid of nodes, one
// node full screen, and the sysop's F9 from the monitor ending a session.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

const char* const f9 = "\x1b[20~";
constexpr uid_t nobody = 65534;
constexpr int status_attribute = 0x70;

// Starts every test with two callers at the title screen and a monitor watching the same directory
// that the front door keeps its nodes in.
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
        // The second caller dials only once the first is in the door, which makes the first one
        // node 1. The F9 test relies on that when it expects this caller's line to close.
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
        // Looks again until a row matches or the wait runs out, since the grid follows the doors
        // with a delay. The blanks around the number and the state make them match as whole words,
        // so node 1 is not found in a row for 11.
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
        // Both the door's title and the status line have to be there, or the checks below could
        // read a half-drawn screen.
        return pty_screen_contains(t, "-=Hit-A-Key=-") &&
            pty_row_text(t, 25).find("Time Left:  60") != std::string::npos;
    })) << pty_screen_dump(*monitor);
    EXPECT_EQ(pty_row_text(*monitor, 24).substr(1, 11), "Demo Caller");
    EXPECT_EQ(pty_attribute(*monitor, 25, 1), status_attribute) << "in the door's colours";

    pty_send(*monitor, f9);
    EXPECT_TRUE(caller_wait_closed(*first)) << "the sysop sent the caller back";
    // The monitor has to be back at its grid by itself: no key is sent between F9 and this look.
    // Node 2 must be untouched by it.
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
    // LC_ALL outranks the other locale variables, so the tester's own settings do not matter. 0xC9
    // and 0xDB are CP437's double-line corner and full block; the plain locale must give '+' and
    // '#' in the same two places.
    for (const Case& c : {Case{"LC_ALL=C.UTF-8", 0xC9, 0xDB}, Case{"LC_ALL=C", '+', '#'}}) {
        // Takes the place of the monitor started by SetUp, whose locale is whatever the tests were
        // run with.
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

// A listening socket in place of a door's console that never takes a viewer.
int deaf_console(const std::string& path, int backlog = 0)
{
    // Returns the listening descriptor, which the caller must keep open for as long as the console
    // is to seem present, or -1. Nothing ever accepts: on Linux a backlog of 0 still lets one
    // connection into the queue, and the next one finds it full.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the structure starts out zeroed, so the path
    // stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
        return -1;
    return fd;
}

// Connections that fill the socket's queue.
std::vector<int> fill_queue(const std::string& path)
{
    std::vector<int> fds;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, because connecting to a full queue would otherwise wait for an accept that
        // never comes. The first refusal ends the loop, and 64 is only an upper limit.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        // The descriptors are handed to the caller, who keeps them open while the queue is to stay
        // full and closes them afterwards.
        fds.push_back(fd);
    }
    return fds;
}

// A single look at the screen for use inside a wait; unlike grid_shows it asks for no caller's
// name, as these nodes have none.
bool row_shows(const PtyTerminal& t, const std::string& start, const std::string& state)
{
    for (int row = 1; row <= 25; ++row) {
        std::string text = pty_row_text(t, row);
        if (text.starts_with(start) && text.find(" " + state + " ") != std::string::npos)
            return true;
    }
    return false;
}

TEST(KelvmonNodes, ADoorThatDoesNotAnswerIsBusyAndKelvmonStaysAwake)
{
    ScratchDir dir;
    std::filesystem::create_directories(dir.path + "/node1");
    std::filesystem::create_directories(dir.path + "/node2");
    int full = deaf_console(dir.path + "/node1/console.sock");
    ASSERT_GE(full, 0);
    // Node 1 is the door that cannot even be connected to, node 2 the one that can but never
    // answers. Both must show as busy, and neither may hold up the keys.
    std::vector<int> queued = fill_queue(dir.path + "/node1/console.sock");
    int silent = deaf_console(dir.path + "/node2/console.sock");  // takes the connection into its queue, says nothing
    ASSERT_GE(silent, 0);
    PtyHandle monitor = pty_start({KELV_BIN_DIR "/kelvmon", {dir.path}, {}, dir.path});
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(pty_wait_for(*monitor, [](const PtyTerminal& t) {
        return row_shows(t, " 1 ", "busy") && row_shows(t, " 2 ", "busy");
    })) << pty_screen_dump(*monitor);
    pty_send(*monitor, "q");
    EXPECT_TRUE(pty_wait_exit(*monitor)) << "deaf to q";
    for (int fd : queued)
        close(fd);
    close(full);
    close(silent);
}

// A console socket that another user's program serves is not the door's:
// kelvmon neither shows it nor sends it a key.
TEST(KelvmonNodes, ASocketServedByAnotherUserIsNotAttachedTo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can serve a socket as another user";
    ScratchDir dir;
    std::string node = dir.path + "/node1";
    std::filesystem::create_directories(node);
    // The other user needs to own the directories to create its socket there once the child has
    // given up root.
    ASSERT_EQ(chown(dir.path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(node.c_str(), nobody, nobody), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t fake = fork();
    if (fake == 0) {
        // The group has to go first: after setuid the process would no longer be allowed to change
        // it.
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(1);
        int fd = deaf_console(node + "/console.sock", 16);
        // Tells the parent whether the socket is listening, so that the monitor is not started
        // before there is something to find.
        char byte = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        // Keeps the process, and with it the listening socket, alive until the test kills it.
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    std::string socket_path = node + "/console.sock";
    // Checking the file's owner alone would now accept the socket, so the test passes only if
    // kelvmon looks at who serves it.
    ASSERT_EQ(chown(socket_path.c_str(), 0, 0), 0);  // in our name, but still served by the other user
    PtyHandle monitor = pty_start({KELV_BIN_DIR "/kelvmon", {dir.path}, {}, dir.path});
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(pty_wait_for_text(*monitor, "kelvmon: 0 nodes below")) << pty_screen_dump(*monitor);
    EXPECT_TRUE(pty_wait_for_text(*monitor, "No door console is running")) << pty_screen_dump(*monitor);
    pty_send(*monitor, "q");
    EXPECT_TRUE(pty_wait_exit(*monitor));
    // The child sleeps in pause() and would outlive the test, so it is killed and then reaped.
    kill(fake, SIGKILL);
    waitpid(fake, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(Kelvmon, TellsItsUsageAndVersion)
{
    // No node directory is given and no key is sent: both options have to print and end by
    // themselves.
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
