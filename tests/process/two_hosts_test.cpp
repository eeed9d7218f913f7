// Nodes on two hosts posting into one TriBBS tree on a network file system.
// tests/two_hosts.sh makes the hosts (a GlusterFS volume mounted by two FUSE
// clients, each in a network namespace of its own) and runs these tests with
// KELV_TWO_HOSTS="MOUNT1 MOUNT2", the two hosts' views of one volume, and
// KELV_TWO_HOSTS_SETTINGS "exact" (the settings a shared base needs) or
// "defaults" (GlusterFS's own, which lose updates). Without them the tests
// are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

// Two hosts with 16 nodes each make 32 postings a round.
constexpr int hosts = 2;
constexpr int nodes_per_host = 16;
// Five minutes: in run_probes, how long all nodes together may stay silent; in the door test, how
// long one caller waits for its line to close.
constexpr int hang_limit_ms = 300000;
constexpr int door_wait_ms = 60000;
// Offsets in the records, as the BBS lays them out.
constexpr size_t header_to_name = 61, header_name_size = 61;
// Four counters that look() reads back. A posting adds one to the first three, which are shared by
// all nodes and so show a lost update; the last is kept for each user.
constexpr size_t conference_last_number = 47;
constexpr size_t system_message_counter = 1431;
constexpr size_t user_messages_posted = 448;
constexpr size_t spm_messages_waiting = 8;
// The sign of a finished posting in a node's output. The text after it, posting_begun, comes
// earlier and tells the kill rounds when to strike.
const char* const posted = "Warning Inserted into Message Base!";
const char* const posting_begun = "C:\\NODE1..";
const char* const sysop = "The Sysop";

// A node's part in a round.
struct NodeRun {
    // Counts from 0, as the index into mounts; callers' names and directories count hosts from 1.
    int host;
    std::string caller;
    Child child;
    // Set when the test killed the node itself. look() then no longer demands that it posted or
    // ended with status 0.
    bool signalled = false;
};

class TwoHostsTest : public ::testing::Test {
protected:
    std::string mounts[hosts];
    std::string settings;
    std::string tree_name;  // below each mount
    // Its paths are host 1's; on_host2 turns them into host 2's for reading back.
    FixtureTree tree;       // through host 1's mount
    // In the order of the user records, the sysop first, so a caller's index plus 1 is its record
    // number.
    std::vector<std::string> callers;
    // Carried from one look() to the next: each round is judged by what it added, so look() must
    // follow every round, in order.
    int64_t headers_before = 0;

    void SetUp() override
    {
        // Both variables are needed. A skip or failed assertion in SetUp keeps the test's body
        // from running.
        const char* given = std::getenv("KELV_TWO_HOSTS");
        const char* chosen = std::getenv("KELV_TWO_HOSTS_SETTINGS");
        if (!given || !chosen)
            GTEST_SKIP() << "run by tests/two_hosts.sh, which makes the two hosts";
        std::istringstream in(given);
        in >> mounts[0] >> mounts[1];
        settings = chosen;
        ASSERT_FALSE(mounts[1].empty()) << "KELV_TWO_HOSTS names two mounts";
    }

    // A fresh tree with room for the callers of the given rounds, each a user.
    void make_tree(const std::string& name, int rounds)
    {
        // Must be set before drive() is used. make_tree is called once in a test, since it appends
        // to callers without clearing it.
        tree_name = name;
        // The sysop is user 1, then come the callers by round, host and node. With 16 nodes a
        // host, the first caller of host 2 in round 1 is user 1 + 16 + 1 = 18.
        std::vector<FixtureUser> users{{sysop, ""}};
        for (int round = 1; round <= rounds; ++round) {
            for (int host = 0; host < hosts; ++host) {
                for (int node = 0; node < nodes_per_host; ++node)
                    users.push_back({caller(round, host, node), ""});
            }
        }
        for (const FixtureUser& user : users)
            callers.push_back(user.name);
        // Everything is written through host 1's mount; host 2 gets to see it through the volume.
        std::string root = mounts[0] + "/" + name;
        std::filesystem::create_directories(root);
        tree = fixture_make_tree(root + "/BBS", "C:\\BBS", root + "/NODE1", 1, users);
        write_file(root + "/kelv.msg", template_text());
    }

    static std::string template_text()
    {
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += "line " + std::to_string(line) + " " + std::string(60, char('a' + line % 26)) + "\r\n";
        return text;
    }

    // caller(1, 0, 4) is "Caller R1 H1 N5". Each name is used for one posting in one round, so the
    // headers addressed to it can be counted. Other code reads the node number back from behind
    // the last 'N'.
    static std::string caller(int round, int host, int node)
    {
        return "Caller R" + std::to_string(round) + " H" + std::to_string(host + 1) + " N" + std::to_string(node + 1);
    }

    // What this host's nodes see as C:. Both hosts thus use the same DOS paths for the same files,
    // each through its own mount.
    std::string drive(int host) const { return mounts[host] + "/" + tree_name; }

    std::vector<std::string> node_env(int host, const char* rate) const
    {
        return {"KELV_DRIVE_C=" + drive(host), "KELV_CONSOLE=none", std::string("KELV_CLOCK_RATE=") + rate};
    }

    // Every node of both hosts starts at once; on_output sees each node's
    // output as it comes.
    template <typename OnOutput> std::vector<NodeRun> run_probes(int round, const char* rate, OnOutput on_output)
    {
        std::vector<NodeRun> runs;
        // The starting gate: each node is given the read end, and the pipe stays empty until the
        // last one is started.
        int hold[2];
        EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
        for (int host = 0; host < hosts; ++host) {
            for (int node = 0; node < nodes_per_host; ++node) {
                std::string name = caller(round, host, node);
                runs.push_back({host, name,
                                child_start({KELV_BIN_DIR "/posting_probe",
                                             {"C:\\NODE1", "1", name, sysop},
                                             node_env(host, rate),
                                             drive(host),
                                             hold[0]})});
            }
        }
        // One byte for each node, 32 in all, which a pipe takes in a single write without
        // blocking.
        std::string go(runs.size(), 'g');
        EXPECT_EQ(write(hold[1], go.data(), go.size()), ssize_t(go.size()));
        close(hold[0]);
        close(hold[1]);
        for (;;) {
            // Built anew each turn from the outputs still open. A node whose output has ended
            // drops out, and the loop is over when none is left.
            std::vector<pollfd> ready;
            for (NodeRun& run : runs) {
                if (run.child.out_fd >= 0)
                    ready.push_back({run.child.out_fd, POLLIN, 0});
            }
            if (ready.empty())
                break;
            // Zero means that no node wrote or closed anything for the whole limit. They are all
            // killed, which closes their outputs and lets the loop come to its end by the usual
            // way.
            if (poll(ready.data(), nfds_t(ready.size()), hang_limit_ms) == 0) {
                ADD_FAILURE() << "the nodes hang";
                for (NodeRun& run : runs)
                    kill(run.child.pid, SIGKILL);
            }
            for (NodeRun& run : runs) {
                child_read(run.child);
                // Called for every node on every turn, also when it had nothing new or has already
                // closed. A callback that acts once must remember that it did.
                on_output(run);
            }
        }
        // Comes after all outputs are read to the end, and fills in the exit statuses that look()
        // judges.
        for (NodeRun& run : runs)
            child_finish(run.child);
        return runs;
    }

    // What a round left in the base, read through host 2's mount.
    struct Findings {
        // The exit status of tribbs_check: 0 clean, 1 leftovers, 2 damage, 3 not checked.
        int check_status;
        std::string check_output;
        std::vector<std::string> faults;  // what is not exact
    };

    // Swaps the front of the path: with mounts /a and /b and the tree "probes", /a/probes/BBS/X
    // becomes /b/probes/BBS/X. The path must therefore begin with drive(0), as those of tree do.
    std::string on_host2(const std::string& host1_path) const { return drive(1) + host1_path.substr(drive(0).size()); }

    // Compares what the nodes said with what the base holds. It collects the differences instead
    // of failing, because one test expects them. counters_exact is false for rounds with killed
    // nodes.
    Findings look(const std::vector<NodeRun>& runs, bool counters_exact)
    {
        Findings found;
        Child check = child_run({KELV_BIN_DIR "/tribbs_check", {"C:\\BBS"}, node_env(1, "3600"), drive(1)});
        found.check_status = check.status;
        found.check_output = check.output;
        std::string headers = read_file(on_host2(tree.headers(1)));
        // A partial record at the end is not counted here; tribbs_check reports that one as
        // damage.
        int64_t count = int64_t(headers.size() / fixture_header_size);
        std::map<std::string, int> names;
        for (int64_t n = 0; n < count; ++n)
            ++names[fixture_text(headers.substr(size_t(n) * fixture_header_size, fixture_header_size), header_to_name,
                                 header_name_size)];
        int inserted = 0;
        for (const NodeRun& run : runs) {
            bool said = run.child.output.find(posted) != std::string::npos;
            inserted += said;
            // A node that claims success must have exactly one header. None is a posting
            // overwritten by another, two a posting made twice; a name without headers reads as 0
            // from the map.
            if (said && names[run.caller] != 1) {
                found.faults.push_back(run.caller + " said \"Warning Inserted\" and has " +
                                       std::to_string(names[run.caller]) + " headers");
            }
            // The other direction: a node left alone must have claimed success and ended with 0. A
            // killed one may have got to any point.
            if (!run.signalled && (!said || run.child.status != 0)) {
                found.faults.push_back(run.caller + " did not post (status " + std::to_string(run.child.status) +
                                       "): " + run.child.output);
            }
        }
        // 32 after a first full round, 64 after the second. The count really found becomes the
        // next start, so headers of killed nodes that never reported are included from then on.
        int64_t total = headers_before + inserted;
        headers_before = count;
        // Follows the update of headers_before, which the next round needs in any case. A node
        // killed between two writes may leave the counters apart, so they are not compared.
        if (!counters_exact)
            return found;
        auto expect = [&](const std::string& what, int64_t value, int64_t wanted) {
            if (value != wanted)
                found.faults.push_back(what + " is " + std::to_string(value) + ", not " + std::to_string(wanted));
        };
        expect("the number of headers", count, total);
        expect("the conference's last message number",
               fixture_i32(fixture_record(on_host2(tree.mconf()), fixture_conference_size, 1), conference_last_number),
               total);
        expect("the system's message counter",
               fixture_u16(fixture_record(on_host2(tree.sysdat1()), fixture_sysdat1_size, 1), system_message_counter),
               total);
        // User record 1 is the sysop, in whose name all the warnings are posted.
        expect("the sysop's posted messages",
               fixture_i32(fixture_record(on_host2(tree.users()), fixture_user_size, 1), user_messages_posted), total);
        for (const NodeRun& run : runs) {
            // The position in callers, from 0, plus 1 for the record number: the first caller sits
            // at index 1 and is user 2.
            int64_t user = std::find(callers.begin(), callers.end(), run.caller) - callers.begin() + 1;
            // Exactly 1, as each caller takes part in one round and gets one warning there.
            expect(run.caller + "'s waiting messages",
                   fixture_u16(fixture_record(on_host2(tree.spm()), fixture_spm_size, user), spm_messages_waiting), 1);
        }
        return found;
    }

    // worst_status is 0 where all nodes ran to their end, and 1 where killed ones may leave texts
    // without headers. Damage, 2, is never accepted.
    static void expect_exact(const Findings& found, int worst_status)
    {
        EXPECT_GE(found.check_status, 0);
        EXPECT_LE(found.check_status, worst_status) << found.check_output;
        for (const std::string& fault : found.faults)
            ADD_FAILURE() << fault;
    }
};

// Rounds of 16 + 16 postings, then rounds in which 8 of host 1's nodes are
// killed once their posting has begun.
TEST_F(TwoHostsTest, PostingsFromBothHostsAreExact)
{
    if (settings != "exact")
        GTEST_SKIP() << "for the settings a shared base needs";
    // Four rounds of 32 callers, with the sysop 129 users. The tree is made for all of them at
    // once, as no users are added later.
    constexpr int rounds = 2, kill_rounds = 2, victims = 8;
    make_tree("probes", rounds + kill_rounds);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<NodeRun> runs = run_probes(round, "3600", [](NodeRun&) {});
        expect_exact(look(runs, true), 0);
    }
    for (int round = rounds + 1; round <= rounds + kill_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", with SIGKILL");
        std::vector<NodeRun> runs = run_probes(round, "3600", [&](NodeRun& run) {
            // "Caller R3 H1 N12" gives 12 - 1 = 11, which is no victim; N1 to N8 on host 1 are.
            int node = std::stoi(run.caller.substr(run.caller.rfind('N') + 1)) - 1;
            // Strikes once per node, after its posting has begun and while its output is open, so
            // the kill may land anywhere between the first write and the end.
            if (run.host == 0 && node < victims && !run.signalled && run.child.out_fd >= 0 &&
                run.child.output.find(posting_begun) != std::string::npos) {
                kill(run.child.pid, SIGKILL);
                run.signalled = true;
            }
        });
        expect_exact(look(runs, false), 1);
    }
}

// Real doors, 16 on each host, at the real clock rate: each caller fails the
// daily test; the last wrong answers go to all of them at once, so their
// template copies and postings race.
TEST_F(TwoHostsTest, DoorsOnBothHostsPostEveryWarning)
{
    if (settings != "exact")
        GTEST_SKIP() << "for the settings a shared base needs";
    make_tree("doors", 1);
    // Holds the door's process together with the caller's end of its line; look() later takes just
    // the NodeRun.
    struct Door {
        NodeRun run;
        CallerHandle caller;
    };
    std::vector<Door> doors;
    for (int host = 0; host < hosts; ++host) {
        for (int node = 0; node < nodes_per_host; ++node) {
            std::string name = caller(1, host, node);
            std::string dir = "DOOR" + std::to_string(host + 1) + "_" + std::to_string(node + 1);
            // Made through host 1's mount for the doors of both hosts. Those of host 2 start in
            // the same directory seen through their own mount.
            std::string path = drive(0) + "/" + dir;
            std::filesystem::create_directory(path);
            write_file(path + "/kelv.cfg",
                       dos_lines({"TRIBBS", "C:\\" + dir, "Two Hosts BBS", sysop, "0", "C:\\NODE1", "0", "1"}));
            write_file(path + "/TRIBBS.SYS",
                       dos_lines({"1", name, "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                                  "38400", "x", "x", "N", "x", "x", "X"}));
            write_file(path + "/kelv.cop", "TITLE\r\n");
            write_file(path + "/kelv.msg", template_text());
            CallerConnection line = caller_connection();
            ASSERT_TRUE(line.caller);
            std::vector<std::string> env = node_env(host, "1");
            env.push_back("KELV_COM1=fd:" + std::to_string(line.door_fd) + ",telnet");
            Child child = child_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, env, drive(host) + "/" + dir});
            // The door has its own copy by now. Were this one left open, the line would not close
            // when the door ends, and caller_wait_closed below would wait in vain.
            close(line.door_fd);
            doors.push_back({{host, name, child}, std::move(line.caller)});
        }
    }
    // Brings the callers one by one to the same point: one wrong answer, an empty line, given out
    // of the three allowed. Each then waits at its prompt while the others catch up.
    for (Door& door : doors) {
        SCOPED_TRACE(door.run.caller);
        ASSERT_TRUE(caller_wait_for_text(*door.caller, "-=Hit-A-Key=-", door_wait_ms))
            << caller_screen_dump(*door.caller);
        caller_send(*door.caller, " ");
        ASSERT_TRUE(caller_wait_for_text(*door.caller, "Your Daily Test today is", door_wait_ms));
        caller_send(*door.caller, "\r");
        ASSERT_TRUE(caller_wait_for_text(*door.caller, "Incorrect! You only get 3 trys!", door_wait_ms));
    }
    // The second and third wrong answers, sent in one loop without any waiting, so the doors go on
    // to post at nearly the same time.
    for (Door& door : doors)
        caller_send(*door.caller, "\r\r");
    std::vector<NodeRun> runs;
    for (Door& door : doors) {
        caller_wait_closed(*door.caller, hang_limit_ms);
        // Must come before the copy into runs, which would otherwise lack the final status and the
        // rest of the output.
        child_finish(door.run.child);
        runs.push_back(door.run);
    }
    expect_exact(look(runs, true), 0);
    for (const NodeRun& run : runs) {
        // Puts the directory's name together again from the run: host index 1 and "... N5" give
        // DOOR2_5.
        std::string dir = "DOOR" + std::to_string(run.host + 1) + "_" + run.caller.substr(run.caller.rfind('N') + 1);
        EXPECT_NE(read_file(drive(0) + "/" + dir + "/kelv.log").find(run.caller), std::string::npos)
            << run.caller << ": its entry in kelv.log";
    }
}

// GlusterFS's own settings cache what another host changed: within three
// rounds the base shows damage, so the settings above are what makes it exact.
TEST_F(TwoHostsTest, DefaultSettingsDamageTheBase)
{
    if (settings != "defaults")
        GTEST_SKIP() << "for GlusterFS's default settings";
    constexpr int rounds = 3;
    make_tree("defaults", rounds);
    bool damaged = false;
    // Ends at the first damage, as a race may need more than one round to lose an update.
    for (int round = 1; round <= rounds && !damaged; ++round) {
        std::vector<NodeRun> runs = run_probes(round, "3600", [](NodeRun&) {});
        Findings found = look(runs, true);
        // Leftovers alone, status 1, do not count as damage. A single wrong counter or missing
        // header does, even where tribbs_check finds the files consistent.
        damaged = found.check_status == 2 || !found.faults.empty();
        std::printf("round %d: tribbs_check %d, %zu faults\n", round, found.check_status, found.faults.size());
        for (const std::string& fault : found.faults)
            std::printf("  %s\n", fault.c_str());
    }
    EXPECT_TRUE(damaged) << "the default settings were expected to lose updates";
}

// The sysop's own check, on both hosts at once: safe with the settings a
// shared base needs, not safe with GlusterFS's defaults (where what the
// other host wrote does not show within its minute).
TEST_F(TwoHostsTest, TheSysopsCheckTellsWhetherTheFileSystemIsSafe)
{
    // A name for each kind of settings keeps the two runs of this test out of each other's
    // directory.
    std::string dir = "check-" + settings;
    std::filesystem::create_directories(mounts[0] + "/" + dir);
    Child runs[hosts];
    // Both are started before either is waited for, since each needs the other's answer within its
    // minute.
    for (int host = 0; host < hosts; ++host) {
        runs[host] = child_start({KELV_BIN_DIR "/tribbs_check",
                                  {"--shared", mounts[host] + "/" + dir},
                                  {"KELV_CONSOLE=none", "KELV_CLOCK_RATE=10"},  // its minute in 6 s
                                  mounts[host]});
    }
    int safe = 0, not_safe = 0;
    for (Child& run : runs) {
        child_finish(run);
        // Status and message must agree before a run counts for either side; "not checked" counts
        // for neither.
        safe += run.status == 0 && run.output.find("is SAFE for nodes on several hosts") != std::string::npos;
        not_safe += run.status == 2 && run.output.find("is NOT SAFE for nodes on several hosts") != std::string::npos;
        std::printf("%s", run.output.c_str());
    }
    // Safe takes the word of both hosts. For the defaults one host that notices is enough, as the
    // two need not see the same stale data.
    if (settings == "exact")
        EXPECT_EQ(safe, hosts);
    else
        EXPECT_GE(not_safe, 1);
}

}  // namespace
