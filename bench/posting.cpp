// Posting the warning message into a full-size TriBBS tree: 10000 users in
// both indexes, 1000 conferences, one of them with 100000 messages. Time per
// posting without lock waits, and the record locks a posting takes, in the
// full conference and in an empty one: the same, whatever the messages. Then
// the system calls of one posting, counted by a tracer: on a network file
// system each path look-up and each stat is a round trip to the server.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bbsdata/posting.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int users = 10000;
constexpr int conferences = 1000;
constexpr int full_conference = 500;
constexpr int empty_conference = 501;
constexpr int32_t full_messages = 100000;
constexpr size_t index_slot_bytes = 65;

std::string tree_dir;

void make_tree()
{
    char name[] = "/tmp/kelv-bench-XXXXXX";
    tree_dir = mkdtemp(name);
    std::vector<FixtureUser> list = {{"The Sysop", "Sysop"}, {"John Doe", "Jd"}};
    for (int i = 3; i <= users; ++i) {
        char user[32], alias[32];
        std::snprintf(user, sizeof user, "User %05d", i);
        std::snprintf(alias, sizeof alias, "Alias %05d", i);
        list.push_back({user, alias});
    }
    FixtureTree tree = fixture_make_tree(tree_dir + "/BBS", "C:\\BBS", tree_dir + "/NODE1", conferences, list);
    fixture_add_messages(tree, full_conference, full_messages);
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i)
        lines.push_back("A line of the warning message, number " + std::to_string(i) + ".");
    write_file(tree_dir + "/kelv.msg", dos_lines(lines));
}

void BM_Posting(benchmark::State& state)
{
    machine_test_reset({{"KELV_DRIVE_C", tree_dir.c_str()}});
    WarningMessage message{"C:\\NODE1", int16_t(state.range(0)), "John Doe", "The Sysop"};
    size_t locks = 0, slots = 0, postings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::current_path(tree_dir);  // the door's directory
        machine_test_clear_logs();
        machine_test_clear_stdout();
        state.ResumeTiming();

        post_warning_message(message);

        state.PauseTiming();
        for (const InterruptCall& call : machine_test_int_log()) {
            if (call.vector == 0x21 && call.in.ax == 0x5C00) {
                ++locks;
                slots += call.in.di == index_slot_bytes && call.in.si == 0;
            }
        }
        ++postings;
        state.ResumeTiming();
    }
    machine_test_run([] { dos_exit(0); });  // the run's exit routines close what the posting left open
    state.counters["locks/posting"] = double(locks) / double(postings);
    state.counters["index slots/posting"] = double(slots) / double(postings);
}

BENCHMARK(BM_Posting)->Arg(full_conference)->Arg(empty_conference)->Unit(benchmark::kMillisecond);

struct CallCount {
    int calls = 0, stats = 0;
    bool traced = false;
};

bool is_stat_call(long number)
{
    return number == SYS_stat || number == SYS_lstat || number == SYS_fstat || number == SYS_newfstatat ||
        number == SYS_statx;
}

// One posting in a child process that a tracer follows: the system calls
// between the two getppid calls that mark the posting's start and end.
CallCount count_posting_calls()
{
    CallCount count;
    pid_t child = fork();
    if (child == 0) {
        machine_test_reset({{"KELV_DRIVE_C", tree_dir.c_str()}});
        std::filesystem::current_path(tree_dir);
        WarningMessage message{"C:\\NODE1", int16_t(empty_conference), "John Doe", "The Sysop"};
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        syscall(SYS_getppid);
        post_warning_message(message);
        syscall(SYS_getppid);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return count;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    bool entry = true, counting = false;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0 || waitpid(child, &status, 0) != child)
            break;
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        if (entry) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            long number = long(regs.orig_rax);
            if (number == SYS_getppid) {
                count.traced = counting;
                counting = !counting;
            } else if (counting) {
                ++count.calls;
                count.stats += is_stat_call(number);
            }
        }
        entry = !entry;
    }
    waitpid(child, &status, 0);
    return count;
}

constexpr int goal_calls = 150;
constexpr int goal_stats = 20;

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    make_tree();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CallCount count = count_posting_calls();
    if (count.traced) {
        std::printf("system calls of one posting: %d (goal at most %d), of them stat calls: %d (goal at most %d)\n",
                    count.calls, goal_calls, count.stats, goal_stats);
    } else {
        std::printf("system calls of one posting: not counted (the tracer could not follow the posting)\n");
    }
    std::filesystem::current_path("/");
    std::filesystem::remove_all(tree_dir);
    std::printf("goal: under 5 ms a posting, the same locks per posting in both conferences\n");
    return 0;
}
