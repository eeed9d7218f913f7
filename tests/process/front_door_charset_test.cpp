// The front door tells each caller's terminal as CP437, UTF-8 or neither
// (served ASCII) and starts the door to match; it never lets one client hold
// a node, grow without bound or write to the sysop's terminal. Scripted
// callers of each kind against the built front door on the demo BBS.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

constexpr int probe_timeout_ms = 20000;

enum Served { cp437, utf8, ascii };

// The first row of the demo title's box, as it goes out and as it shows.
const std::string box_sent[] = {"\xC9\xCD\xCD\xCD", "\u2554\u2550\u2550\u2550", "+---"};
const std::string box_shown[] = {"\xC9\xCD\xCD\xCD", "\xC9\xCD\xCD\xCD", "+---"};
const char* const served_names[] = {"CP437", "UTF-8", "ASCII"};

struct Call {
    const char* what;
    CallerKind kind;
    Served served;
    std::string reason;  // why, as the front door tells it
};

CallerKind terminal(bool utf8, const std::string& type, bool answers = true, bool negotiates = true)
{
    CallerKind kind;
    kind.utf8 = utf8;
    kind.terminal_type = type;
    kind.answers_cursor_query = answers;
    kind.negotiates = negotiates;
    return kind;
}

CallerKind eight_bit_xterm()
{
    CallerKind kind = terminal(false, "XTERM");
    kind.eight_bit = true;
    return kind;
}

const std::string moved_one = "the cursor moved 1 column for one UTF-8 character";
const std::string moved_two = "the cursor moved 2 columns for one UTF-8 character";
const std::string both_modes = "the name of a terminal that has 8-bit modes too, and ";

class FrontDoorCharsetTest : public ::testing::Test {
protected:
    ScratchDir dir;
    int port = caller_free_port();
    PtyHandle front_door;

    void start(std::vector<std::string> options, size_t nodes)
    {
        // Every caller calls from the one loopback address.
        std::vector<std::string> args = {"--port",        std::to_string(port), "--nodes", std::to_string(nodes),
                                         "--per-address", std::to_string(nodes)};
        args.insert(args.end(), options.begin(), options.end());
        front_door = pty_start({KELV_BIN_DIR "/front_door", args, {}, dir.path, 25, 200});
        ASSERT_TRUE(front_door);
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_screen_dump(*front_door);
    }

    // A caller at the title screen, which shows the box as its terminal can.
    CallerHandle call(const Call& c)
    {
        CallerHandle caller = caller_dial(port);
        if (!caller) {
            ADD_FAILURE() << c.what;
            return caller;
        }
        caller_set_kind(*caller, c.kind);
        EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-", probe_timeout_ms)) << c.what << "\n"
                                                                                      << caller_screen_dump(*caller);
        EXPECT_TRUE(caller_screen_contains(*caller, box_shown[c.served])) << c.what << "\n"
                                                                          << caller_screen_dump(*caller);
        EXPECT_NE(caller_data(*caller).find(box_sent[c.served]), std::string::npos) << c.what;
        return caller;
    }

    // Each caller on a node of its own, kept on the line meanwhile.
    void call_all(const std::vector<Call>& calls)
    {
        std::vector<CallerHandle> callers;
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& c = calls[i];
            callers.push_back(call(c));
            if (c.reason.empty())
                continue;
            std::string name = c.kind.terminal_type.empty() ? "" : " (" + c.kind.terminal_type + ")";
            std::string node = " node " + std::to_string(i + 1) + " 127.0.0.1:";
            std::string line =
                ": the caller's terminal" + name + " is served " + served_names[c.served] + ": " + c.reason;
            EXPECT_TRUE(pty_wait_for_line(*front_door, {node, line})) << line << "\n" << pty_output(*front_door);
        }
    }

    std::string front_door_output() const { return pty_output(*front_door); }
};

TEST_F(FrontDoorCharsetTest, AutoDecidesByTheNameAndByWhatTheCursorDoes)
{
    start({}, 8);
    call_all({
        {"a BBS terminal names itself", terminal(false, "SyncTERM"), cp437, "the name of a BBS terminal"},
        {"an xterm in UTF-8", terminal(true, "XTERM-256COLOR"), utf8, moved_one},
        {"an xterm in an 8-bit locale", eight_bit_xterm(), ascii, both_modes + moved_two},
        {"a PuTTY that does not report its cursor", terminal(true, "PUTTY", false), ascii,
         both_modes + "no cursor report came"},
        {"a name that says nothing: the cursor moved one column", terminal(true, "VT100"), utf8, moved_one},
        {"no name: the cursor moved two columns", terminal(false, ""), cp437, moved_two},
        {"no name, a UTF-8 terminal", terminal(true, ""), utf8, moved_one},
        {"a client that answers nothing at all", terminal(false, "", false, false), cp437, "no cursor report came"},
    });
}

// The 8-bit xterm answers its device attributes to every C1 byte; served
// ASCII it gets none, and what it sends on its own in the middle of the quiz
// is no key: the caller mistypes, corrects with Backspace (DEL) and passes.
TEST_F(FrontDoorCharsetTest, AnEightBitXtermIsServedAsciiAndPassesWithBackspace)
{
    start({}, 1);
    CallerHandle caller = call({"an xterm in an 8-bit locale", eight_bit_xterm(), ascii, ""});
    ASSERT_TRUE(caller);
    caller_send(*caller, " ");
    ASSERT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
    bool phone = caller_screen_contains(*caller, "Your Phone Number!!!!");
    std::string answer = phone ? "5558675309" : "040170";
    caller_send(*caller,
                "\x1b[12;3R9\x7f" + answer.substr(0, 1) + "\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c" + answer.substr(1));
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    EXPECT_FALSE(caller_screen_contains(*caller, "Incorrect")) << caller_screen_dump(*caller);
    ASSERT_TRUE(caller_wait_closed(*caller));
    ASSERT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": the door has ended"})) << front_door_output();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        EXPECT_NE(name, "kelv.log") << "nothing is logged";
    }
}

TEST_F(FrontDoorCharsetTest, TheSysopCanChooseForEveryCaller)
{
    start({"--charset", "utf8"}, 1);
    call({"utf8 for a terminal that names no UTF-8 one", terminal(true, "ansi"), utf8, ""});
}

TEST_F(FrontDoorCharsetTest, Cp437ForEveryCallerAsked)
{
    start({"--charset", "cp437"}, 1);
    call({"cp437 for a BBS terminal that says xterm", terminal(false, "xterm"), cp437, ""});
}

TEST_F(FrontDoorCharsetTest, AsciiForEveryCallerAsked)
{
    start({"--charset", "ascii"}, 1);
    call({"ascii for a UTF-8 terminal", terminal(true, "xterm"), ascii, ""});
}

TEST_F(FrontDoorCharsetTest, AWrongChoiceIsRefused)
{
    front_door = pty_start({KELV_BIN_DIR "/front_door", {"--charset", "latin1"}, {}, dir.path});
    ASSERT_TRUE(front_door);
    ASSERT_TRUE(pty_wait_exit(*front_door));
    EXPECT_EQ(pty_exit_status(*front_door), 2);
    EXPECT_TRUE(pty_screen_contains(*front_door, "--charset latin1: not one of cp437, utf8, ascii, auto"))
        << pty_screen_dump(*front_door);
}

// The name a client gives is shown with printable ASCII only: it cannot
// clear the sysop's screen, set its title or forge a line of the log.
TEST_F(FrontDoorCharsetTest, TheTerminalNameCannotWriteToTheSysopsTerminal)
{
    start({}, 1);
    CallerHandle caller =
        call({"a name with controls", terminal(true, "X\x1b]0;owned\a\x1b[2J\nnode 9: \\"), utf8, ""});
    std::string shown = ": the caller's terminal (X\\x1b]0;owned\\x07\\x1b[2J\\x0anode 9: \\x5c) is served";
    EXPECT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", shown})) << front_door_output();
    EXPECT_EQ(front_door_output().find("\x1b]0;owned"), std::string::npos);
}

// A client connected to the front door without a terminal: it sends, and
// never reads.
struct RawClient {
    int fd;
    explicit RawClient(int port)
        : fd(loopback_connect(port))
    {
    }
    ~RawClient()
    {
        if (fd >= 0)
            close(fd);
    }
    // Sends what the connection takes at once; false once it is gone.
    bool send_some(const std::string& bytes)
    {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    }
};

// Four million IAC DO commands, never reading the answers: the client is
// dropped, and its node takes the next caller.
TEST_F(FrontDoorCharsetTest, AClientThatFloodsNegotiationIsDroppedAndItsNodeFreed)
{
    start({}, 1);
    RawClient flood(port);
    ASSERT_GE(flood.fd, 0);
    std::string commands;
    for (int i = 0; i < 4096; ++i)
        commands += "\xFF\xFD\x63";
    for (int i = 0; i < 1000 && flood.send_some(commands); ++i)
        poll(nullptr, 0, 1);
    EXPECT_TRUE(pty_wait_for_line(*front_door,
                                  {" node 1 ",
                                   ": the caller's client was dropped: it sends more negotiation "
                                   "than a client needs"}))
        << front_door_output();
    ASSERT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": the door has ended"})) << front_door_output();
    call({"the next caller", terminal(true, "XTERM"), utf8, ""});
}

long peak_rss_kb(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool still_detecting(int pid)
{
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return !error && exe.filename() == "front_door";
}

// An unterminated subnegotiation for as long as the detection runs: the
// detection child keeps what it needs only. What it grows by counts, not what
// it started with as a copy of the front door, which a sanitizer's build
// makes larger.
TEST_F(FrontDoorCharsetTest, ADetectionChildStaysSmallWhateverArrives)
{
    constexpr long limit_kb = 8 * 1024;
    start({}, 1);
    RawClient flood(port);
    ASSERT_GE(flood.fd, 0);
    ASSERT_TRUE(pty_wait_for_line(*front_door, {" node 1 ", ": a caller, door "})) << front_door_output();
    std::string out = front_door_output();
    int pid = std::atoi(out.c_str() + out.find(": a caller, door ") + 17);
    ASSERT_GT(pid, 0);
    std::string bytes = "\xFF\xFA\x18" + std::string(65536, 'N');
    const long at_start = peak_rss_kb(pid);
    long peak = 0;
    while (still_detecting(pid)) {
        peak = std::max(peak, peak_rss_kb(pid));
        if (!flood.send_some(bytes))
            break;
        bytes = std::string(65536, 'N');
    }
    EXPECT_GT(at_start, 0);
    EXPECT_LT(peak - at_start, limit_kb) << "kB grown by, to a peak of " << peak;
}

}  // namespace
