// The front door as a server on the Internet: what one address may hold, the
// address it listens on, its log, the drop file and the doors' descriptors,
// a caller that never lets its terminal be told apart, and the recordings of
// the calls its nodes keep.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int detection_deadline_ms = 5000;
constexpr int hangup_timeout_ms = 30000;
const char* const demo_phone_digits = "5558675309";
const char* const demo_birth_digits = "040170";

int mode_of(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
const std::string busy = "All nodes are busy. Please call again later.";

// The line of the output that matches, or empty.
std::string line_matching(const PtyTerminal& t, const std::regex& pattern)
{
    const std::string& out = pty_output(t);
    // Each line is searched on its own, so ^ in a pattern means the start of a log line. For
    // "ab\ncd" the pieces are 0 to 2 and 3 to 5; then start is 6, past the size of 5, and the loop
    // ends.
    for (size_t start = 0; start < out.size();) {
        // Without a final newline find gives npos; the minimum turns that into the end of the
        // text, so the unfinished last line is searched too.
        size_t end = std::min(out.find('\n', start), out.size());
        std::string line = out.substr(start, end - start);
        if (std::regex_search(line, pattern))
            return line;
        start = end + 1;
    }
    // Empty stands for no match, so a pattern meant to match an empty line would never be
    // reported.
    return "";
}

bool wait_for_line(PtyTerminal& t, const std::regex& pattern, int timeout_ms = pty_default_timeout_ms)
{
    // Every check searches the output from its beginning, so a line that came before this call
    // counts and waits need not follow the order of the log.
    return pty_wait_for(
        t, [&](const PtyTerminal& s) { return !line_matching(s, pattern).empty(); }, timeout_ms);
}

// The front door hung up: the connection's far end is closed.
bool wait_hung_up(int fd, int timeout_ms)
{
    // POLLRDHUP tells of the far end's close even while unread bytes are waiting, so the client
    // need not read first. POLLHUP and POLLERR are reported without being asked for.
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

class FrontDoorServerTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    // Members are initialized in the order they are declared, so scratch must stay above this
    // line.
    std::string bbs = scratch.path + "/bbs";
    int port = caller_free_port();
    PtyHandle front_door;

    void start(std::vector<std::string> options, std::vector<std::string> env = {})
    {
        std::vector<std::string> args = {"--port", std::to_string(port), "--dir", bbs, "--hard"};
        args.insert(args.end(), options.begin(), options.end());
        front_door = pty_start({KELV_BIN_DIR "/front_door", args, env, scratch.path, 25, 250});
        ASSERT_TRUE(front_door);
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
    }

    // The address called from is chosen here because the limit per address counts by it. The
    // checks are EXPECT since ASSERT cannot be used in a function that returns a value; a failed
    // dial gives back an empty handle, which the test must check before using it.
    CallerHandle call(const char* from, const std::string& expect)
    {
        CallerHandle caller = caller_dial(port, pty_default_timeout_ms, from);
        EXPECT_TRUE(caller);
        if (!caller)
            return caller;
        CallerKind kind;
        kind.terminal_type = "SyncTERM";
        caller_set_kind(*caller, kind);
        EXPECT_TRUE(caller_wait_for_text(*caller, expect)) << from << "\n" << caller_screen_dump(*caller);
        return caller;
    }

    // A caller at the test's question; true when it asks the phone number.
    bool reach_test(CallerHandle& caller)
    {
        caller = call("127.0.0.1", "-=Hit-A-Key=-");
        if (!caller)
            return false;
        caller_send(*caller, " ");
        EXPECT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
        return caller_screen_contains(*caller, "Your Phone Number!!!!");
    }

    void fail_three_times()
    {
        CallerHandle caller;
        reach_test(caller);
        ASSERT_TRUE(caller);
        for (int attempt = 0; attempt < 3; ++attempt)
            caller_send(*caller, "1111\r");
        ASSERT_TRUE(caller_wait_closed(*caller, hangup_timeout_ms)) << caller_screen_dump(*caller);
    }

    // The front door's line for the end of the call on node 1.
    std::string end_of_call()
    {
        const std::regex ended(" node 1 127\\.0\\.0\\.1:[0-9]+: the door has ended");
        EXPECT_TRUE(wait_for_line(*front_door, ended, hangup_timeout_ms)) << pty_output(*front_door);
        std::string line = line_matching(*front_door, ended);
        if (line.ends_with("\r"))
            line.pop_back();
        return line;
    }

    // Runs after an ASSERT has ended the test early too, hence the check for a front door that
    // never started or has already gone. Waiting for the exit here comes before the fixture's
    // members, the scratch directory among them, are destroyed.
    void TearDown() override
    {
        if (!front_door || !pty_running(*front_door))
            return;
        pty_signal(*front_door, SIGTERM);
        EXPECT_TRUE(pty_wait_exit(*front_door, 20000)) << pty_output(*front_door);
    }
};

TEST_F(FrontDoorServerTest, OneAddressHoldsNoMoreNodesThanAllowed)
{
    start({"--nodes", "3", "--per-address", "1"});
    CallerHandle first = call("127.0.0.1", "-=Hit-A-Key=-");
    CallerHandle second = call("127.0.0.1", busy);
    ASSERT_TRUE(second);
    EXPECT_TRUE(caller_wait_closed(*second));
    EXPECT_TRUE(
        wait_for_line(*front_door, std::regex(" 127\\.0\\.0\\.1:[0-9]+: its address holds 1 node\\(s\\) already")))
        << pty_output(*front_door);
    CallerHandle other = call("127.0.0.2", "-=Hit-A-Key=-");
}

TEST_F(FrontDoorServerTest, EachLogLineTellsTheTimeTheNodeAndTheCaller)
{
    start({"--nodes", "1"});
    CallerHandle caller = call("127.0.0.1", "-=Hit-A-Key=-");
    ASSERT_TRUE(caller);
    // The offset from UTC must be numeric, as in +02:00.
    const std::string time = "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}";
    EXPECT_TRUE(wait_for_line(*front_door, std::regex(time + " node 1 127\\.0\\.0\\.1:[0-9]+: a caller, door [0-9]+")))
        << pty_output(*front_door);
    EXPECT_TRUE(wait_for_line(*front_door, std::regex(time + " node 1 127\\.0\\.0\\.1:[0-9]+: the caller's terminal")))
        << pty_output(*front_door);
    caller_hang_up(*caller);
    EXPECT_TRUE(
        wait_for_line(*front_door, std::regex(time + " node 1 127\\.0\\.0\\.1:[0-9]+: the door has ended, status 0")))
        << pty_output(*front_door);
}

// The door's incident log tells of a warning message that it could not post,
// right after the failed test: the call's end says both, the cause in one
// line, and nothing of the entries that follow it.
TEST_F(FrontDoorServerTest, ACallsEndSaysWhyTheWarningMessageWasNotPosted)
{
    start({"--nodes", "1"});
    CallerHandle caller = call("127.0.0.1", "-=Hit-A-Key=-");
    ASSERT_TRUE(caller);
    const std::string cause = "Unable to open: C:\\TRIBBS\\MWORK\\M0001.TXT: the file system does not answer "
                              "(Transport endpoint is not connected)";
    // The failure's entry, the posting's, and the next entry of the log.
    std::ofstream(bbs + "/kelv.log", std::ios::binary | std::ios::app)
        << "Mon Jan 04 00:30:00 2027\r\n Demo Caller failed to know his Phone Number.\r\n\r\n"
        << "Mon Jan 04 00:30:00 2027\r\n The warning message to Demo Caller was not posted: " << cause << "\r\n\r\n"
        << "Mon Jan 04 00:30:05 2027\r\n Demo Caller failed to know his Date of Birth.\r\n\r\n";
    caller_hang_up(*caller);
    const std::regex ended(" node 1 127\\.0\\.0\\.1:[0-9]+: the door has ended");
    ASSERT_TRUE(wait_for_line(*front_door, ended)) << pty_output(*front_door);
    std::string line = line_matching(*front_door, ended);
    if (line.ends_with("\r"))
        line.pop_back();
    EXPECT_TRUE(line.ends_with(": the door has ended, status 0; the caller failed the test (Phone Number) and was "
                               "hung up; the warning message was not posted: " +
                               cause))
        << line;
}

// The drop file holds the quiz's answers; the door gets its line and its
// standard streams and nothing else of the front door's.
TEST_F(FrontDoorServerTest, TheDropFileIsTheOwnersAndTheDoorInheritsOnlyItsLine)
{
    start({"--nodes", "1"});
    CallerHandle caller = call("127.0.0.1", "-=Hit-A-Key=-");
    // The title has been shown by now, so the door is running on node 1 when its files and
    // descriptors are examined.
    struct stat st { };
    ASSERT_EQ(stat((bbs + "/node1/TRIBBS.SYS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::smatch found;
    ASSERT_TRUE(wait_for_line(*front_door, std::regex("a caller, door [0-9]+"))) << pty_output(*front_door);
    std::string line = line_matching(*front_door, std::regex("a caller, door [0-9]+"));
    // The match keeps iterators into the searched string, so line must be a named string that
    // lives as long as found is used.
    ASSERT_TRUE(std::regex_search(line, found, std::regex("door ([0-9]+)"))) << line << "\n" << pty_output(*front_door);
    std::string fds = "/proc/" + found[1].str() + "/fd";
    int streams = 0, sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        int fd = std::stoi(entry.path().filename());
        std::string target = std::filesystem::read_symlink(entry.path()).string();
        // Descriptor numbers are unique, so three such targets, each at 2 or below, can only be 0,
        // 1 and 2. A further /dev/null at 5 would fail both checks.
        bool stream = target.ends_with("/door.out") || target == "/dev/null";
        streams += stream;
        EXPECT_TRUE(!stream || fd <= 2) << fd << " -> " << target;
        sockets += target.starts_with("socket:");
    }
    EXPECT_EQ(streams, 3);
    EXPECT_LE(sockets, 2) << "the line and the console's own socket";
}

TEST_F(FrontDoorServerTest, ItListensOnTheAddressGiven)
{
    start({"--nodes", "1", "--listen", "127.0.0.3"});
    EXPECT_TRUE(pty_wait_for_text(*front_door, "call in with: telnet 127.0.0.3 " + std::to_string(port)));
    EXPECT_EQ(loopback_connect_from("127.0.0.1", "127.0.0.1", port), -1) << "not on the default address";
    int fd = loopback_connect_from("127.0.0.1", "127.0.0.3", port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_for_line(*front_door, std::regex(" node 1 127\\.0\\.0\\.1:[0-9]+: a caller")))
        << pty_output(*front_door);
    close(fd);
}

// A client that floods the negotiation and never reads what comes back: its
// answers cannot drain, and the call is hung up by its deadline at the
// latest, the node free for the next caller.
TEST_F(FrontDoorServerTest, ACallerNeverToldApartIsHungUpAndItsNodeFreed)
{
    start({"--nodes", "1"});
    int flood = loopback_connect_from("127.0.0.2", "127.0.0.1", port, 4096);
    ASSERT_GE(flood, 0);
    std::string commands;
    for (int i = 0; i < 4096; ++i)
        commands += "\xFF\xFD\x05";  // IAC DO STATUS, refused every time
    // Sends until the connection takes no more: MSG_DONTWAIT makes a full buffer end the loop
    // instead of blocking the test, and MSG_NOSIGNAL keeps a connection already closed from
    // killing it with SIGPIPE.
    while (send(flood, commands.data(), commands.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) { }
    ASSERT_TRUE(wait_for_line(*front_door, std::regex(" node 1 127\\.0\\.0\\.2:[0-9]+: a caller")))
        << pty_output(*front_door);
    EXPECT_TRUE(wait_hung_up(flood, detection_deadline_ms + pty_default_timeout_ms)) << pty_output(*front_door);
    EXPECT_TRUE(wait_for_line(*front_door, std::regex(" node 1 127\\.0\\.0\\.2:[0-9]+: .*(hung up|has ended)")))
        << pty_output(*front_door);
    // Closed only after both checks, so that the hang-up they see is the front door's own.
    close(flood);
    // There is a single node, so the title instead of the busy text shows that it was freed; the
    // log line is awaited first so that this call does not come too early.
    CallerHandle next = call("127.0.0.1", "-=Hit-A-Key=-");
}

// The recordings: made only the user's in the nodes' directory, or the
// sysop's own; the line of a call's end names the one its door kept.
TEST_F(FrontDoorServerTest, AFailedCallsLineNamesItsRecording)
{
    start({"--nodes", "1"}, {"KELV_RECORD"});
    EXPECT_EQ(mode_of(bbs + "/recordings"), 0700) << "made only the user's";
    fail_three_times();
    std::string line = end_of_call();
    std::smatch named;
    ASSERT_TRUE(
        std::regex_search(line, named, std::regex("; its recording: (/.*/recordings/[0-9]{8}-[0-9]{6}-node1\\.cast)$")))
        << line;
    EXPECT_NE(line.find("the caller failed the test"), std::string::npos) << line;
    std::string kept = named[1];
    EXPECT_EQ(std::filesystem::canonical(std::filesystem::path(kept).parent_path()),
              std::filesystem::canonical(bbs + "/recordings"));
    EXPECT_EQ(mode_of(kept), 0600);
    EXPECT_EQ(directory_names(bbs + "/recordings"),
              std::vector<std::string>{std::filesystem::path(kept).filename().string()});

    // kelvmon replays it: the call's last screen and the caller's keys.
    PtyHandle replay =
        pty_start({KELV_BIN_DIR "/kelvmon", {"--replay", kept, "--speed", "1000"}, {}, scratch.path, 27});
    ASSERT_TRUE(replay);
    EXPECT_TRUE(pty_wait_for(*replay, [](const PtyTerminal& t) {
        return pty_screen_contains(t, "Droping Carrier....") && pty_row_text(t, 27).find(" end") != std::string::npos;
    })) << pty_screen_dump(*replay);
    EXPECT_TRUE(pty_row_text(*replay, 27).starts_with("Node 1: Demo Caller  ")) << pty_row_text(*replay, 27);
    EXPECT_NE(pty_row_text(*replay, 26).find(" 1111 Enter"), std::string::npos) << pty_row_text(*replay, 26);
    pty_send(*replay, "q");
    EXPECT_TRUE(pty_wait_exit(*replay));

    // The next call names its own recording, not the first one's.
    fail_three_times();
    const std::regex named_again("; its recording: (/[^\r\n]*\\.cast)");
    auto names = [&](const PtyTerminal& t) {
        std::vector<std::string> found;
        const std::string& out = pty_output(t);
        for (std::sregex_iterator it(out.begin(), out.end(), named_again), end; it != end; ++it)
            found.push_back((*it)[1]);
        return found;
    };
    ASSERT_TRUE(pty_wait_for(
        *front_door, [&](const PtyTerminal& t) { return names(t).size() == 2; }, hangup_timeout_ms))
        << pty_output(*front_door);
    EXPECT_NE(names(*front_door)[1], kept);
    EXPECT_TRUE(std::filesystem::exists(names(*front_door)[1]));
    EXPECT_EQ(directory_names(bbs + "/recordings").size(), 2u);
}

TEST_F(FrontDoorServerTest, APassingCallerLeavesNoRecordingAndTheLineNamesNone)
{
    start({"--nodes", "1"}, {"KELV_RECORD"});
    CallerHandle caller;
    bool phone = reach_test(caller);
    ASSERT_TRUE(caller);
    caller_send(*caller, std::string(phone ? demo_phone_digits : demo_birth_digits) + "\r");
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    std::string line = end_of_call();
    EXPECT_EQ(line.find("recording"), std::string::npos) << line;
    EXPECT_TRUE(directory_names(bbs + "/recordings").empty());
}

// The sysop's own KELV_RECORD is kept: the recordings go there, and the
// nodes' directory gets none of its own.
TEST_F(FrontDoorServerTest, TheSysopsDirectoryIsKept)
{
    std::string own = scratch.path + "/kept";
    std::filesystem::create_directory(own);
    chmod(own.c_str(), 0700);
    start({"--nodes", "1"}, {"KELV_RECORD=" + own});
    fail_three_times();
    std::string line = end_of_call();
    EXPECT_TRUE(std::regex_search(line, std::regex("; its recording: " + own + "/[0-9]{8}-[0-9]{6}-node1\\.cast$")))
        << line;
    EXPECT_EQ(directory_names(own).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(bbs + "/recordings"));
}

}  // namespace
