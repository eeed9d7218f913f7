// Many nodes posting into one conference while a driver ends some of them
// in the middle: SIGKILL at random moments, or SIGTERM once their posting
// has begun. The moments are counted in the file events of the tree, not in
// time, from a seed that a failure prints. After each round tribbs_check
// finds no damage, and every node that finished its posting has its header.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int nodes = 32;
constexpr int kill_rounds = 8;
constexpr int term_rounds = 2;
constexpr int victims = 16;             // of the nodes in a SIGKILL round
constexpr int events_per_posting = 45;  // about what one posting makes the tree report
constexpr int hang_limit_ms = 120000;   // a round that has seen nothing for this long hangs
constexpr uint32_t first_seed = 20261222;
const char* const posted = "Warning Inserted into Message Base!";
const char* const posting_begun = "C:\\NODE1..";  // the posting's first output

struct Kill {
    int64_t at_event;
    int node;
};

struct RoundResult {
    std::vector<Child> nodes;
    std::set<int> signalled;
    Child check_meanwhile;  // tribbs_check run while the nodes posted
};

class NodeKillTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    FixtureTree tree;
    int events_fd = -1;

    void SetUp() override
    {
        tree = fixture_make_tree(scratch.path + "/BBS", "C:\\BBS", scratch.path + "/NODE1", 1,
                                 {{"The Sysop", ""}, {"John Doe", ""}});
        fixture_add_messages(tree, 1, 3);
        std::string text;
        for (int line = 0; line < 120; ++line)
            text += "line " + std::to_string(line) + " " + std::string(100, char('a' + line % 26)) + "\r\n";
        write_file(scratch.path + "/kelv.msg", text);
        events_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(events_fd, 0);
        uint32_t mask = IN_ACCESS | IN_MODIFY | IN_OPEN | IN_CLOSE;
        for (const std::string& dir : {tree.main_dir, tree.main_dir + "/MWORK", scratch.path + "/NODE1"})
            ASSERT_GE(inotify_add_watch(events_fd, dir.c_str(), mask), 0);
    }

    void TearDown() override { close(events_fd); }

    std::vector<std::string> machine_env() const
    {
        // Waits for a lock take a second each on the DOS clock: let them pass quickly.
        return {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"};
    }

    static std::string caller(int round, int node)
    {
        return "Round " + std::to_string(round) + " Node " + std::to_string(node);
    }

    // The events the kernel has queued since the last call.
    int64_t take_events()
    {
        alignas(inotify_event) char buf[16384];
        int64_t count = 0;
        for (ssize_t n; (n = read(events_fd, buf, sizeof buf)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                ++count;
            }
        }
        return count;
    }

    // All nodes start at once; each kill is sent when the tree has reported
    // its number of events and the node's posting has begun, and
    // tribbs_check runs once half the nodes have ended.
    RoundResult run_round(int round, std::vector<Kill> kills, int signal_number)
    {
        RoundResult result;
        int hold[2];
        EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
        for (int node = 0; node < nodes; ++node) {
            result.nodes.push_back(child_start({KELV_BIN_DIR "/posting_probe",
                                                {"C:\\NODE1", "1", caller(round, node), "The Sysop"},
                                                machine_env(),
                                                scratch.path,
                                                hold[0]}));
        }
        take_events();
        std::string go(nodes, 'g');
        EXPECT_EQ(write(hold[1], go.data(), go.size()), ssize_t(go.size()));
        close(hold[0]);
        close(hold[1]);

        bool check_started = false;
        int64_t events = 0;
        for (;;) {
            std::vector<pollfd> ready{{events_fd, POLLIN, 0}};
            for (Child& child : result.nodes)
                if (child.out_fd >= 0)
                    ready.push_back({child.out_fd, POLLIN, 0});
            if (ready.size() == 1)
                break;
            if (poll(ready.data(), nfds_t(ready.size()), hang_limit_ms) == 0) {
                ADD_FAILURE() << "the nodes hang";
                for (Child& child : result.nodes)
                    kill(child.pid, SIGKILL);
            }
            events += take_events();
            for (Child& child : result.nodes)
                child_read(child);
            int ended = int(std::count_if(result.nodes.begin(), result.nodes.end(),
                                          [](const Child& child) { return child.out_fd < 0; }));
            if (!check_started && ended >= nodes / 2) {
                result.check_meanwhile =
                    child_start({KELV_BIN_DIR "/tribbs_check", {"C:\\BBS"}, machine_env(), scratch.path});
                check_started = true;
            }
            std::erase_if(kills, [&](const Kill& k) {
                Child& victim = result.nodes[size_t(k.node)];
                if (events < k.at_event || victim.out_fd < 0)
                    return victim.out_fd < 0;
                if (victim.output.find(posting_begun) == std::string::npos)
                    return false;
                kill(victim.pid, signal_number);
                result.signalled.insert(k.node);
                return true;
            });
        }
        for (Child& child : result.nodes)
            child_finish(child);
        if (check_started)
            child_finish(result.check_meanwhile);
        return result;
    }

    // The recipients of the conference's headers, with how often each.
    std::map<std::string, int> recipients() const
    {
        std::map<std::string, int> names;
        int64_t count = fixture_file_size(tree.headers(1)) / int64_t(fixture_header_size);
        for (int64_t n = 1; n <= count; ++n)
            ++names[fixture_text(fixture_record(tree.headers(1), fixture_header_size, n), 61, 61)];
        return names;
    }

    // No damage, now and while the nodes posted; every node that posted has
    // one header, and a node that was not stopped posted. The check's report.
    std::string expect_whole_base(int round, const RoundResult& result)
    {
        Child check = child_run({KELV_BIN_DIR "/tribbs_check", {"C:\\BBS"}, machine_env(), scratch.path});
        EXPECT_LE(check.status, 1) << check.output;
        EXPECT_LE(result.check_meanwhile.status, 1) << result.check_meanwhile.output;
        EXPECT_GE(result.check_meanwhile.status, 0) << "tribbs_check ran while the nodes posted";
        std::map<std::string, int> names = recipients();
        for (int node = 0; node < nodes; ++node) {
            const Child& child = result.nodes[size_t(node)];
            bool completed = child.output.find(posted) != std::string::npos;
            SCOPED_TRACE("node " + std::to_string(node) + ": " + child.output);
            if (completed)
                EXPECT_EQ(names[caller(round, node)], 1) << "its header, once";
            else
                EXPECT_LE(names[caller(round, node)], 1);
            if (!result.signalled.count(node)) {
                EXPECT_TRUE(completed);
                EXPECT_EQ(child.status, 0);
            }
        }
        return check.output;
    }
};

TEST_F(NodeKillTest, NodesKilledAtRandomMomentsLeaveNoDamage)
{
    int killed = 0;
    std::string report;
    for (int round = 1; round <= kill_rounds; ++round) {
        uint32_t seed = first_seed + uint32_t(round);
        SCOPED_TRACE("SIGKILL round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::vector<int> order(nodes);
        for (int node = 0; node < nodes; ++node)
            order[size_t(node)] = node;
        std::shuffle(order.begin(), order.end(), random);
        std::uniform_int_distribution<int64_t> moment(0, int64_t(nodes) * events_per_posting * 3 / 4);
        std::vector<Kill> kills;
        for (int i = 0; i < victims; ++i)
            kills.push_back({moment(random), order[size_t(i)]});
        RoundResult result = run_round(round, kills, SIGKILL);
        for (int node : result.signalled)
            killed += result.nodes[size_t(node)].status == 128 + SIGKILL;
        report = expect_whole_base(round, result);
    }
    EXPECT_GT(killed, 0) << "no node was killed in the middle";
    RecordProperty("nodes_killed", killed);
    // Texts of nodes killed between their text and their header.
    int leftovers = 0;
    for (size_t at = 0; (at = report.find("leftover:", at)) != std::string::npos; ++at)
        ++leftovers;
    RecordProperty("leftovers", leftovers);
}

TEST_F(NodeKillTest, NodesSignalledToEndFinishTheirPosting)
{
    for (int round = 1; round <= term_rounds; ++round) {
        uint32_t seed = first_seed + 100 + uint32_t(round);
        SCOPED_TRACE("SIGTERM round " + std::to_string(round) + ", seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int64_t> moment(0, int64_t(nodes) * events_per_posting * 3 / 4);
        std::vector<Kill> kills;
        for (int node = 0; node < nodes; ++node)
            kills.push_back({moment(random), node});
        RoundResult result = run_round(round, kills, SIGTERM);
        expect_whole_base(round, result);
        for (int node : result.signalled) {
            const Child& child = result.nodes[size_t(node)];
            EXPECT_NE(child.output.find(posted), std::string::npos) << "node " << node << ": " << child.output;
            EXPECT_EQ(child.status, 0) << "node " << node;
        }
    }
}

}  // namespace
