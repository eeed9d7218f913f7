// The built door with a caller on a loopback telnet connection: the caller's
// screen rebuilt by a BBS terminal, the sysop's by the pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <vector>
#include <pty.h>
#include <string>
#include <csignal>
#include <sys/socket.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/caller_terminal.h"
#include "tests/support/console_viewer.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr char xon = 0x11;
constexpr char xoff = 0x13;
constexpr int hangup_timeout_ms = 20000;
// A title larger than every buffer between the door and its caller, and the
// part of it the caller takes before leaving.
constexpr size_t title_bytes = 10 << 20;
constexpr size_t title_part = 1 << 20;
constexpr int small_receive_buffer = 4096;
// The end of a call whose caller is gone: the line's stall limit, the exit's
// second, and room for a loaded machine (the rest of the title would take
// hours).
constexpr int call_end_timeout_ms = 30000;

class RemoteCallerTest : public ::testing::Test {
protected:
    // Declared first, so it is destroyed last: the door and caller handles go before the directory
    // the door runs in.
    ScratchDir dir;
    CallerHandle caller;
    PtyHandle door;

    void SetUp() override
    {
        std::filesystem::create_directory("node1");
        // The user names must agree with the other files: The Sysop stands in kelv.cfg, John Doe
        // in the drop file in capitals.
        fixture_make_tree(dir.path + "/tribbs", "C:\\TRIBBS", dir.path + "/tribbs/node1", 3,
                          {{"The Sysop", ""}, {"John Doe", ""}});
        // Two node directories are in play: C:\NODE1 holds the drop file, C:\TRIBBS\NODE1 belongs
        // to the tree made above.
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "The Sysop", "0", "C:\\TRIBBS\\NODE1", "0", "2"}));
        write_file("kelv.cop", "\x1b[0;1;33mKELVANE TITLE\x1b[0;37;40m\r\nsecond line\r\n");
        // Shown in place of kelv.cop when the drop file says the caller has no ANSI; the different
        // wording tells a test which of the two was sent.
        write_file("kelv.bop", "KELVANE PLAIN TITLE\r\n");
        write_file("kelv.msg", "You failed the daily test.\r\n");
        caller_sys("Y");
    }

    static void caller_sys(const std::string& ansi)
    {
        // The sixth line is the ANSI answer, Y or N. The phone number and birth date are what the
        // quiz asks for, so right_answer has to change with them. A test that wants another drop
        // file must write it before the door starts.
        write_file("node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", ansi, "60", "555-123-4567", "x", "01/02/70", "1", "1",
                              "38400", "x", "x", "N", "x", "x", "JD"}));
    }

    PtyHandle start_door(const std::string& com1, const std::vector<std::string>& more_env = {})
    {
        std::vector<std::string> env = {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_DRIVE_C=" + dir.path,
                                        "KELV_COM1=" + com1};
        env.insert(env.end(), more_env.begin(), more_env.end());
        return pty_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, env, dir.path});
    }

    // The caller on an inherited connection, as a BBS hands it over.
    void call_in(const std::string& options = ",telnet", const CallerKind& kind = {})
    {
        CallerConnection line = caller_connection();
        ASSERT_TRUE(line.caller);
        caller_set_kind(*line.caller, kind);
        // For descriptor 7 and the default options this gives "fd:7,telnet".
        door = start_door("fd:" + std::to_string(line.door_fd) + options);
        // The door has its own copy by now. Left open here, this one would keep the connection
        // alive after the door ends, and the caller would never see it close.
        close(line.door_fd);
        ASSERT_TRUE(door);
        caller = std::move(line.caller);
    }

    // A caller far away, as the front door hands it over: the door headless,
    // and a receive window so small that the connection holds little of what
    // the door sends.
    void call_in_on_a_small_window()
    {
        int port = 0;
        int listener = loopback_listener(port);
        ASSERT_GE(listener, 0);
        int client = loopback_connect_from("127.0.0.1", "127.0.0.1", port, small_receive_buffer);
        ASSERT_GE(client, 0);
        int door_fd = accept(listener, nullptr, nullptr);  // inherited by the door
        close(listener);
        // Small on the door's side too, so that the buffers fill after a few
        // kilobytes however slowly a loaded machine draws the title.
        int send_buffer = small_receive_buffer;
        setsockopt(door_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        door = start_door("fd:" + std::to_string(door_fd) + ",telnet,utf8",
                          {"KELV_CONSOLE=socket:" + dir.path + "/console.sock"});
        close(door_fd);
        ASSERT_TRUE(door);
        caller = caller_attach(client);
    }

    // Past the title screen to the test; true for the phone number test.
    bool reach_test()
    {
        // EXPECT and not ASSERT, which gtest allows only in functions that return void.
        EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
        caller_send(*caller, " ");
        EXPECT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
        return caller_screen_contains(*caller, "Your Phone Number!!!!");
    }

    // The drop file's values without punctuation: 555-123-4567 becomes 5551234567 and 01/02/70
    // becomes 010270. The tests send no Enter after them.
    static std::string right_answer(bool phone) { return phone ? "5551234567" : "010270"; }
};

TEST_F(RemoteCallerTest, APassedTestInColourOnBothScreens)
{
    call_in();
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    EXPECT_EQ(caller_row_text(*caller, 1).substr(0, 13), "KELVANE TITLE");
    // The title's 1;33 is bold yellow: PC colour 6 plus 8 for bold is 0Eh, on black.
    EXPECT_EQ(caller_attribute(*caller, 1, 1), 0x0E);
    bool phone = reach_test();
    caller_send(*caller, right_answer(phone));
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    EXPECT_TRUE(caller_wait_for_text(*caller, "Returning you to: Process BBS"));
    int row = 0;
    // Rows count from 1, so 0 means not found yet, and the loop stops at the first match.
    for (int r = 1; r <= 25 && !row; ++r)
        if (caller_row_text(*caller, r).find("You are Correct!!!") != std::string::npos)
            row = r;
    EXPECT_EQ(caller_attribute(*caller, row, 14), 0x1F) << "white on blue";
    EXPECT_TRUE(pty_wait_for_text(*door, "You are Correct!!!")) << pty_screen_dump(*door);

    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
    EXPECT_NE(caller_data(*caller).find("\x1b[0;37;40m"), std::string::npos) << "colour reset before the door ends";
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
}

// The title's box drawing reaches a UTF-8 terminal as box drawing, and what
// that terminal types reaches the door as CP437.
TEST_F(RemoteCallerTest, AUtf8CallerSeesTheBoxDrawingAndIsUnderstood)
{
    // CP437 bytes for the corners and double lines of a small box, in bold blue: colour 1 plus 8
    // gives the attribute 09h expected below.
    write_file("kelv.cop", "\x1b[0;1;34m\xC9\xCD\xCD\xBB\r\n\xC8\xCD\xCD\xBC\x1b[0;37;40m\r\n");
    CallerKind utf8_terminal;
    utf8_terminal.utf8 = true;
    // Both ends have to be told: the option makes the door translate, the kind makes the test
    // terminal decode.
    call_in(",utf8,telnet", utf8_terminal);
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    EXPECT_EQ(caller_row_text(*caller, 1).substr(0, 4), "\xC9\xCD\xCD\xBB") << caller_screen_dump(*caller);
    EXPECT_EQ(caller_attribute(*caller, 1, 1), 0x09);
    // The row text above is compared as CP437 even for this terminal, so only the raw data shows
    // that UTF-8 went over the line.
    EXPECT_NE(caller_data(*caller).find("\u2554\u2550\u2550\u2557"), std::string::npos);
    EXPECT_TRUE(
        pty_wait_for(*door, [](const PtyTerminal& t) { return pty_row_text(t, 1).substr(0, 4) == "\xC9\xCD\xCD\xBB"; }))
        << "the sysop's screen is the PC's: " << pty_screen_dump(*door);
    // Stands in for the space that reach_test sends, which is why that helper is not used here.
    caller_send(*caller, "\u00e9");  // a key the door reads as 82h
    ASSERT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
    bool phone = caller_screen_contains(*caller, "Your Phone Number!!!!");
    // C3h opens a two-byte character, but the digit that follows, 35h or 30h, is no continuation
    // byte. The door must give up on the pair without losing the digit.
    caller_send(*caller, "\xC3");  // a broken character before the answer holds nothing up
    caller_send(*caller, right_answer(phone));
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
}

TEST_F(RemoteCallerTest, AFailedTestEndsWithTheDoorHangingUp)
{
    call_in();
    reach_test();
    caller_send(*caller, "\r");
    ASSERT_TRUE(caller_wait_for_text(*caller, "Incorrect! You only get 3 trys!")) << caller_screen_dump(*caller);
    // The second and third empty answers, which use up the tries.
    caller_send(*caller, "\r\r");
    EXPECT_TRUE(caller_wait_for_text(*caller, "Droping Carrier....")) << caller_screen_dump(*caller);
    EXPECT_TRUE(caller_wait_closed(*caller, hangup_timeout_ms)) << "DTR dropped: the connection closes";
    ASSERT_TRUE(pty_wait_exit(*door, hangup_timeout_ms)) << pty_screen_dump(*door);
    EXPECT_EQ(pty_exit_status(*door), 0) << pty_output(*door);
    std::string log = read_file("kelv.log");
    EXPECT_NE(log.find(" JOHN DOE failed to know his"), std::string::npos) << log;
    EXPECT_NE(pty_output(*door).find("Warning Inserted into Message Base!"), std::string::npos);
}

TEST_F(RemoteCallerTest, CarrierLostInTheQuizEndsTheDoorQuietly)
{
    call_in();
    reach_test();
    // An unfinished answer, two digits of ten or of six, so the line drops while the door still
    // waits for keys.
    caller_send(*caller, "55");
    caller_take_for(*caller, 100);
    caller_hang_up(*caller);
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
    // A lost carrier is not a failed test, which would have left a log.
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
}

TEST_F(RemoteCallerTest, ACallerWithoutAnsiGetsPlainText)
{
    caller_sys("N");
    call_in();
    ASSERT_TRUE(caller_wait_for_text(*caller, "KELVANE PLAIN TITLE")) << caller_screen_dump(*caller);
    bool phone = reach_test();
    caller_send(*caller, right_answer(phone));
    ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
    const std::string& data = caller_data(*caller);
    EXPECT_EQ(data.find('\x1b'), std::string::npos) << "no escape sequence at all";
    EXPECT_NE(data.find('\x0C'), std::string::npos) << "a form feed clears the screen";
    EXPECT_NE(data.find("\n\r"), std::string::npos) << "line feeds go out as LF CR";
}

TEST_F(RemoteCallerTest, XoffFromTheCallerHoldsTheDoorUntilXon)
{
    call_in();
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    // Key and XOFF go out together, so the hold is right behind the key that calls up the test
    // screen.
    caller_send(*caller, std::string(" ") + xoff);
    // The caller keeps reading all this time, so missing text means that the door held it back.
    caller_take_for(*caller, 500);
    EXPECT_FALSE(caller_screen_contains(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
    caller_send(*caller, std::string(1, xon));
    ASSERT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
    bool phone = caller_screen_contains(*caller, "Your Phone Number!!!!");
    caller_send(*caller, right_answer(phone));
    EXPECT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << "XON and XOFF are no answer's keys";
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
}

// A title far larger than the line's buffers, without a line end (so no
// "more" prompt): a caller who leaves while it is sent ends the call at once,
// as the key wait after the title would, rather than having the rest drawn
// on the local screen.
TEST_F(RemoteCallerTest, ACallerWhoHangsUpMidTitleFreesTheNode)
{
    write_file("kelv.cop", std::string(title_bytes, 'x'));
    call_in_on_a_small_window();
    ASSERT_TRUE(caller_wait_for(*caller, [](const CallerTerminal& t) { return caller_data(t).size() >= title_part; }))
        << caller_data(*caller).size();
    caller_hang_up(*caller);
    ASSERT_TRUE(pty_wait_exit(*door, call_end_timeout_ms)) << "the node is still held";
    EXPECT_EQ(pty_exit_status(*door), 0);
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
}

// A caller who stops reading fills the buffers on both ends; the line goes
// down when nothing more leaves for a while, the call ends, and the
// connection is closed for the caller too.
TEST_F(RemoteCallerTest, ACallerWhoStopsReadingIsHungUp)
{
    write_file("kelv.cop", std::string(title_bytes, 'x'));
    call_in_on_a_small_window();
    ASSERT_TRUE(caller_wait_for_text(*caller, "xxxxxxxx")) << caller_screen_dump(*caller);
    // From here on the caller reads nothing until the door has ended.
    ASSERT_TRUE(pty_wait_exit(*door, call_end_timeout_ms)) << "the node is still held";
    EXPECT_EQ(pty_exit_status(*door), 0);
    EXPECT_TRUE(caller_wait_closed(*caller)) << "the caller sees the end of the connection";
    EXPECT_LT(caller_data(*caller).size(), title_bytes) << "the rest of the title was not sent";
}

// More viewers than the socket's queue holds, before the caller comes: each
// is greeted while the door waits.
TEST_F(RemoteCallerTest, ADoorWaitingForItsCallerServesItsConsole)
{
    int port = caller_free_port();
    std::string socket_path = dir.path + "/console.sock";
    door = pty_start({KELV_BIN_DIR "/kelv",
                      {"KELV.CFG"},
                      {"KELV_DRIVE_C=" + dir.path, "KELV_COM1=listen:" + std::to_string(port) + ",telnet",
                       "KELV_CONSOLE=socket:" + socket_path},
                      dir.path});
    ASSERT_TRUE(door);
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < 12; ++i) {
        viewers.push_back(std::make_unique<TestViewer>());
        // The door may not have made its socket yet, hence the connect that waits.
        ASSERT_TRUE(viewer_connect_waiting(*viewers.back(), socket_path, pty_default_timeout_ms)) << i;
        ASSERT_TRUE(viewer_wait_greeted(*viewers.back(), pty_default_timeout_ms)) << "viewer " << i;
    }
    caller = caller_dial(port);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    // 43h is the PC scan code of F9; the 0 is its character, as function keys have none.
    viewer_send_key(*viewers.front(), 0x43, 0);  // F9: the sysop sends the caller back
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
}

TEST_F(RemoteCallerTest, TheDoorCanWaitForItsCallerOnAPort)
{
    int port = caller_free_port();
    door = start_door("listen:" + std::to_string(port) + ",telnet");
    ASSERT_TRUE(door);
    caller = caller_dial(port);
    ASSERT_TRUE(caller);
    ASSERT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    pty_send(*door, "\x1b[20~");  // F9: the sysop sends the caller back
    ASSERT_TRUE(pty_wait_exit(*door));
    EXPECT_EQ(pty_exit_status(*door), 0);
    EXPECT_TRUE(caller_wait_closed(*caller)) << "the door's own connection ends with it";
}

}  // namespace

namespace {

// The door with its standard input and output as the caller's line, as a
// BBS on Linux hands a connection over; its standard error is kept.
struct StdioDoor {
    pid_t pid = -1;
    int error_pipe = -1;

    // Call once, as waitpid reaps the process. A signal gives 128 plus its number, so SIGKILL (9)
    // reads as 137; 127 means that the chdir or exec failed.
    int wait_exit()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string error_output()
    {
        std::string text;
        char buf[512];
        // Ends at end of file on a pipe, and on the read error a pty gives once the door's side is
        // closed. The descriptor is closed afterwards, so this too works once.
        for (ssize_t n; (n = read(error_pipe, buf, sizeof buf)) > 0;)
            text.append(buf, size_t(n));
        close(error_pipe);
        return text;
    }
};

// With a locale, standard error is a terminal of that locale instead of a pipe.
StdioDoor start_on_stdio(const std::string& dir, int line_fd, const char* error_terminal_locale = nullptr)
{
    int error_fds[2];  // the reading end, the door's end
    // openpty puts the master first, so index 0 is the end to read from in both cases.
    if (error_terminal_locale ? openpty(&error_fds[0], &error_fds[1], nullptr, nullptr, nullptr) != 0
                              : pipe(error_fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(line_fd, 0);
        dup2(line_fd, 1);
        dup2(error_fds[1], 2);
        // _exit leaves without flushing or cleaning up what the child copied from the test
        // process.
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("KELV_COM1", "stdio", 1);
        setenv("KELV_DRIVE_C", dir.c_str(), 1);
        setenv("KELV_CLOCK_START", "2026-01-01T12:00:00", 1);
        if (error_terminal_locale)
            setenv("LC_ALL", error_terminal_locale, 1);
        execl(KELV_BIN_DIR "/kelv", "kelv", "KELV.CFG", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With this end open here as well, error_output would never reach the end of the text.
    close(error_fds[1]);
    // Takes over the caller's descriptor: the door alone must hold the line for the caller to see
    // it close.
    close(line_fd);
    return {pid, error_fds[0]};
}

TEST_F(RemoteCallerTest, OnStandardInputAndOutputTheCallerSeesOnlyTheDoor)
{
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    StdioDoor door_process = start_on_stdio(dir.path, line.door_fd);
    ASSERT_GT(door_process.pid, 0);
    caller = std::move(line.caller);
    EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
    caller_hang_up(*caller);
    EXPECT_EQ(door_process.wait_exit(), 0);
    // Called to close the pipe; the text is not checked.
    door_process.error_output();
}

TEST_F(RemoteCallerTest, OnStandardOutputTheDoorsOwnMessagesGoToStandardError)
{
    // Without its drop file the door stops at the start with an error, the message this test
    // follows.
    std::filesystem::remove("node1/TRIBBS.SYS");
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    StdioDoor door_process = start_on_stdio(dir.path, line.door_fd);
    ASSERT_GT(door_process.pid, 0);
    EXPECT_EQ(door_process.wait_exit(), 1);
    EXPECT_NE(door_process.error_output().find("\xFE ERROR: C:\\NODE1\\TRIBBS.SYS not found!"), std::string::npos);
    EXPECT_TRUE(caller_wait_closed(*line.caller));
    EXPECT_EQ(caller_data(*line.caller), "") << "nothing of it reached the caller";
}

// As on standard output: a terminal of a UTF-8 locale shows the CP437 marker
// as its glyph.
TEST_F(RemoteCallerTest, OnAUtf8TerminalAsStandardErrorTheMarkerIsItsGlyph)
{
    std::filesystem::remove("node1/TRIBBS.SYS");
    CallerConnection line = caller_connection();
    ASSERT_TRUE(line.caller);
    StdioDoor door_process = start_on_stdio(dir.path, line.door_fd, "C.UTF-8");
    ASSERT_GT(door_process.pid, 0);
    EXPECT_EQ(door_process.wait_exit(), 1);
    const std::string said = door_process.error_output();
    // On the pipe in the test before, the same marker arrives as the single byte FEh.
    EXPECT_NE(said.find("\u25A0 ERROR: C:\\NODE1\\TRIBBS.SYS not found!"), std::string::npos) << said;
}

}  // namespace

namespace {

// The door on a terminal that is its standard input, output and error, as a
// telnet daemon starts it on its pty; the caller types on the other side.
pid_t start_on_terminal(const std::string& dir, int terminal, const std::string& com1)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        for (int stream : {0, 1, 2})
            dup2(terminal, stream);
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        setenv("KELV_COM1", com1.c_str(), 1);
        setenv("KELV_DRIVE_C", dir.c_str(), 1);
        setenv("KELV_CLOCK_START", "2026-01-01T12:00:00", 1);
        execl(KELV_BIN_DIR "/kelv", "kelv", "KELV.CFG", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int exit_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t count_of(const std::string& text, char c)
{
    return size_t(std::count(text.begin(), text.end(), c));
}

// How a call ends.
enum class CallEnd { passed, fatal_error, sigterm, sighup, crash };
struct TerminalCase {
    const char* line;
    CallEnd end;
    const char* name;
    int status;
};

// The terminal is raw while the door has it (keys without Enter, one echo:
// the door's), the door's own messages stay off it, and whatever ends the
// call, the terminal has its own settings back.
TEST_F(RemoteCallerTest, TheCallersTerminalIsRawForTheCallAndItselfAfterEveryEnd)
{
    const TerminalCase cases[] = {
        {"stdio", CallEnd::passed, "passed", 0},           {"stdio", CallEnd::fatal_error, "fatal error", 1},
        {"stdio", CallEnd::sigterm, "SIGTERM", 0},         {"stdio", CallEnd::sighup, "SIGHUP", 0},
        {"stdio", CallEnd::crash, "crash", 128 + SIGSEGV}, {"fd:0", CallEnd::passed, "passed", 0},
        {"fd:0", CallEnd::fatal_error, "fatal error", 1},  {"fd:0", CallEnd::sighup, "SIGHUP", 0},
    };
    const std::string system_file = dir.path + "/tribbs/SYSDAT1.DAT";
    const std::string system_data = read_file(system_file);
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(std::string(c.line) + ", " + c.name);
        write_file(system_file, system_data);
        if (c.end == CallEnd::fatal_error)
            std::filesystem::remove(system_file);
        int master = -1, terminal = -1;
        ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        termios given{};
        ASSERT_EQ(tcgetattr(terminal, &given), 0);
        pid_t pid = start_on_terminal(dir.path, terminal, c.line);
        ASSERT_GT(pid, 0);
        CallerHandle call = caller_attach(master);
        ASSERT_TRUE(caller_wait_for_text(*call, "-=Hit-A-Key=-")) << caller_screen_dump(*call);
        termios during{};
        tcgetattr(terminal, &during);
        EXPECT_FALSE(during.c_lflag & (ICANON | ECHO));
        caller_send(*call, " ");
        ASSERT_TRUE(caller_wait_for_text(*call, "Your Daily Test today is")) << "a key without Enter";
        bool phone = caller_screen_contains(*call, "Your Phone Number!!!!");
        size_t fives = count_of(caller_data(*call), '5');
        caller_send(*call, "55");
        ASSERT_TRUE(caller_wait_for(
            *call, [&](const CallerTerminal& t) { return count_of(caller_data(t), '5') >= fives + 2; }));
        EXPECT_EQ(count_of(caller_data(*call), '5'), fives + 2) << "one echo";
        switch (c.end) {
        case CallEnd::passed: caller_send(*call, std::string(phone ? "5551234567" : "010270").substr(2)); break;
        case CallEnd::fatal_error:
            caller_send(*call, "\r");
            ASSERT_TRUE(caller_wait_for_text(*call, "Incorrect! You only get 3 trys!")) << caller_screen_dump(*call);
            caller_send(*call, "\r\r");
            break;
        case CallEnd::sigterm: kill(pid, SIGTERM); break;
        case CallEnd::sighup: kill(pid, SIGHUP); break;
        case CallEnd::crash: kill(pid, SIGSEGV); break;
        }
        EXPECT_EQ(exit_status(pid), c.status);
        termios after{};
        ASSERT_EQ(tcgetattr(terminal, &after), 0);
        EXPECT_EQ(after.c_lflag, given.c_lflag);
        EXPECT_EQ(after.c_iflag, given.c_iflag);
        EXPECT_EQ(after.c_oflag, given.c_oflag);
        EXPECT_FALSE(fcntl(terminal, F_GETFL) & O_NONBLOCK) << "the BBS's reads block again";
        close(terminal);  // the caller then reads to the end of what the door wrote
        EXPECT_TRUE(caller_wait_closed(*call));
        EXPECT_EQ(caller_data(*call).find("Warning Inserted"), std::string::npos);
        EXPECT_EQ(caller_data(*call).find("Possibly Corrupted"), std::string::npos) << "the door's messages";
    }
}

}  // namespace
