#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int wait_ms = 10000;

// A node with a TriBBS tree: the door in C:\, the drop file in C:\NODE1, the
// TriBBS node directory C:\TRIBBS, the main directory C:\BBS, warnings into
// conference 1.
class PostingProcessTest : public ::testing::Test {
protected:
    ScratchDir dir;
    FixtureTree tree;

    void make_node()
    {
        fs::create_directory("node1");
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "Test Sysop", "0", "C:\\TRIBBS", "0", "1"}));
        write_file("node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "0",
                              "0", "x", "x", "N", "x", "x", "JD"}));
        write_file("kelv.cop", "TITLE\r\n");
        write_file("kelv.msg", "Hello\r\n");
        tree = fixture_make_tree(dir.path + "/bbs", "C:\\BBS", dir.path + "/tribbs", 2,
                                 {{"Test Sysop", ""}, {"John Doe", ""}});
    }

    PtyHandle start()
    {
        return pty_start({KELV_BIN_DIR "/kelv",
                          {"KELV.CFG"},
                          {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_DRIVE_C=" + dir.path},
                          dir.path});
    }

    // Three wrong answers; the posting follows.
    static void fail_the_test(PtyTerminal& t)
    {
        ASSERT_TRUE(pty_wait_for_text(t, "-=Hit-A-Key=-")) << pty_screen_dump(t);
        pty_send(t, " ");
        ASSERT_TRUE(pty_wait_for_text(t, "Your Daily Test today is")) << pty_screen_dump(t);
        pty_send(t, "\r");
        ASSERT_TRUE(pty_wait_for_text(t, "Incorrect! You only get 3 trys!")) << pty_screen_dump(t);
        pty_send(t, "\r\r");
    }
};

// Until the file holds exactly size bytes, on the change events of its
// directory; false when the time is up first.
bool wait_for_size(const std::string& path, uintmax_t size)
{
    int events = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(events, fs::path(path).parent_path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool reached = false;
    for (;;) {
        std::error_code error;
        if (fs::file_size(path, error) == size && !error) {
            reached = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready{events, POLLIN, 0};
        if (poll(&ready, 1, int(left.count())) > 0) {
            char drained[4096];
            [[maybe_unused]] ssize_t n = read(events, drained, sizeof drained);
        }
    }
    close(events);
    return reached;
}

// While another node holds the conference's record, the posting has its
// text in and waits to take the message number: a termination signal then
// waits for the posting to end, and ends the door as ever.
TEST_F(PostingProcessTest, ATerminationSignalLetsThePostingEnd)
{
    for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(signal_number));
        make_node();
        int other_node = open(tree.mconf().c_str(), O_RDWR | O_CLOEXEC);
        struct flock conference = {};
        conference.l_type = F_WRLCK;
        conference.l_whence = SEEK_SET;
        conference.l_start = 0;
        conference.l_len = off_t(fixture_conference_size);
        ASSERT_EQ(fcntl(other_node, F_OFD_SETLK, &conference), 0);

        PtyHandle t = start();
        ASSERT_TRUE(t);
        fail_the_test(*t);
        ASSERT_TRUE(wait_for_size(tree.texts(1), 7)) << pty_screen_dump(*t);
        pty_signal(*t, signal_number);
        close(other_node);
        ASSERT_TRUE(pty_wait_exit(*t, wait_ms)) << pty_screen_dump(*t);

        EXPECT_EQ(pty_exit_status(*t), 0);
        ASSERT_EQ(fixture_file_size(tree.headers(1)), int64_t(fixture_header_size));
        std::string header = fixture_record(tree.headers(1), fixture_header_size, 1);
        EXPECT_EQ(fixture_i32(header, 303), 1);
        EXPECT_EQ(fixture_i32(header, 299), 7);
        EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), 1);
        EXPECT_EQ(fixture_i32(fixture_record(tree.users(), fixture_user_size, 1), 448), 1);
        EXPECT_EQ(fixture_u16(fixture_record(tree.spm(), fixture_spm_size, 2 + 1), 8), 1);
        EXPECT_EQ(fixture_u16(fixture_record(tree.sysdat1(), fixture_sysdat1_size, 1), 1431), 1);
        fs::remove_all("bbs");
        fs::remove_all("tribbs");
        fs::remove_all("node1");
    }
}

}  // namespace
