// What a new user runs first, as shipped in the checkout: the demo script
// with its title screens and template, and the front door with a telnet
// caller. A demo file missing from the repository fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

// Runs the shipped demo script on a pseudo-terminal and the built front door against a telnet
// caller, and judges both by screen, exit status and the files they leave. The two success paths
// share demo_title_drawn and fail_the_test, which take their screen readers, waits and sends as
// callables because the two terminals have different functions. The other tests cover starts that
// must be refused and must leave the disk as it was. Each test works in a scratch directory of its
// own, and waits for a prompt or log line before it sends keys or reads files.
constexpr int hangup_timeout_ms = 20000;
// Screen cells are compared as CP437 codes, where 0xC9 is the double-line upper left corner and
// 0xDB the solid block.
constexpr int box_corner = 0xC9;
constexpr int full_block = 0xDB;

// The demo's ANSI title screen as drawn on a screen: its frame in bright
// blue, the door's name in bright cyan blocks, the prompt below it in red.
template <typename Screen, typename CharAt, typename AttributeAt, typename RowText>
bool demo_title_drawn(const Screen& s, CharAt char_at, AttributeAt attribute_at, RowText row_text)
{
    // Rows and columns count from 1. An attribute has the foreground colour in its low four bits
    // and the background above them, so 0x09, 0x0B and 0x04 also require a black background.
    return char_at(s, 1, 1) == box_corner && attribute_at(s, 1, 1) == 0x09 && char_at(s, 3, 8) == full_block &&
        attribute_at(s, 3, 8) == 0x0B && row_text(s, 10).find("THE DAILY TEST SECURITY DOOR") != std::string::npos &&
        row_text(s, 18).find("-=Hit-A-Key=-") != std::string::npos && attribute_at(s, 18, 33) == 0x04;
}

// Past the title screen to the test, then three wrong answers.
template <typename Wait, typename Send> void fail_the_test(Wait wait_for_text, Send send)
{
    // A failed ASSERT in here returns from this function only. The calling test goes on and then
    // fails at its own wait for the exit or the hang-up.
    send(" ");
    ASSERT_TRUE(wait_for_text("Your Daily Test today is"));
    // An empty line counts as a wrong answer. The first is sent alone to see the door's reply to
    // it, then the other two go together.
    send("\r");
    ASSERT_TRUE(wait_for_text("Incorrect! You only get 3 trys!"));
    send("\r\r");
}

TEST(FirstRun, TheDemoShowsItsTitleThenTheIncidentAndThePostedMessage)
{
    ScratchDir scratch;
    PtyHandle t = pty_start({KELV_SOURCE_DIR "/dev/demo.sh", {KELV_BIN_DIR, scratch.path + "/demo"}, {}, scratch.path});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_for_text(*t, "Press Enter to start the door...")) << pty_screen_dump(*t);
    EXPECT_TRUE(pty_screen_contains(*t, "kelv.cfg made fresh")) << pty_screen_dump(*t);
    pty_send(*t, "\r");
    // The title and the status row must be right on the same screen. In row 24, substr(1, 11) is
    // columns 2 to 12, exactly the eleven characters of "Demo Caller".
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return demo_title_drawn(s, pty_char, pty_attribute, pty_row_text) &&
            pty_row_text(s, 24).substr(1, 11) == "Demo Caller";
    })) << pty_screen_dump(*t);

    fail_the_test([&](const char* text) { return pty_wait_for_text(*t, text); },
                  [&](const char* keys) { pty_send(*t, keys); });
    ASSERT_TRUE(pty_wait_exit(*t, hangup_timeout_ms)) << pty_screen_dump(*t);
    EXPECT_EQ(pty_exit_status(*t), 0) << pty_output(*t);
    // This is all the output since the start, so text that a later screen has cleared is still
    // found. It is searched after the exit, when nothing more can be added.
    const std::string& out = pty_output(*t);
    for (const char* shown : {"Warning Inserted into Message Base!", "kelv ended with exit status 0",
                              " Demo Caller failed to know his", "From: Demo Sysop", "To:   Demo Caller",
                              "Subj: Kelvane!!!", "This is a notice from the Kelvane security door"})
        EXPECT_NE(out.find(shown), std::string::npos) << shown << "\n" << out;
    // The incident and the posted message on the one screen the demo leaves.
    for (const char* shown :
         {"kelv ended with exit status 0", " Demo Caller failed to know his", "From: Demo Sysop", "-- The Sysop"})
        EXPECT_TRUE(pty_screen_contains(*t, shown)) << shown << "\n" << pty_screen_dump(*t);
}

// Every file below the directory with its bytes, the directory itself as "".
std::map<std::string, std::string> tree_bytes(const std::string& dir)
{
    std::map<std::string, std::string> found;
    // The root gets an entry too, so a directory replaced by a file, or the reverse, shows as a
    // difference. For a plain file this is the only entry, as the iterator below would throw on
    // one.
    found[""] = std::filesystem::is_directory(dir) ? "<dir>" : read_file(dir);
    if (std::filesystem::is_directory(dir))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            found[std::filesystem::relative(entry.path(), dir).string()] =
                entry.is_directory() ? "<dir>" : read_file(entry.path().string());
    return found;
}

// One thing already standing at the path given to the demo. The keys of files are paths relative
// to it, and name becomes the last part of the test's name.
struct ForeignDemoDir {
    const char* name;
    std::map<std::string, std::string> files;  // "" alone: the path is a file
};

class DemoRefuses : public ::testing::TestWithParam<ForeignDemoDir> { };

// The script must refuse with status 1 and a single line that names the path. Comparing the whole
// tree before and after catches files added, removed or changed, and new empty directories as
// well.
TEST_P(DemoRefuses, ADirectoryItDidNotMakeAndLeavesItAsItWas)
{
    ScratchDir scratch;
    const std::string target = scratch.path + "/bbs";
    if (GetParam().files.count(""))
        write_file(target, GetParam().files.at(""));
    for (const auto& [name, bytes] : GetParam().files) {
        // The "" entry was written above as the target itself, and no file can be created below a
        // file.
        if (name.empty())
            continue;
        // For "precious/USERS.DAT" this makes both the target and its subdirectory, since
        // write_file is given only the file's path.
        std::filesystem::create_directories(std::filesystem::path(target + "/" + name).parent_path());
        write_file(target + "/" + name, bytes);
    }
    const std::map<std::string, std::string> before = tree_bytes(target);
    Child demo = child_run({KELV_SOURCE_DIR "/dev/demo.sh", {KELV_BIN_DIR, target}, {}, scratch.path});
    EXPECT_EQ(demo.status, 1) << demo.output;
    EXPECT_NE(demo.output.find(target), std::string::npos) << demo.output;
    // Exactly one newline means one line of explanation, with no shell errors or usage text around
    // it.
    EXPECT_EQ(std::count(demo.output.begin(), demo.output.end(), '\n'), 1) << demo.output;
    EXPECT_EQ(tree_bytes(target), before);
}

INSTANTIATE_TEST_SUITE_P(FirstRun, DemoRefuses,
                         ::testing::Values(ForeignDemoDir{"ABbsWithAConfigurationFile",
                                                          {{"kelv.cfg", dos_lines({"TRIBBS", "C:\\NODE1"})},
                                                           {"precious/USERS.DAT", std::string("\0\1\2user", 7)}}},
                                           ForeignDemoDir{"AFile", {{"", "not a directory\n"}}}),
                         [](const ::testing::TestParamInfo<ForeignDemoDir>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // the names of the cases have no spaces or punctuation.
                             return std::string(info.param.name);
                         });

TEST(FirstRun, TheDemoRemakesItsOwnDirectoryButKeepsAnEditedConfiguration)
{
    ScratchDir scratch;
    const std::string demo_dir = scratch.path + "/demo";
    std::filesystem::create_directories(demo_dir + "/node1");
    const std::string edited =
        dos_lines({"TRIBBS", "C:\\NODE1", "My Own BBS", "Demo Sysop", "0", "C:\\TRIBBS", "0", "2"});
    // This marker is what sets the directory apart from those refused above; its presence counts,
    // as it is empty.
    write_file(demo_dir + "/.kelvane-demo", "");
    write_file(demo_dir + "/kelv.cfg", edited);
    write_file(demo_dir + "/kelv.log", "an incident of the last demo\r\n");
    write_file(demo_dir + "/node1/TRIBBS.SYS", "from the last demo\r\n");

    PtyHandle t = pty_start({KELV_SOURCE_DIR "/dev/demo.sh", {KELV_BIN_DIR, demo_dir}, {}, scratch.path});
    ASSERT_TRUE(t);
    // The prompt comes once the directory is prepared, so the files can be checked from here on
    // while the script waits for Enter.
    ASSERT_TRUE(pty_wait_for_text(*t, "Press Enter to start the door...")) << pty_screen_dump(*t);
    EXPECT_TRUE(pty_screen_contains(*t, "kelv.cfg kept from the last demo")) << pty_screen_dump(*t);
    EXPECT_EQ(read_file(demo_dir + "/kelv.cfg"), edited);
    EXPECT_FALSE(std::filesystem::exists(demo_dir + "/kelv.log"));
    // The old file did not contain "Demo Caller", so finding it proves that the file was written
    // anew.
    EXPECT_NE(read_file(demo_dir + "/node1/TRIBBS.SYS").find("Demo Caller"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(demo_dir + "/.kelvane-demo"));
    // The door is not needed here, so the script is ended at its prompt; only that it ends is
    // checked, not its status.
    pty_signal(*t, SIGTERM);
    EXPECT_TRUE(pty_wait_exit(*t));
}

// The front door's demo BBS, one node, answering on a free loopback port.
class FrontDoorTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the front door's handle goes before the directory
    // it works in.
    ScratchDir scratch;
    int port = caller_free_port();
    PtyHandle front_door;

    void SetUp() override
    {
        front_door = pty_start({KELV_BIN_DIR "/front_door",
                                {"--port", std::to_string(port), "--nodes", "1", "--dir", scratch.path + "/bbs"},
                                {},
                                scratch.path});
        ASSERT_TRUE(front_door);
        // The invitation to call shows that the front door is ready; a caller dialling earlier
        // could be turned away. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(pty_wait_for_text(*front_door, "call in with:")) << pty_output(*front_door);
        EXPECT_NE(pty_output(*front_door).find(": 1 node in "), std::string::npos) << pty_output(*front_door);
    }
};

TEST_F(FrontDoorTest, ACallerWhoFailsIsHungUpLoggedAndWarned)
{
    CallerHandle caller = caller_dial(port);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller_wait_for(*caller, [](const CallerTerminal& c) {
        return demo_title_drawn(
            c,
            [](const CallerTerminal& s, int row, int col) {
                // The row text has one byte for each cell. Where char is signed, 0xC9 would become
                // -55 and never equal box_corner, hence the cast to uint8_t before int.
                return int(uint8_t(caller_row_text(s, row)[size_t(col - 1)]));
            },
            caller_attribute, caller_row_text);
    })) << caller_screen_dump(*caller);

    fail_the_test([&](const char* text) { return caller_wait_for_text(*caller, text); },
                  [&](const char* keys) { caller_send(*caller, keys); });
    EXPECT_TRUE(caller_wait_closed(*caller, hangup_timeout_ms)) << caller_screen_dump(*caller);
    // The caller's port stands between the two texts and changes with each run, so the line is
    // matched in pieces. Waiting for it also means that the door has finished with the files read
    // below.
    ASSERT_TRUE(pty_wait_for_line(
        *front_door, {" node 1 127.0.0.1:", ": the door has ended, status 0; the caller failed the test ("},
        hangup_timeout_ms))
        << pty_output(*front_door);

    const std::string bbs = scratch.path + "/bbs";
    std::string log = read_file(bbs + "/kelv.log");
    // The first and last match coincide when there is one incident, but also when there is none,
    // as both are then npos. The next check rules that out.
    EXPECT_EQ(log.find(" Demo Caller failed to know his"), log.rfind(" Demo Caller failed to know his")) << log;
    EXPECT_NE(log.find(" Demo Caller failed to know his"), std::string::npos) << log;
    // The size of exactly one header means that one message was posted and nothing was appended to
    // it.
    EXPECT_EQ(fixture_file_size(bbs + "/TRIBBS/MWORK/M0001.HDR"), int64_t(fixture_header_size));
    std::string text = read_file(bbs + "/TRIBBS/MWORK/M0001.TXT");
    EXPECT_NE(text.find("This is a notice from the Kelvane security door"), std::string::npos) << text;
    std::string out = read_file(bbs + "/node1/door.out");
    EXPECT_NE(out.find("Warning Inserted into Message Base!"), std::string::npos) << out;
    // The door can end with status 0 and still have printed an error, so its output is searched as
    // well.
    for (const char* error : {"ERROR", "Unable to open", "Possibly Corrupted"})
        EXPECT_EQ(out.find(error), std::string::npos) << out;
}

TEST(FrontDoor, AMissingDoorFileIsNamedBeforeItListens)
{
    ScratchDir scratch;
    // These relative paths must be the same place as scratch.path + "/bbs" below, which relies on
    // the scratch directory being the working directory.
    std::filesystem::create_directory("bbs");
    write_file("bbs/kelv.cop", "");
    write_file("bbs/kelv.bop", "");
    // kelv.msg is neither in the BBS nor among the files given.
    PtyHandle t = pty_start({KELV_BIN_DIR "/front_door",
                             {"--port", std::to_string(caller_free_port()), "--dir", scratch.path + "/bbs", "--files",
                              scratch.path + "/nowhere"},
                             {},
                             scratch.path});
    ASSERT_TRUE(t);
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 1);
    EXPECT_NE(pty_output(*t).find("kelv.msg"), std::string::npos) << pty_output(*t);
    // Without the invitation line, the front door stopped before it offered itself to callers.
    EXPECT_EQ(pty_output(*t).find("call in with:"), std::string::npos) << pty_output(*t);
}

// One faulty command line. The text in said is what follows "front_door: " in the first line of
// the output.
struct WrongOption {
    const char* name;
    std::vector<std::string> args;
    const char* said;
};

class FrontDoorRefuses : public ::testing::TestWithParam<WrongOption> { };

TEST_P(FrontDoorRefuses, AWrongOptionInOneLineAndMakesNothing)
{
    ScratchDir scratch;
    Child refused = child_run({KELV_BIN_DIR "/front_door", GetParam().args, {}, scratch.path});
    // Status 2 is for a wrong command line; a front door that cannot start for other reasons ends
    // with 1, as in the tests around this one.
    EXPECT_EQ(refused.status, 2);
    // The whole output is compared, so anything printed besides the complaint and the hint at
    // --help fails.
    EXPECT_EQ(refused.output, std::string("front_door: ") + GetParam().said + "\nsee front_door --help\n");
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path));
}

// The numbers lie just outside or beyond their ranges. Cut to 16 bits, 70000 would be 4464, a
// valid port, so the range has to be checked before any narrowing. "--dir" stands last, with
// nothing after it to take as its value.
INSTANTIATE_TEST_SUITE_P(
    FrontDoor, FrontDoorRefuses,
    ::testing::Values(
        WrongOption{"NoNodes", {"--nodes", "0"}, "--nodes 0: not a number of nodes from 1 to 99"},
        WrongOption{"PortOutOfRange", {"--port", "70000"}, "--port 70000: not a port number from 1 to 65535"},
        WrongOption{"UnknownCharset", {"--charset", "latin1"}, "--charset latin1: not one of cp437, utf8, ascii, auto"},
        WrongOption{"ValueMissing", {"--dir"}, "--dir needs a value"},
        WrongOption{"Unknown", {"--nodez", "2"}, "unknown option --nodez"}),
    [](const ::testing::TestParamInfo<WrongOption>& info) { return std::string(info.param.name); });

TEST(FrontDoor, APortItCannotListenOnIsReportedBeforeTheNodesAreMade)
{
    ScratchDir scratch;
    int port = caller_free_port();
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    // The same loopback address that the front door listens on, so that the two sockets compete
    // for one address and port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    Child refused = child_run({KELV_BIN_DIR "/front_door",
                               {"--port", std::to_string(port), "--dir", scratch.path + "/bbs"},
                               {},
                               scratch.path});
    // The socket is held until the child has run; closed sooner, it would leave the port free for
    // the front door to take.
    close(taken);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos)
        << refused.output;
    // The missing directory proves the order: the port is tried before anything is made for the
    // nodes.
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/bbs"));
}

}  // namespace
