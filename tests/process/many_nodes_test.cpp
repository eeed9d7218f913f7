// Sixteen nodes posting into one conference at the same moment, each a
// process of the machine (tests/probe/posting_probe), in rounds: every
// message whole and in the order of its number, no update lost. The nodes
// run on the host's clock, sped up, for a wait for a lock that another
// process holds takes real time however the machine counts it.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int nodes = 16;
constexpr int messages_before = 3;

constexpr int rounds = 5;  // a lost update needs two nodes at the same instant: more chances

class ManyNodesTest : public ::testing::Test {
protected:
    ScratchDir scratch;

    std::string host(const std::string& relative) const { return scratch.path + "/" + relative; }

    // Starts the posting on every node at the same moment; true when all of
    // them posted.
    bool post_from_every_node()
    {
        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0)
            return false;
        std::vector<Child> children;
        for (int node = 0; node < nodes; ++node)
            children.push_back(child_start({KELV_BIN_DIR "/posting_probe",
                                            {"C:\\NODE1", "1", "John Doe", "The Sysop"},
                                            {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none",
                                             "KELV_CLOCK_RATE=600"},  // a second of waiting in 1.7 ms
                                            scratch.path,
                                            hold[0]}));
        std::string go(nodes, 'g');
        bool all = write(hold[1], go.data(), go.size()) == ssize_t(go.size());
        close(hold[0]);
        close(hold[1]);
        for (Child& child : children) {
            child_finish(child);
            EXPECT_EQ(child.status, 0) << child.output;
            all = all && child.status == 0;
        }
        return all;
    }
};

TEST_F(ManyNodesTest, SixteenNodesPostingAtOnceIntoOneConference)
{
    FixtureTree tree =
        fixture_make_tree(host("BBS"), "C:\\BBS", host("NODE1"), 2, {{"The Sysop", ""}, {"John Doe", ""}});
    fixture_add_messages(tree, 1, messages_before);
    std::string template_text, stored_text;
    for (int line = 0; line < 150; ++line) {
        std::string text = "line " + std::to_string(line) + " " + std::string(190, char('A' + line % 26));
        template_text += text + "\r\n";
        stored_text += text + "\r";
    }
    write_file(host("kelv.msg"), template_text);
    std::string system = fixture_record(tree.sysdat1(), fixture_sysdat1_size, 1);
    fixture_set_u16(system, 1431, 500);
    fixture_put_record(tree.sysdat1(), fixture_sysdat1_size, 1, system);

    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int32_t before = messages_before + (round - 1) * nodes;
        int64_t text_before = fixture_file_size(tree.texts(1));
        ASSERT_TRUE(post_from_every_node());

        // 16 new headers in the order of their numbers, their texts one
        // after another.
        ASSERT_EQ(fixture_file_size(tree.headers(1)), int64_t(before + nodes) * 1024);
        std::string texts = read_file(tree.texts(1));
        std::set<int32_t> offsets;
        int64_t text_bytes = 0;
        for (int n = before + 1; n <= before + nodes; ++n) {
            std::string h = fixture_record(tree.headers(1), fixture_header_size, n);
            EXPECT_EQ(fixture_i32(h, 303), n) << "record " << n;
            int32_t offset = fixture_i32(h, 295);
            int32_t length = fixture_i32(h, 299);
            EXPECT_EQ(length, int32_t(stored_text.size() + 1));
            EXPECT_EQ(texts.substr(size_t(offset), size_t(length)), stored_text + '\0') << "record " << n;
            offsets.insert(offset);
            text_bytes += length;
        }
        EXPECT_EQ(offsets.size(), size_t(nodes));
        EXPECT_EQ(int64_t(texts.size()), text_before + text_bytes) << "no text overwritten";

        int32_t posted = round * nodes;
        EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), before + nodes);
        EXPECT_EQ(fixture_i32(fixture_record(tree.users(), fixture_user_size, 1), 448), posted);
        EXPECT_EQ(fixture_u16(fixture_record(tree.spm(), fixture_spm_size, 2 + 1), 8), posted);
        EXPECT_EQ(fixture_u16(fixture_record(tree.sysdat1(), fixture_sysdat1_size, 1), 1431), 500 + posted);
    }
}

// A record that another node holds through the posting's whole wait, but
// changes, is busy, not held for ever: the posting waits on. The holder
// keeps the conference's record locked and changes a byte of it each time
// the waiting node looks at it, three times, then lets go.
TEST_F(ManyNodesTest, ARecordOtherNodesKeepChangingIsWaitedFor)
{
    FixtureTree tree =
        fixture_make_tree(host("BBS"), "C:\\BBS", host("NODE1"), 1, {{"The Sysop", ""}, {"John Doe", ""}});
    write_file(host("kelv.msg"), "Hello\r\n");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(tree.mconf().c_str(), O_RDWR);
        struct flock record = {};
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        record.l_len = off_t(fixture_conference_size);
        int events = inotify_init();
        bool held = fd >= 0 && fcntl(fd, F_OFD_SETLK, &record) == 0 && events >= 0 &&
            inotify_add_watch(events, tree.mconf().c_str(), IN_ACCESS) >= 0;
        if (write(ready[1], held ? "y" : "n", 1) != 1 || !held)
            _exit(1);
        alignas(inotify_event) char buf[4096];
        for (char changes = 1; changes <= 3; ++changes) {
            if (read(events, buf, sizeof buf) <= 0 || pwrite(fd, &changes, 1, 1000) != 1)
                _exit(1);
        }
        _exit(0);  // the lock goes with the process
    }
    char answer = 'n';
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    Child node = child_run({KELV_BIN_DIR "/posting_probe",
                            {"C:\\NODE1", "1", "John Doe", "The Sysop"},
                            {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=600"},
                            scratch.path});
    kill(holder, SIGKILL);  // gone already, unless the node gave up on it
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(node.status, 0) << node.output;
    EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), 1);
}

}  // namespace
