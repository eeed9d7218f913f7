// The front door at its limits: doors that end while it answers a queue of
// callers, and a process out of descriptors. Its log is on a pipe here, so
// that the test can hold the front door at a line of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int wait_ms = 20000;
const std::string title = "-=Hit-A-Key=-";
const std::string busy = "All nodes are busy. Please call again later.";

int left_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::max<int64_t>(left, 0));
}

// The lines of the output that hold every one of the texts.
int lines_with(const std::string& output, const std::vector<std::string>& texts)
{
    int count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& text : texts)
            all = all && line.find(text) != std::string::npos;
        count += all;
    }
    return count;
}

// The door's process of the node's last call, from the log; 0 when none.
pid_t door_of(const std::string& output, int node)
{
    std::smatch found;
    pid_t door = 0;
    std::regex started(" node " + std::to_string(node) + " [^ ]+: a caller, door ([0-9]+)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), started); it != std::sregex_iterator(); ++it)
        door = pid_t(std::stoi((*it)[1].str()));
    return door;
}

// The process has ended and is not yet collected by its parent.
bool is_zombie(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

int open_descriptors(pid_t pid)
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms = wait_ms)
{
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (left_ms(deadline) == 0)
            return false;
        poll(nullptr, 0, 10);  // what is watched here is another process's state
    }
    return true;
}

// A client that only reads: what the front door sent it, up to its hang-up.
struct RawClient {
    int fd = -1;
    std::string data;
    bool closed = false;

    void take()
    {
        char bytes[4096];
        ssize_t n;
        while (!closed && (n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) != 0) {
            if (n < 0)
                return;
            data.append(bytes, size_t(n));
        }
        closed = true;
    }
    bool told_busy() const { return data.find(busy) != std::string::npos; }
};

class FrontDoorLimitsTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    int port = caller_free_port();
    Child front_door;

    void start(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"--port", std::to_string(port), "--dir", scratch.path + "/bbs", "--hard"};
        args.insert(args.end(), options.begin(), options.end());
        front_door = child_start({KELV_BIN_DIR "/front_door", args, {}, scratch.path});
        ASSERT_GT(front_door.pid, 0);
        ASSERT_TRUE(log_shows({"call in with:"})) << front_door.output;
    }

    // The log is taken in as it comes, so that the front door never waits to write it.
    bool log_shows(const std::vector<std::string>& texts, int count = 1, int timeout_ms = wait_ms)
    {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            bool open = child_read(front_door);
            if (lines_with(front_door.output, texts) >= count)
                return true;
            if (!open || left_ms(deadline) == 0)
                return false;
            pollfd p{front_door.out_fd, POLLIN, 0};
            poll(&p, 1, left_ms(deadline));
        }
    }

    // A caller whose BBS terminal names itself, connected (maybe only into the queue).
    CallerHandle dial()
    {
        CallerHandle caller = caller_dial(port);
        EXPECT_TRUE(caller);
        CallerKind kind;
        kind.terminal_type = "SyncTERM";
        if (caller)
            caller_set_kind(*caller, kind);
        return caller;
    }

    // The same at the door's title.
    CallerHandle call()
    {
        CallerHandle caller = dial();
        EXPECT_TRUE(caller && caller_wait_for_text(*caller, title)) << (caller ? caller_screen_dump(*caller) : "");
        return caller;
    }

    void TearDown() override
    {
        if (front_door.pid <= 0)
            return;
        kill(front_door.pid, SIGTERM);
        bool ended = wait_until([&] {
            child_read(front_door);
            return waitpid(front_door.pid, nullptr, WNOHANG) == front_door.pid;
        });
        if (!ended) {
            kill(front_door.pid, SIGKILL);
            waitpid(front_door.pid, nullptr, 0);
        }
        EXPECT_TRUE(ended) << front_door.output;
        if (front_door.out_fd >= 0)
            close(front_door.out_fd);
    }
};

// Both nodes' callers hang up while the front door is answering a queue:
// it is held at a line of its log (its pipe full) right after telling one
// caller that every node is busy, the doors end meanwhile, and the next
// caller in the queue gets a node they freed.
TEST_F(FrontDoorLimitsTest, ADoorThatEndedDuringTheAnsweringFreesItsNodeForTheNextCaller)
{
    start({"--nodes", "2"});
    CallerHandle first = call();
    CallerHandle second = call();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(log_shows({": the caller's terminal (SyncTERM) is served"}, 2)) << front_door.output;
    pid_t doors[] = {door_of(front_door.output, 1), door_of(front_door.output, 2)};
    ASSERT_TRUE(doors[0] > 0 && doors[1] > 0) << front_door.output;

    // The pipe of the log filled up to its last byte, from a description of its own.
    int log_writer =
        open(("/proc/" + std::to_string(front_door.pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(log_writer, 0);
    const std::string padding(4096, '\n');
    while (write(log_writer, padding.data(), padding.size()) > 0) { }
    while (write(log_writer, "\n", 1) > 0) { }
    close(log_writer);

    RawClient told;
    told.fd = loopback_connect(port);
    ASSERT_GE(told.fd, 0);
    ASSERT_TRUE(wait_until([&] {
        told.take();
        return told.told_busy();
    })) << told.data;
    CallerHandle next = dial();  // waits in the queue
    ASSERT_TRUE(next);
    caller_hang_up(*first);
    caller_hang_up(*second);
    ASSERT_TRUE(wait_until([&] { return is_zombie(doors[0]) && is_zombie(doors[1]); })) << "the doors have not ended";

    EXPECT_TRUE(log_shows({": the door has ended, status 0"}, 2)) << front_door.output;
    EXPECT_TRUE(caller_wait_for_text(*next, title)) << caller_screen_dump(*next) << front_door.output;
    EXPECT_EQ(lines_with(front_door.output, {": every node is busy"}), 1) << front_door.output;
    close(told.fd);
}

// Out of descriptors, the callers wait in the queue: the front door says so
// once, takes them when the descriptors of the busy callers it heard out are
// free again, each is told that every node is busy, and a caller who comes
// when the node is free again is served.
TEST_F(FrontDoorLimitsTest, OutOfDescriptorsTheQueueWaitsUntilSomeAreFree)
{
    constexpr int spare = 8;  // descriptors for busy callers being heard out
    constexpr int beyond = 3;
    start({"--nodes", "1"});
    int baseline = open_descriptors(front_door.pid);
    rlimit limit{rlim_t(baseline + spare), rlim_t(baseline + spare)};
    ASSERT_EQ(prlimit(front_door.pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    CallerHandle caller = call();
    ASSERT_TRUE(caller);
    ASSERT_TRUE(wait_until([&] { return open_descriptors(front_door.pid) == baseline; }))
        << "the door's start is still watched";

    std::vector<RawClient> queue(spare + beyond);
    for (RawClient& c : queue) {
        c.fd = loopback_connect(port);
        ASSERT_GE(c.fd, 0);
    }
    EXPECT_TRUE(log_shows({": cannot take the next caller from the queue: Too many open files"})) << front_door.output;
    EXPECT_TRUE(wait_until([&] {
        bool all = true;
        for (RawClient& c : queue) {
            c.take();
            all = all && c.told_busy();
        }
        child_read(front_door);
        return all;
    })) << front_door.output;
    EXPECT_TRUE(log_shows({": every waiting caller taken from the queue again, after "})) << front_door.output;
    EXPECT_EQ(lines_with(front_door.output, {": cannot take the next caller from the queue"}), 1) << front_door.output;
    EXPECT_EQ(lines_with(front_door.output, {": every node is busy"}), spare + beyond) << front_door.output;

    caller_hang_up(*caller);
    ASSERT_TRUE(log_shows({" node 1 ", ": the door has ended, status 0"})) << front_door.output;
    CallerHandle later = call();
    for (RawClient& c : queue)
        close(c.fd);
}

}  // namespace
