// Nodes on two hosts posting into one TriBBS tree on a network file system.
// tests/two_hosts.sh makes the hosts (a GlusterFS volume mounted by two FUSE
// clients, each in a network namespace of its own) and runs these tests with
// KELV_TWO_HOSTS="MOUNT1 MOUNT2", the two hosts' views of one volume, and
// KELV_TWO_HOSTS_SETTINGS "exact" (the settings a shared base needs) or
// "defaults" (GlusterFS's own, which lose updates), or the name of a volume
// option that was turned on over the former (the sysop's check only). The
// faults are made by KELV_TWO_HOSTS_FAULT (tests/two_hosts.sh --fault).
// Without them the tests are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

constexpr int hosts = 2;
constexpr int nodes_per_host = 16;
constexpr int hang_limit_ms = 300000;
constexpr int door_wait_ms = 60000;
// A door whose posting cannot finish ends within about two minutes.
constexpr std::chrono::seconds fault_bound{150};
constexpr std::chrono::seconds cut_length{30};
constexpr int heal_seconds = 120;
// Offsets in the records, as the BBS lays them out.
constexpr size_t header_to_name = 61, header_name_size = 61;
constexpr size_t conference_last_number = 47;
constexpr size_t system_message_counter = 1431;
constexpr size_t user_messages_posted = 448;
constexpr size_t spm_messages_waiting = 8;
const char* const posted = "Warning Inserted into Message Base!";
const char* const posting_begun = "C:\\NODE1..";
const char* const sysop = "The Sysop";
using Clock = std::chrono::steady_clock;

// A node's part in a round.
struct NodeRun {
    int host;
    std::string caller;
    Child child;
    bool disturbed = false;  // killed, or on a host that had a fault: it need not post
};

// A real door and its caller.
struct Door {
    NodeRun run;
    CallerHandle caller;
    std::string dir;  // the door's own directory, on the host
    int pidfd = -1;   // readable once the door has ended
    bool ended = false;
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

    // What a fault test left broken, mended whatever became of the test.
    void TearDown() override
    {
        for (const std::vector<std::string>& repair : repairs)
            fault(repair);
    }

    std::vector<std::vector<std::string>> repairs;

    // One of tests/two_hosts.sh's faults; true once the state it names holds.
    static bool fault(const std::vector<std::string>& action)
    {
        std::vector<std::string> args{"--fault"};
        args.insert(args.end(), action.begin(), action.end());
        Child run = child_run({std::getenv("KELV_TWO_HOSTS_FAULT"), args, {}, ""});
        EXPECT_EQ(run.status, 0) << "two_hosts.sh --fault " << action[0] << ": " << run.output;
        return run.status == 0;
    }

    // A fault, and the action that mends it once the test is over.
    bool fault(const std::vector<std::string>& action, const std::vector<std::string>& repair)
    {
        repairs.push_back(repair);
        return fault(action);
    }

    // The fault's mend, made now.
    bool mend(const std::vector<std::string>& repair)
    {
        std::erase(repairs, repair);
        return fault(repair);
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
        int check_status;
        std::string check_output;
        std::vector<std::string> faults;     // what is not exact
        std::map<std::string, int> headers;  // the number of headers to each caller
    };

    // Swaps the front of the path: with mounts /a and /b and the tree "probes", /a/probes/BBS/X
    // becomes /b/probes/BBS/X. The path must therefore begin with drive(0), as those of tree do.
    std::string on_host2(const std::string& host1_path) const { return drive(1) + host1_path.substr(drive(0).size()); }

    Findings look(const std::vector<NodeRun>& runs, bool counters_exact)
    {
        Findings found;
        Child check = child_run({KELV_BIN_DIR "/tribbs_check", {"C:\\BBS"}, node_env(1, "3600"), drive(1)});
        found.check_status = check.status;
        found.check_output = check.output;
        std::string headers = read_file(on_host2(tree.headers(1)));
        int64_t count = int64_t(headers.size() / fixture_header_size);
        std::map<std::string, int>& names = found.headers;
        for (int64_t n = 0; n < count; ++n)
            ++names[fixture_text(headers.substr(size_t(n) * fixture_header_size, fixture_header_size), header_to_name,
                                 header_name_size)];
        int inserted = 0;
        for (const NodeRun& run : runs) {
            bool said = run.child.output.find(posted) != std::string::npos;
            inserted += said;
            if (said && names[run.caller] != 1) {
                found.faults.push_back(run.caller + " said \"Warning Inserted\" and has " +
                                       std::to_string(names[run.caller]) + " headers");
            }
            if (!run.disturbed && (!said || run.child.status != 0)) {
                found.faults.push_back(run.caller + " did not post (status " + std::to_string(run.child.status) +
                                       "): " + run.child.output);
            }
        }
        int64_t total = headers_before + inserted;
        headers_before = count;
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
        expect("the sysop's posted messages",
               fixture_i32(fixture_record(on_host2(tree.users()), fixture_user_size, 1), user_messages_posted), total);
        for (const NodeRun& run : runs) {
            int64_t user = std::find(callers.begin(), callers.end(), run.caller) - callers.begin() + 1;
            expect(run.caller + "'s waiting messages",
                   fixture_u16(fixture_record(on_host2(tree.spm()), fixture_spm_size, user), spm_messages_waiting),
                   names[run.caller]);
        }
        return found;
    }

    // 16 doors on each host, every caller at the last of its three answers,
    // each wrong. The doors' own directories are on the share (drive C:), or
    // on each host's local disk (drive D:) below `local`.
    std::vector<Door> doors_at_last_answer(const std::string& local = "")
    {
        std::vector<Door> doors;
        for (int host = 0; host < hosts; ++host) {
            std::string disk = local.empty() ? drive(host) : local + "/host" + std::to_string(host + 1);
            std::string letter = local.empty() ? "C:\\" : "D:\\";
            for (int node = 0; node < nodes_per_host; ++node) {
                std::string name = caller(1, host, node);
                std::string dir = "DOOR" + std::to_string(host + 1) + "_" + std::to_string(node + 1);
                std::string path = disk + "/" + dir;
                std::filesystem::create_directories(path);
                write_file(path + "/kelv.cfg",
                           dos_lines({"TRIBBS", letter + dir, "Two Hosts BBS", sysop, "0", "C:\\NODE1", "0", "1"}));
                write_file(path + "/TRIBBS.SYS",
                           dos_lines({"1", name, "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                                      "38400", "x", "x", "N", "x", "x", "X"}));
                write_file(path + "/kelv.cop", "TITLE\r\n");
                write_file(path + "/kelv.msg", template_text());
                CallerConnection line = caller_connection();
                EXPECT_TRUE(line.caller);
                if (!line.caller)
                    return doors;
                std::vector<std::string> env = node_env(host, "1");
                env.push_back("KELV_COM1=fd:" + std::to_string(line.door_fd) + ",telnet");
                env.push_back(local.empty() ? "KELV_DRIVE_D" : "KELV_DRIVE_D=" + disk);
                Child child = child_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, env, path});
                close(line.door_fd);
                int pidfd = int(syscall(SYS_pidfd_open, child.pid, 0));
                EXPECT_GE(pidfd, 0) << "pidfd_open";
                doors.push_back({{host, name, child}, std::move(line.caller), path, pidfd});
            }
        }
        for (Door& door : doors) {
            SCOPED_TRACE(door.run.caller);
            EXPECT_TRUE(caller_wait_for_text(*door.caller, "-=Hit-A-Key=-", door_wait_ms))
                << caller_screen_dump(*door.caller);
            caller_send(*door.caller, " ");
            EXPECT_TRUE(caller_wait_for_text(*door.caller, "Your Daily Test today is", door_wait_ms));
            caller_send(*door.caller, "\r");
            EXPECT_TRUE(caller_wait_for_text(*door.caller, "Incorrect! You only get 3 trys!", door_wait_ms));
        }
        return doors;
    }

    // Reads the doors' output and takes in the end of each door that ends,
    // until `done` holds (true) or the deadline passes (false).
    static bool watch_doors(std::vector<Door>& doors, Clock::time_point deadline, const std::function<bool()>& done)
    {
        for (;;) {
            std::vector<pollfd> ready;
            for (Door& door : doors) {
                if (!door.ended) {
                    ready.push_back({door.pidfd, POLLIN, 0});
                    if (door.run.child.out_fd >= 0)
                        ready.push_back({door.run.child.out_fd, POLLIN, 0});
                }
            }
            if (done())
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            poll(ready.data(), nfds_t(ready.size()), int(std::min<int64_t>(left, 1000)));
            for (Door& door : doors) {
                if (door.ended)
                    continue;
                child_read(door.run.child);
                pollfd end{door.pidfd, POLLIN, 0};
                if (poll(&end, 1, 0) == 1) {
                    child_finish(door.run.child);
                    close(door.pidfd);
                    door.ended = true;
                }
            }
        }
    }

    static bool all_ended(const std::vector<Door>& doors)
    {
        return std::all_of(doors.begin(), doors.end(), [](const Door& door) { return door.ended; });
    }

    // Whether a door has printed the start of its posting.
    static bool posting_has_begun(const std::vector<Door>& doors)
    {
        return std::any_of(doors.begin(), doors.end(), [](const Door& door) {
            return door.run.child.output.find(posting_begun) != std::string::npos;
        });
    }

    // The last wrong answers go to all callers at once, so that the template
    // copies and postings race; true once a posting has begun.
    static bool answer_last(std::vector<Door>& doors)
    {
        for (Door& door : doors)
            caller_send(*door.caller, "\r\r");
        return watch_doors(doors, Clock::now() + std::chrono::milliseconds(hang_limit_ms),
                           [&] { return posting_has_begun(doors) || all_ended(doors); });
    }

    // Every door ends by the deadline; one that does not is named with what
    // it waits in, then killed. The doors' runs, those of the host that had
    // the fault (if any) marked as disturbed.
    static std::vector<NodeRun> doors_end(std::vector<Door>& doors, Clock::time_point deadline, int faulty_host = -1)
    {
        if (!watch_doors(doors, deadline, [&] { return all_ended(doors); })) {
            for (Door& door : doors) {
                if (door.ended)
                    continue;
                std::string waits = read_file("/proc/" + std::to_string(door.run.child.pid) + "/wchan");
                ADD_FAILURE() << door.run.caller << " did not end in time (waits in " << waits
                              << "); its output: " << door.run.child.output
                              << "\nits kelv.log: " << read_file(door.dir + "/kelv.log");
                kill(door.run.child.pid, SIGKILL);
                child_finish(door.run.child);
                close(door.pidfd);
                door.ended = true;
            }
        }
        std::vector<NodeRun> runs;
        for (Door& door : doors) {
            door.run.disturbed = door.run.host == faulty_host;
            runs.push_back(door.run);
        }
        return runs;
    }

    // Each door logged its caller's failed test in its kelv.log.
    static void expect_logged(const std::vector<Door>& doors)
    {
        for (const Door& door : doors) {
            EXPECT_NE(read_file(door.dir + "/kelv.log").find(door.run.caller), std::string::npos)
                << door.run.caller << ": its entry in kelv.log";
        }
    }

    // Each door of the host that had the fault either posted its warning (it
    // has its header, and said "Warning Inserted" and ended with 0, or ended
    // with 1 after the header, the later counters left as they were) or lost
    // it: it ended with 1, printed why, left no header and reported the loss
    // with that cause in its kelv.log. Posted messages and reported losses
    // add up to the doors that failed the test.
    static void expect_posted_or_reported(const std::vector<Door>& doors, const Findings& found, int faulty_host)
    {
        int failed_tests = 0, headers = 0, after_header = 0, losses = 0;
        std::map<std::string, int> causes;
        for (const Door& door : doors) {
            if (door.run.host != faulty_host)
                continue;
            const std::string& name = door.run.caller;
            const Child& child = door.run.child;
            std::string log = read_file(door.dir + "/kelv.log");
            std::string entry = " The warning message to " + name + " was not posted: ";
            size_t at = log.find(entry);
            bool said = child.output.find(posted) != std::string::npos;
            int mine = found.headers.count(name) ? found.headers.at(name) : 0;
            ++failed_tests;
            headers += mine;
            std::string why = name + " (status " + std::to_string(child.status) + ", " + std::to_string(mine) +
                " headers): " + child.output + "\nits kelv.log: " + log;
            if (at != std::string::npos) {
                ++losses;
                std::string cause = log.substr(at + entry.size());
                cause = cause.substr(0, cause.find_first_of("\r\n"));
                ++causes[cause];
                EXPECT_TRUE(!said && child.status == 1 && mine == 0) << "reported its warning lost: " << why;
                EXPECT_FALSE(cause.empty()) << name << "'s kelv.log gives no cause: " << log;
                EXPECT_NE(child.output.find(cause), std::string::npos)
                    << name << " did not print the cause it logged (" << cause << "): " << child.output;
            } else if (mine == 1 && !said && child.status == 1) {
                ++after_header;
            } else if (mine != 1 || !said || child.status != 0) {
                ADD_FAILURE() << "neither posted nor reported the warning lost: " << why;
            }
        }
        EXPECT_EQ(headers + losses, failed_tests)
            << "messages posted to host " << faulty_host + 1 << "'s callers (" << headers << ") and losses reported ("
            << losses << ") against the doors that failed the test";
        std::printf("host %d: %d of %d warnings posted (%d of them by doors that ended after the header), %d "
                    "reported lost\n",
                    faulty_host + 1, headers, failed_tests, after_header, losses);
        for (const auto& [cause, count] : causes)
            std::printf("  %d: %s\n", count, cause.c_str());
    }

    // No damage in the base as host 1 sees it (look() sees it through host 2).
    void expect_no_damage_through_host1()
    {
        Child check = child_run({KELV_BIN_DIR "/tribbs_check", {"C:\\BBS"}, node_env(0, "3600"), drive(0)});
        EXPECT_GE(check.status, 0);
        EXPECT_LE(check.status, 1) << "through host 1: " << check.output;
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

// The probes' clock: a second of waiting for a lock is 17 ms here, so that
// a minute of another node's holding is a second, which a volume under 32
// nodes on a loaded machine does not reach.
constexpr const char* probe_rate = "60";

// Rounds of 16 + 16 postings, then rounds in which 8 of host 1's nodes are
// killed once their posting has begun.
TEST_F(TwoHostsTest, PostingsFromBothHostsAreExact)
{
    if (settings != "exact")
        GTEST_SKIP() << "for the settings a shared base needs";
    constexpr int rounds = 2, kill_rounds = 2, victims = 8;
    make_tree("probes", rounds + kill_rounds);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<NodeRun> runs = run_probes(round, probe_rate, [](NodeRun&) {});
        expect_exact(look(runs, true), 0);
    }
    for (int round = rounds + 1; round <= rounds + kill_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", with SIGKILL");
        std::vector<NodeRun> runs = run_probes(round, probe_rate, [&](NodeRun& run) {
            int node = std::stoi(run.caller.substr(run.caller.rfind('N') + 1)) - 1;
            if (run.host == 0 && node < victims && !run.disturbed && run.child.out_fd >= 0 &&
                run.child.output.find(posting_begun) != std::string::npos) {
                kill(run.child.pid, SIGKILL);
                run.disturbed = true;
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
    std::vector<Door> doors = doors_at_last_answer();
    ASSERT_EQ(doors.size(), size_t(hosts * nodes_per_host));
    answer_last(doors);
    expect_exact(look(doors_end(doors, Clock::now() + std::chrono::milliseconds(hang_limit_ms)), true), 0);
    expect_logged(doors);
}

// The doors of the rounds below have their own directories on each host's
// local disk, as a BBS's node directories are, so that kelv.log stays within
// reach when the share does not.
class TwoHostsFaultTest : public TwoHostsTest {
protected:
    ScratchDir local;

    void SetUp() override
    {
        TwoHostsTest::SetUp();
        if (!IsSkipped() && settings != "exact")
            GTEST_SKIP() << "for the settings a shared base needs";
        if (!IsSkipped() && !std::getenv("KELV_TWO_HOSTS_FAULT"))
            GTEST_SKIP() << "run by tests/two_hosts.sh, which makes the faults";
    }

    // A fresh tree and the doors of both hosts, their last answers given:
    // true once their postings have begun.
    bool doors_posting(const std::string& name, std::vector<Door>& doors)
    {
        make_tree(name, 1);
        doors = doors_at_last_answer(local.path);
        return doors.size() == size_t(hosts * nodes_per_host) && answer_last(doors);
    }
};

// One of the three bricks killed while the doors post, brought back once the
// first door has ended: every warning is posted, and the volume heals.
TEST_F(TwoHostsFaultTest, EveryWarningIsPostedThroughABrickKilledAndBack)
{
    std::vector<Door> doors;
    ASSERT_TRUE(doors_posting("brick", doors));
    ASSERT_TRUE(fault({"kill-brick", "1"}, {"start-bricks"}));
    Clock::time_point deadline = Clock::now() + fault_bound;
    watch_doors(doors, deadline,
                [&] { return std::any_of(doors.begin(), doors.end(), [](const Door& door) { return door.ended; }); });
    EXPECT_TRUE(mend({"start-bricks"}));
    std::vector<NodeRun> runs = doors_end(doors, deadline);
    EXPECT_TRUE(fault({"healed", std::to_string(heal_seconds)}));
    expect_exact(look(runs, true), 0);
    expect_no_damage_through_host1();
    expect_logged(doors);
}

// Host 1's FUSE client killed while the doors post: host 1's doors end
// within their bound, each having posted or reported the warning lost;
// host 2's doors post every warning; nothing is damaged, on host 2 at once
// and on host 1 once it is mounted again.
TEST_F(TwoHostsFaultTest, HostOnesDoorsEndAndReportWhenItsClientIsKilled)
{
    std::vector<Door> doors;
    ASSERT_TRUE(doors_posting("client", doors));
    ASSERT_TRUE(fault({"kill-client", "1"}, {"remount", "1"}));
    std::vector<NodeRun> runs = doors_end(doors, Clock::now() + fault_bound, 0);
    Findings found = look(runs, false);
    expect_exact(found, 1);
    expect_posted_or_reported(doors, found, 0);
    expect_logged(doors);
    ASSERT_TRUE(mend({"remount", "1"}));
    expect_no_damage_through_host1();
    EXPECT_TRUE(fault({"healed", std::to_string(heal_seconds)}));
}

// Host 1 cut off from the server for 30 s while the doors post, less than
// the servers' ping time-out: host 1's doors end within their bound from the
// cut, each having posted or reported the warning lost; host 2's doors post
// every warning; the counters are exact and nothing is damaged.
TEST_F(TwoHostsFaultTest, HostOnesDoorsEndAndReportWhenItIsCutOff)
{
    std::vector<Door> doors;
    ASSERT_TRUE(doors_posting("cut", doors));
    ASSERT_TRUE(fault({"cut", "1"}, {"join", "1"}));
    Clock::time_point cut = Clock::now();
    watch_doors(doors, cut + cut_length, [] { return false; });
    EXPECT_TRUE(mend({"join", "1"}));
    std::vector<NodeRun> runs = doors_end(doors, cut + fault_bound, 0);
    EXPECT_TRUE(fault({"healed", std::to_string(heal_seconds)}));
    Findings found = look(runs, true);
    expect_exact(found, 1);
    expect_posted_or_reported(doors, found, 0);
    expect_no_damage_through_host1();
    expect_logged(doors);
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
    for (int round = 1; round <= rounds && !damaged; ++round) {
        std::vector<NodeRun> runs = run_probes(round, probe_rate, [](NodeRun&) {});
        Findings found = look(runs, true);
        damaged = found.check_status == 2 || !found.faults.empty();
        std::printf("round %d: tribbs_check %d, %zu faults\n", round, found.check_status, found.faults.size());
        for (const std::string& fault : found.faults)
            std::printf("  %s\n", fault.c_str());
    }
    EXPECT_TRUE(damaged) << "the default settings were expected to lose updates";
}

// The sysop's own check, on both hosts at once: both say safe with the
// settings a shared base needs, both say not safe with GlusterFS's defaults
// and with any one of the caching options on over those settings.
TEST_F(TwoHostsTest, TheSysopsCheckTellsWhetherTheFileSystemIsSafe)
{
    std::string dir = "check-" + settings;  // made by the check
    Child runs[hosts];
    for (int host = 0; host < hosts; ++host) {
        runs[host] = child_start({KELV_BIN_DIR "/tribbs_check",
                                  {"--shared", mounts[host] + "/" + dir},
                                  {"KELV_CONSOLE=none", "KELV_CLOCK_RATE=10"},  // its minute in 6 s
                                  mounts[host]});
    }
    int safe = 0, not_safe = 0;
    for (Child& run : runs) {
        child_finish(run);
        safe += run.status == 0 && run.output.find("is SAFE for nodes on several hosts") != std::string::npos;
        not_safe += run.status == 2 && run.output.find("is NOT SAFE for nodes on several hosts") != std::string::npos;
        std::printf("%s", run.output.c_str());
    }
    if (settings == "exact")
        EXPECT_EQ(safe, hosts);
    else
        EXPECT_EQ(not_safe, hosts);
}

}  // namespace
