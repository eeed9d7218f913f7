// The sysop's console on a socket: viewers attached to the machine in test
// mode, in the same process, served as the machine runs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/bios/keyboard.h"
#include "machine/bios/video.h"
#include "machine/board/console.h"
#include "machine/host/console_socket.h"
#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "machine/host/settings.h"
#include "machine/testing.h"
#include "tests/support/console_viewer.h"
#include "tests/support/scratch_dir.h"

namespace {

// A key with no character of its own has its scan code in the high byte and zero below, so F7
// arrives as 0x4100.
constexpr uint8_t scan_f7 = 0x41;
constexpr uint8_t scan_alt_d = 0x20;
// A user id for the peer and the directory that must count as somebody else's. Only root can take
// it on or give a directory to it, so the tests check for root first.
constexpr uid_t nobody = 65534;

// Resets the machine with its console on a socket in a scratch directory. A test changes the video
// page, lets the machine wait, then has its viewers read what was sent. Nothing runs in the
// background: without a wait between the change and the check there is nothing new to see.
class ConsoleSocketTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Members are initialised in the order they are declared: the path needs the directory and the
    // setting needs the path.
    std::string path = dir.path + "/console.sock";
    std::string setting = "socket:" + path;

    void SetUp() override { machine_test_reset({{"KELV_CONSOLE", setting.c_str()}}); }
    // Runs before the scratch directory is destroyed. It must bear a second call, since one test
    // has already released the console itself.
    void TearDown() override { console_release(); }

    // The machine waits for a while: every wait sends what is due.
    static void run_ticks(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
            machine_idle();
    }

    static void put(int row, int col, uint8_t character, uint8_t attribute)
    {
        // Rows and columns count from 1 and a cell takes two bytes, character then attribute. With
        // 80 columns, row 3, column 1 starts at byte (2 * 80 + 0) * 2 = 320.
        uint8_t* cell = bios_video_active_page() + ((row - 1) * screen_columns + col - 1) * 2;
        cell[0] = character;
        cell[1] = attribute;
    }

    static void put_text(int row, const std::string& text)
    {
        // There is no clipping: text longer than a row would run on into the next one.
        for (size_t i = 0; i < text.size(); ++i)
            put(row, int(i) + 1, uint8_t(text[i]), 0x1E);
    }

    // Reads what has arrived, then compares it with the page as it is now, attributes and cursor
    // included. A change made after the last wait therefore makes this false.
    static bool shows_the_screen(TestViewer& v)
    {
        viewer_take(v);
        TerminalCursor cursor = bios_video_cursor();
        return v.view.greeted && std::memcmp(v.view.screen, bios_video_active_page(), screen_bytes) == 0 &&
            v.view.cursor.row == cursor.row && v.view.cursor.col == cursor.col;
    }

    // Taking a key removes it from the buffer, so a second call returns only the keys that came in
    // since the first.
    static std::vector<uint16_t> keys_in_buffer()
    {
        std::vector<uint16_t> keys;
        for (uint16_t key; bios_keyboard_take(key);)
            keys.push_back(key);
        return keys;
    }
};

TEST_F(ConsoleSocketTest, TheSocketIsTheOwnersOnlyAndGoesAtTheEnd)
{
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass for one.
    struct stat st { };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    console_release();
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "removed when the machine ends";
}

TEST_F(ConsoleSocketTest, ANewViewerGetsTheWholeScreenThenOnlyChanges)
{
    // Written before anyone is connected, so the viewer can learn of it only from the whole screen
    // it gets on arrival.
    put_text(3, "Before the viewer came");
    TestViewer v;
    ASSERT_TRUE(viewer_connect(v, path));
    run_ticks(2);
    ASSERT_TRUE(shows_the_screen(v));
    EXPECT_EQ(v.view.keyboard, console_keyboard_free);

    put_text(10, "A change");
    run_ticks(2);
    EXPECT_TRUE(shows_the_screen(v));
    // Counted after the change has been read. The counter belongs to the viewer's side, so the
    // viewer must read again before the two counts are compared.
    uint64_t frames = v.view.frames;
    run_ticks(20);
    viewer_take(v);
    EXPECT_EQ(v.view.frames, frames) << "nothing is sent while the screen stands still";
    EXPECT_FALSE(v.garbled);
}

// The screen changes 150 times in 300 ms, but one frame in 30 ms makes about 10. The bounds of 9
// and 11 leave room for where the interval starts and ends.
TEST_F(ConsoleSocketTest, ChangesGoAtMostEveryThirtyMilliseconds)
{
    TestViewer v;
    ASSERT_TRUE(viewer_connect(v, path));
    run_ticks(1);
    viewer_take(v);
    uint64_t frames = v.view.frames;
    // Before every wait, for 300 ms, the screen has changed again.
    for (int ms = 0; ms < 300; ms += 2) {
        // Each write really alters its cell: column 1 comes round every 80 ms, with 'a' at 0, 'c'
        // at 80 and 'e' at 160.
        put(1, 1 + ms % 80, uint8_t('a' + ms % 26), 0x07);
        console_render();
        machine_test_advance_ms(2);
    }
    viewer_take(v);
    EXPECT_LE(v.view.frames - frames, 11u);
    EXPECT_GE(v.view.frames - frames, 9u);
    // The last change may still be held back by the interval, so one more wait is needed before
    // the screens can agree.
    run_ticks(1);
    EXPECT_TRUE(shows_the_screen(v)) << "the last change follows";
}

TEST_F(ConsoleSocketTest, KeysComeInAsBiosPairsButNotTheDosShell)
{
    TestViewer v;
    ASSERT_TRUE(viewer_connect(v, path));
    run_ticks(1);
    viewer_send_key(v, scan_f7, 0);
    viewer_send_key(v, scan_alt_d, 0);
    viewer_send_key(v, 0x1E, 'a');
    run_ticks(1);
    // Scan code in the high byte, character in the low: 0x1E and 'a' (0x61) make 0x1E61. ALT-D
    // leaves no entry, and the key sent after it still gets through in its place.
    EXPECT_EQ(keys_in_buffer(), (std::vector<uint16_t>{scan_f7 << 8, 0x1E61}));
    viewer_take(v);
    EXPECT_EQ(v.view.bells, 1u) << "ALT-D is refused with the bell";
    EXPECT_EQ(v.view.keyboard, console_keyboard_yours);
}

TEST_F(ConsoleSocketTest, TheViewerThatLastPressedAKeyHoldsTheKeyboardUntilItGoes)
{
    TestViewer first, second;
    ASSERT_TRUE(viewer_connect(first, path));
    ASSERT_TRUE(viewer_connect(second, path));
    run_ticks(1);
    viewer_send_key(first, 0x1E, 'a');
    // One wait between the two viewers' keys fixes which was pressed last. With both pending in
    // the same wait, the result would hang on the order in which viewers are served.
    run_ticks(1);
    viewer_send_key(second, 0x30, 'b');
    run_ticks(1);
    viewer_take(first);
    viewer_take(second);
    EXPECT_EQ(first.view.keyboard, console_keyboard_taken);
    EXPECT_EQ(second.view.keyboard, console_keyboard_yours) << "the last to press a key holds it";
    // Taking the keyboard over from another viewer is no refusal, so no bell sounds.
    EXPECT_EQ(second.view.bells, 0u);
    EXPECT_EQ(keys_in_buffer(), (std::vector<uint16_t>{0x1E61, 0x3062}));

    // The first viewer takes the keyboard back before it closes. Otherwise a viewer that held
    // nothing would be leaving, and the keyboard would rightly stay with the second.
    viewer_send_key(first, 0x1E, 'a');
    run_ticks(1);
    viewer_close(first);
    run_ticks(1);
    viewer_take(second);
    EXPECT_EQ(second.view.keyboard, console_keyboard_free) << "the holder went";
    viewer_send_key(second, 0x30, 'b');
    run_ticks(1);
    viewer_take(second);
    EXPECT_EQ(second.view.keyboard, console_keyboard_yours);
    // The buffer was emptied above, so these are the two new keys: the one from the viewer that
    // has gone is kept.
    EXPECT_EQ(keys_in_buffer(), (std::vector<uint16_t>{0x1E61, 0x3062}));

    // Gives the keyboard up without closing the connection, the other way for it to become free.
    viewer_release(second);
    run_ticks(1);
    viewer_take(second);
    EXPECT_EQ(second.view.keyboard, console_keyboard_free) << "given back";
}

TEST_F(ConsoleSocketTest, GarbageFromAViewerEndsThatViewerOnly)
{
    TestViewer bad, good;
    ASSERT_TRUE(viewer_connect(bad, path));
    ASSERT_TRUE(viewer_connect(good, path));
    run_ticks(1);
    viewer_send_raw(bad, "GET / HTTP/1.0\r\n\r\n");
    // Changed while the bad bytes are pending, so the good viewer has to be served in the same
    // waits that end the other.
    put_text(5, "still served");
    run_ticks(2);
    viewer_take(bad);
    EXPECT_TRUE(bad.closed);
    EXPECT_TRUE(shows_the_screen(good));
    EXPECT_FALSE(good.closed);
    // The text must not be taken for keystrokes on its way to being rejected.
    EXPECT_TRUE(keys_in_buffer().empty());
}

// A full screen of new cells, then the wait that sends it.
void change_every_cell(int round)
{
    for (int row = 1; row <= screen_rows; ++row)
        for (int col = 1; col <= screen_columns; ++col) {
            uint8_t* cell = bios_video_active_page() + ((row - 1) * screen_columns + col - 1) * 2;
            // Consecutive rounds differ in both bytes of every cell: the letter moves on by one
            // and the attribute is the round. Letters repeat after 26 rounds, but the attribute
            // still tells those rounds apart.
            cell[0] = uint8_t('A' + (row + col + round) % 26);
            cell[1] = uint8_t(round);
        }
    machine_idle();
}

TEST_F(ConsoleSocketTest, AViewerThatSendsPartOfAMessageAndThenNothingIsDroppedAfterTenSeconds)
{
    TestViewer stalled, typing;
    ASSERT_TRUE(viewer_connect(stalled, path));
    ASSERT_TRUE(viewer_connect(typing, path));
    run_ticks(1);
    viewer_send_raw(stalled, std::string("\x81\x02", 2));  // a key's header, without its length's high byte
    // The machine has to see the partial message before the clock moves, or the ten seconds would
    // not yet be running.
    run_ticks(1);
    machine_test_advance_ms(9900);
    // A whole message from the other viewer at 9.9 seconds must not give the stalled one more
    // time.
    viewer_send_key(typing, 0x1E, 'a');
    run_ticks(1);
    viewer_take(stalled);
    EXPECT_FALSE(stalled.closed) << "not yet";
    machine_test_advance_ms(100);
    run_ticks(1);
    viewer_take(stalled);
    viewer_take(typing);
    EXPECT_TRUE(stalled.closed);
    EXPECT_FALSE(typing.closed) << "whole messages keep a viewer";
    EXPECT_EQ(keys_in_buffer(), std::vector<uint16_t>{0x1E61});
}

TEST_F(ConsoleSocketTest, AViewerVanishingMidFrameLeavesTheOthersServed)
{
    TestViewer vanishing, staying;
    ASSERT_TRUE(viewer_connect(vanishing, path));
    ASSERT_TRUE(viewer_connect(staying, path));
    int small = 1024;
    setsockopt(vanishing.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    run_ticks(1);
    change_every_cell(1);
    recv(vanishing.fd, nullptr, 0, MSG_DONTWAIT);
    viewer_close(vanishing);  // with part of a frame still on its way
    // The machine runs in this process, so writing to the closed connection must not raise a
    // SIGPIPE with its default action: that would end the whole test program.
    for (int round = 2; round < 6; ++round) {
        change_every_cell(round);
        viewer_take(staying);
    }
    EXPECT_TRUE(shows_the_screen(staying));
    EXPECT_FALSE(staying.closed);
}

TEST_F(ConsoleSocketTest, AViewerThatStopsReadingIsDropped)
{
    TestViewer stuck, reading;
    ASSERT_TRUE(viewer_connect(stuck, path));
    ASSERT_TRUE(viewer_connect(reading, path));
    // Only one of the two viewers reads, so the other's frames pile up. The limit of 400 rounds
    // keeps the loop finite, and it stops early if the reading viewer is lost.
    for (int round = 0; round < 400 && !reading.closed; ++round) {
        change_every_cell(round);
        viewer_take(reading);
    }
    viewer_take(stuck);
    EXPECT_TRUE(stuck.closed) << "dropped once it fell too far behind";
    EXPECT_TRUE(shows_the_screen(reading));
    EXPECT_FALSE(reading.closed);
}

TEST(ConsolePeerCheck, OnlyTheDoorsUserOrTheNamedGroup)
{
    struct Case {
        ConsolePeer peer;
        int64_t group;
        bool allowed;
    };
    // A peer passes with the user id 1000, or with the named group among its groups. Group 1000
    // does not stand in for user 1000, user 0 gets no exception, and the owner needs no
    // membership.
    const Case cases[] = {
        {{1000, {1000}}, console_no_group, true},
        {{1001, {1000}}, console_no_group, false},
        {{0, {0}}, console_no_group, false},
        {{1001, {100, 200}}, 200, true},
        {{1001, {100}}, 200, false},
        {{1000, {}}, 200, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(console_socket_peer_allowed(c.peer, 1000, c.group), c.allowed) << c.peer.uid << " " << c.group;
}

// Through the socket's permissions too, as root can: the check itself must refuse.
TEST_F(ConsoleSocketTest, AViewerOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can connect as another user";
    // Others need search permission on the directory and write permission on the socket to
    // connect. Without both, the system would turn the child away and the machine's own check
    // would not be reached.
    chmod(dir.path.c_str(), 0711);
    chmod(path.c_str(), 0666);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        TestViewer v;
        // The user id changes before connecting, because the system records a peer's credentials
        // at the moment it connects.
        if (setuid(nobody) != 0 || !viewer_connect(v, path))
            _exit(2);
        (void)!write(ready[1], "c", 1);
        pollfd p{v.fd, POLLIN, 0};
        char byte;
        // Passes only if the connection ends with no byte sent: a greeting would make recv return
        // 1. _exit skips the destructors, so the child does not delete the scratch directory its
        // parent is using.
        _exit(poll(&p, 1, 30000) == 1 && recv(v.fd, &byte, 1, 0) == 0 ? 0 : 1);
    }
    // With the parent's write end closed, a child that fails early makes the read below return 0
    // instead of blocking for ever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    run_ticks(2);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "closed without a word";
}

TEST(ConsoleSocketOpen, ANamedGroupGetsTheSocketToo)
{
    ScratchDir dir;
    std::string path = dir.path + "/console.sock";
    std::string error;
    // The group is given by number here. It is the process's own, so the socket can be handed to
    // it without root.
    ASSERT_TRUE(console_socket_open(path, std::to_string(getegid()), error)) << error;
    struct stat st { };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, getegid());
    console_socket_close();
}

TEST(ConsoleSocketOpen, WrongPlacesAreRefusedWithTheReason)
{
    ScratchDir dir;
    std::string error;
    write_file(dir.path + "/file", "x");
    EXPECT_FALSE(console_socket_open(dir.path + "/file", "", error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_FALSE(console_socket_open(dir.path + "/missing/console.sock", "", error));
    EXPECT_NE(error.find("no directory"), std::string::npos) << error;
    EXPECT_FALSE(console_socket_open(dir.path + "/console.sock", "no-such-group-here", error));
    EXPECT_NE(error.find("no such group"), std::string::npos) << error;

    std::string open_to_all = dir.path + "/open";
    std::filesystem::create_directory(open_to_all);
    // The mode is set explicitly, since the umask would take bits away from a newly created
    // directory.
    ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
    EXPECT_FALSE(console_socket_open(open_to_all + "/console.sock", "", error));
    EXPECT_NE(error.find("may be written by others"), std::string::npos) << error;
    ASSERT_EQ(chmod(open_to_all.c_str(), 0770), 0);
    EXPECT_FALSE(console_socket_open(open_to_all + "/console.sock", "", error));
    // In a sticky directory others may add entries but not remove or rename this user's, so the
    // socket cannot be swapped and the place is accepted.
    ASSERT_EQ(chmod(open_to_all.c_str(), 01777), 0);
    EXPECT_TRUE(console_socket_open(open_to_all + "/console.sock", "", error)) << "sticky: " << error;
    console_socket_close();

    std::string theirs = dir.path + "/theirs";
    std::filesystem::create_directory(theirs);
    // Root can give a directory away. Any other user takes the root directory, which already
    // belongs to somebody else.
    if (geteuid() == 0)
        ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    else
        theirs = "/";
    EXPECT_FALSE(console_socket_open(theirs + "/console.sock", "", error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

TEST(ConsoleSocketOpen, AStaleSocketIsTakenOverAndALiveOneIsNot)
{
    ScratchDir dir;
    std::string path = dir.path + "/console.sock";
    // A plain listening socket plays the other machine: connections to it succeed, which is what
    // marks it as live.
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(other, 1), 0);
    std::string error;
    EXPECT_FALSE(console_socket_open(path, "", error));
    EXPECT_NE(error.find("another machine serves"), std::string::npos) << error;
    close(other);  // its socket stays behind, answering nobody
    EXPECT_TRUE(console_socket_open(path, "", error)) << error;
    TestViewer v;
    EXPECT_TRUE(viewer_connect(v, path));
    console_socket_close();
}

TEST(ConsoleSetting, WrongValuesAreNamed)
{
    struct Case {
        const char* console;
        const char* group;
    };
    // The kind without a path, an unknown kind, and a group where no socket is asked for.
    const Case cases[] = {{"socket:", nullptr}, {"sockets", nullptr}, {"none", "bbs"}, {nullptr, "bbs"}};
    for (const Case& c : cases) {
        settings_for_test({{"KELV_CONSOLE", c.console}, {"KELV_CONSOLE_GROUP", c.group}});
        std::string error;
        EXPECT_FALSE(machine_configure(error)) << (c.console ? c.console : "-");
        // This also matches KELV_CONSOLE_GROUP, so a message naming either setting will do.
        EXPECT_NE(error.find("KELV_CONSOLE"), std::string::npos) << error;
    }
}

}  // namespace
