// kelvmon's replays of a call's recording: the last screen and the keys
// line in a real terminal (tmux), stepping between the caller's keys, CP437's
// glyphs or their stand-ins, files that are no recording or break off, the
// grid's list of the recordings kept, and the terminal given back at a stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The tests address the rows by number: 1 to 25 hold the call's screen, 26 the keys line and 27
// the status line.
constexpr int pane_rows = 27;  // the caller's 25, the keys line and the status line
constexpr int pane_poll_ms = 20;
// The bytes a terminal sends for the cursor keys, passed to kelvmon as they are.
const char* const right_key = "\x1b[C";
const char* const left_key = "\x1b[D";

// A caller who is asked the phone number, types 5, 5 and Enter, is told
// wrong, presses Ctrl-C and is sent off; a frame of CP437's box lines on top.
const char* const call_fixture =
    R"({"version": 2, "width": 80, "height": 25, "timestamp": 1799100905, "title": "Node 2: JOHN DOE"})"
    "\n"
    R"([0.10, "o", "\u001b[2J\u001b[H\u001b[1;33m╔══════╗\r\n║ KELV ║\r\n╚══════╝\u001b[0m\r\n"])"
    "\n"
    R"([0.50, "o", "Enter your phone number: "])"
    "\n"
    R"([1.20, "i", "5"])"
    "\n"
    R"([1.21, "o", "5"])"
    "\n"
    R"([1.60, "i", "5"])"
    "\n"
    R"([1.61, "o", "5"])"
    "\n"
    R"([2.30, "i", "\r"])"
    "\n"
    R"([2.31, "o", "\r\nIncorrect!\r\n"])"
    "\n"
    R"([3.00, "i", "\u0003"])"
    "\n"
    R"([3.40, "o", "Goodbye.\r\n"])"
    "\n";

// Shared by the cases whose file can be read but does not begin with a version 2 header.
const char* const no_header = "not a recording (asciicast version 2): its first line is no such header";
// Follows from the "i" events of call_fixture: 1.20, 1.60, 2.30 and 3.00 seconds become 0:01.2 to
// 0:03.0, the carriage return is named Enter and the byte 3 is ^C. A change to the fixture's keys
// has to be made here too.
const char* const all_keys = "Keys 4/4:  0:01.2 5  0:01.6 5  0:02.3 Enter  0:03.0 ^C";

// A tmux server of the test's own with one pane of 80 x 27 running the command.
struct TmuxPane {
    std::string dir;
    // Built from dir, so dir must stay declared first; a pane is made by giving the folder alone.
    std::string socket = dir + "/tmux.sock";

    Child tmux(std::vector<std::string> args) const
    {
        // Put in front of every command, so that all calls reach the test's own server and not one
        // the user is running. The configuration is read when the server starts, which is at
        // new-session.
        args.insert(args.begin(), {"-S", socket, "-f", dir + "/tmux.conf"});
        return child_run({"tmux", args, {"TMUX"}, dir});
    }

    bool start(const std::string& command)
    {
        // tmux would take one row for its own status line, and the program would get 26 instead of
        // 27; turned off, the row numbers in the tests hold. The file has to be written before the
        // first command starts the server.
        write_file(dir + "/tmux.conf", "set -g status off\nset -g default-terminal tmux-256color\n");
        // tmux hands the command to a shell, so the locale can be set in front of it; UTF-8 is
        // needed for the box lines the tests look for.
        Child started = tmux({"new-session", "-d", "-x", "80", "-y", std::to_string(pane_rows), "-s", "replay",
                              "LC_ALL=C.UTF-8 " + command});
        return started.status == 0;
    }

    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "replay"}).output; }

    // Row 1-based of the pane, as tmux gives it (UTF-8, trailing spaces cut).
    std::string row(int n) const
    {
        // Takes a new capture at every call, so two rows compared in one condition may come from
        // different moments. wait_for makes up for that by looking again.
        std::string text = screen();
        size_t at = 0;
        // Steps over n - 1 line breaks. For row 2 of "a\nb\n" the break is found at 1 and the row
        // starts at 2, giving "b". If there are too few rows, the position stays npos and the
        // result is empty.
        for (int i = 1; i < n && at != std::string::npos; ++i)
            at = text.find('\n', at) + (text.find('\n', at) == std::string::npos ? 0 : 1);
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    }

    // With -l the bytes go through literally; without it tmux would look the text up as the name
    // of a key.
    void keys(const std::string& bytes) const { tmux({"send-keys", "-t", "replay", "-l", bytes}); }

    // Looks at the pane until the condition holds or the time is up.
    bool wait_for(const std::function<bool(const TmuxPane&)>& condition, int timeout_ms = pty_default_timeout_ms) const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // The condition is tried before the clock is looked at, so it is checked at least once
        // however short the time. The steady clock keeps a change of the system's time from
        // stretching or ending the wait.
        while (!condition(*this)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            poll(nullptr, 0, pane_poll_ms);  // the pane catches up with the program
        }
        return true;
    }

    // The server runs detached and would outlive the test, so it is ended here, also when an
    // assertion stopped the test halfway.
    ~TmuxPane() { tmux({"kill-server"}); }
};

bool have_tmux()
{
    // Asking for the version needs no server, so this finds out whether tmux can be run without
    // starting anything.
    return child_run({"tmux", {"-V"}, {}, ""}).status == 0;
}

std::string kelvmon_replay(const std::string& file, const std::string& speed)
{
    // The result is a command line for a shell and the path stands in it unquoted, so it suits
    // paths without spaces or other characters special to the shell.
    return std::string(KELV_BIN_DIR "/kelvmon --replay ") + file + " --speed " + speed;
}

// The fixture's call replayed in a tmux pane, fast.
class KelvmonReplayInTmux : public ::testing::Test {
protected:
    ScratchDir dir;
    // Declared after dir, so it is destroyed first: kill-server still finds its socket in the
    // scratch folder.
    TmuxPane pane{dir.path};

    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so the tests below can take a
        // started pane for granted.
        if (!have_tmux())
            GTEST_SKIP() << "needs tmux";
        write_file(dir.path + "/call.cast", call_fixture);
        // At speed 1000 the 3.4 seconds of the call pass in a few milliseconds, so the tests wait
        // for the end state and not for the call.
        ASSERT_TRUE(pane.start(kelvmon_replay(dir.path + "/call.cast", "1000")));
    }
};

TEST_F(KelvmonReplayInTmux, ShowsTheCallsLastScreenAndTheCallersKeysWithTheirTimes)
{
    // Once the status line says "end", no more events are to come, and the rows below can be
    // checked one after another without waiting.
    ASSERT_TRUE(pane.wait_for([](const TmuxPane& p) { return p.row(27).find("end") != std::string::npos; }))
        << pane.screen();
    EXPECT_EQ(pane.row(1), "╔══════╗");
    EXPECT_EQ(pane.row(2), "║ KELV ║");
    EXPECT_EQ(pane.row(4), "Enter your phone number: 55");
    EXPECT_EQ(pane.row(5), "Incorrect!");
    EXPECT_EQ(pane.row(6), "Goodbye.");
    EXPECT_EQ(pane.row(26), all_keys);
    // The date is cut before the last digit of the day on purpose. The call starts at 22:15:05 UTC
    // on 4 January, and in a time zone further east that is already the 5th.
    EXPECT_TRUE(pane.row(27).starts_with("Node 2: JOHN DOE  0:03.4/0:03.4  end  2027-01-0")) << pane.row(27);
    pane.keys("q");
    // The session holds just this program, so tmux closes it when kelvmon ends and has-session
    // then fails.
    EXPECT_TRUE(pane.wait_for([](const TmuxPane& p) {
        return p.tmux({"has-session", "-t", "replay"}).status != 0;
    })) << "q leaves";
}

// Left and Right show the screen with the door's answer to the caller's
// previous or next key, as it stood when the caller typed the one after.
TEST_F(KelvmonReplayInTmux, StepsToTheScreenAfterEachOfTheCallersKeys)
{
    // The steps count back from the last key, so the replay must have reached its end before the
    // first one is sent.
    ASSERT_TRUE(pane.wait_for([](const TmuxPane& p) { return p.row(26) == all_keys; })) << pane.screen();
    struct Step {
        const char* key;
        const char* keys_line;
        const char* row4;
        const char* row5;
    };
    // The expected rows follow from the fixture's times. After the first Left the screen stands as
    // at 3.00, when ^C was typed: the answer of 2.31 is there, the "Goodbye." of 3.40 is not. At
    // 1/4 it stands as at 1.60, with one 5 echoed. The space at the end of the prompt is missing
    // at 0/4 because tmux cuts it.
    const Step steps[] = {
        {left_key, "Keys 3/4:  0:01.2 5  0:01.6 5  0:02.3 Enter", "Enter your phone number: 55", "Incorrect!"},
        {left_key, "Keys 2/4:  0:01.2 5  0:01.6 5", "Enter your phone number: 55", ""},
        {left_key, "Keys 1/4:  0:01.2 5", "Enter your phone number: 5", ""},
        {left_key, "Keys 0/4:", "Enter your phone number:", ""},
        {left_key, "Keys 0/4:", "Enter your phone number:", ""},  // before the first key it stays
        {right_key, "Keys 1/4:  0:01.2 5", "Enter your phone number: 5", ""},
        {right_key, "Keys 2/4:  0:01.2 5  0:01.6 5", "Enter your phone number: 55", ""},
        {right_key, "Keys 3/4:  0:01.2 5  0:01.6 5  0:02.3 Enter", "Enter your phone number: 55", "Incorrect!"},
        {right_key, all_keys, "Enter your phone number: 55", "Incorrect!"},
    };
    for (const Step& step : steps) {
        pane.keys(step.key);
        // The fifth step expects what the fourth left on the screen, so it passes at once. The
        // Right after it is what shows that the count stayed at 0, since it must lead to 1/4.
        EXPECT_TRUE(pane.wait_for([&](const TmuxPane& p) {
            return p.row(26) == step.keys_line && p.row(4) == step.row4 && p.row(5) == step.row5;
        })) << step.keys_line
            << "\n"
            << pane.screen();
        // "Goodbye." comes after the last key, so it may be there at 4/4 only. The conversion to a
        // string makes this compare the text and not two pointers.
        EXPECT_EQ(pane.row(6), std::string(step.keys_line) == all_keys ? "Goodbye." : "") << pane.screen();
    }
}

// Space resumes the call from the key stepped to; stepped, it is paused.
TEST_F(KelvmonReplayInTmux, SpaceResumesFromTheKeySteppedTo)
{
    ASSERT_TRUE(pane.wait_for([](const TmuxPane& p) { return p.row(26) == all_keys; })) << pane.screen();
    pane.keys(left_key);
    // Stepped back to the third key, the clock shows that key's time, 2.3 of 3.4 seconds, and row
    // 6 is empty because its text comes at 3.40.
    ASSERT_TRUE(pane.wait_for([](const TmuxPane& p) {
        return p.row(27).find("0:02.3/0:03.4  paused") != std::string::npos && p.row(6).empty();
    })) << pane.screen();
    pane.keys(" ");
    // The call goes on to its end by itself, so both the clock and the text that the step had
    // taken away must come back.
    EXPECT_TRUE(pane.wait_for([](const TmuxPane& p) {
        return p.row(27).find("0:03.4/0:03.4  end") != std::string::npos && p.row(6) == "Goodbye.";
    })) << pane.screen();
}

// The file as written; kelvmon's error and exit status.
struct BadFile {
    // Names the case in messages and also the file, so "a header cut" becomes "a header cut.cast".
    // The spaces do no harm here, as the path is passed as one argument and not through a shell.
    const char* what;
    // Puts the thing to be refused at the path: a file, a folder, a FIFO, or nothing at all for
    // the missing one.
    std::function<void(const std::string& path)> make;
    const char* error;
};

TEST(KelvmonReplay, AFileThatIsNoRecordingGivesAnError)
{
    ScratchDir dir;
    // Two cases guard against more than a wrong message. A reader that called itself for every one
    // of the 100000 brackets could run out of stack, and opening a FIFO for reading waits for a
    // writer, so it has to be told apart before it is opened.
    const BadFile cases[] = {
        {"missing", [](const std::string&) {}, "No such file or directory"},
        {"empty", [](const std::string& p) { write_file(p, ""); }, "empty, not a recording"},
        {"text", [](const std::string& p) { write_file(p, "Hello, sysop\nbye\n"); }, no_header},
        {"version 1",
         [](const std::string& p) { write_file(p, "{\"version\": 1, \"width\": 80}\n[1, \"o\", \"x\"]\n"); },
         no_header},
        {"a header cut", [](const std::string& p) { write_file(p, "{\"version\": 2, \"width\": 8"); }, no_header},
        {"nested deep", [](const std::string& p) { write_file(p, std::string(100000, '[') + "\n"); }, no_header},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, "not a file"},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "not a file"},
    };
    for (const BadFile& c : cases) {
        std::string path = dir.path + "/" + std::string(c.what) + ".cast";
        c.make(path);
        Child run = child_run({KELV_BIN_DIR "/kelvmon", {"--replay", path}, {}, dir.path});
        EXPECT_EQ(run.status, 1) << c.what << ": " << run.output;
        // The whole output is compared, so the error must be this one line, with the path as it
        // was given.
        EXPECT_EQ(run.output, "kelvmon: " + path + ": " + c.error + "\n") << c.what;
    }
    // Mistakes in the command line give status 2 and the usage text, apart from the 1 for a bad
    // file: a speed without a replay, one argument too many, and --replay without its file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--speed", "2"}, {"--replay", "x.cast", dir.path}, {"--replay"}}) {
        Child run = child_run({KELV_BIN_DIR "/kelvmon", args, {}, dir.path});
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_TRUE(run.output.starts_with("usage: kelvmon")) << run.output;
    }
    // x.cast does not exist here, so a 2 instead of the missing file's 1 shows that the speed is
    // checked before the file is opened. 1e9 is refused as well, while 100000 is taken in another
    // test below.
    for (const char* speed : {"0", "-1", "fast", "nan", "1e9"}) {
        Child run = child_run({KELV_BIN_DIR "/kelvmon", {"--replay", "x.cast", "--speed", speed}, {}, dir.path});
        EXPECT_EQ(run.status, 2) << speed;
        EXPECT_EQ(run.output, "kelvmon: --speed " + std::string(speed) + ": not a number above 0\n");
    }
}

// A recording that breaks off (a door killed while writing, a file cut)
// plays what it has and says so.
TEST(KelvmonReplay, ARecordingCutShortPlaysWhatItHas)
{
    ScratchDir dir;
    std::string whole = call_fixture;
    struct Case {
        std::string bytes;
        const char* last_row;
        const char* why;
    };
    size_t cut = whole.find("[2.31");
    // The first case keeps 12 characters of the line, up to the comma and space before its text.
    // The second puts a broken line in front of the good ones, so the replay has to stop there
    // even though valid events follow.
    const Case cases[] = {
        {whole.substr(0, cut + 12), "Enter your phone number: 55", "(cut short: its last line breaks off)"},
        {whole.substr(0, cut) + "[2.31, \"o\"\n" + whole.substr(cut), "Enter your phone number: 55",
         "(cut short: line 9 is no event)"},
    };
    for (const Case& c : cases) {
        write_file(dir.path + "/cut.cast", c.bytes);
        PtyHandle replay = pty_start({KELV_BIN_DIR "/kelvmon",
                                      {"--replay", dir.path + "/cut.cast", "--speed", "1000"},
                                      {},
                                      dir.path,
                                      pane_rows});
        ASSERT_TRUE(replay);
        EXPECT_TRUE(pty_wait_for(*replay, [&](const PtyTerminal& t) {
            return pty_row_text(t, 27).find(" end") != std::string::npos;
        })) << pty_screen_dump(*replay);
        // The prompt's 25 characters and the two fives make 27; the row is cut there so that the
        // blanks behind them do not count.
        EXPECT_EQ(pty_row_text(*replay, 4).substr(0, 27), c.last_row) << pty_screen_dump(*replay);
        // "Incorrect!" would stand in row 5, so an empty row shows that nothing from the break
        // onward was played.
        EXPECT_EQ(pty_row_text(*replay, 5).find_first_not_of(' '), std::string::npos) << pty_screen_dump(*replay);
        EXPECT_NE(pty_row_text(*replay, 27).find(c.why), std::string::npos) << pty_row_text(*replay, 27);
        pty_send(*replay, "q");
        EXPECT_TRUE(pty_wait_exit(*replay));
        // A recording that breaks off is not an error to the caller of the program: the note in
        // the status line is all, and the exit status is 0.
        EXPECT_EQ(pty_exit_status(*replay), 0);
    }
}

// The frame's corner and the door's colours: CP437's glyphs on a UTF-8
// locale, their ASCII stand-ins on any other.
TEST(KelvmonReplay, DrawsTheGlyphsTheLocaleTakesInTheDoorsColours)
{
    ScratchDir dir;
    write_file(dir.path + "/call.cast", call_fixture);
    struct Case {
        const char* locale;
        // What pty_char must give for the frame's first two cells: CP437's codes for the double
        // corner and line, or the plain characters drawn in their place.
        int corner, line;
    };
    for (const Case& c : {Case{"LC_ALL=C.UTF-8", 0xC9, 0xCD}, Case{"LC_ALL=C", '+', '='}}) {
        PtyHandle replay = pty_start({KELV_BIN_DIR "/kelvmon",
                                      {"--replay", dir.path + "/call.cast", "--speed", "1000"},
                                      {c.locale},
                                      dir.path,
                                      pane_rows});
        ASSERT_TRUE(replay);
        // The last text the door sends, so the frame and the prompt have been drawn when it
        // appears.
        ASSERT_TRUE(pty_wait_for_text(*replay, "Goodbye.")) << pty_screen_dump(*replay);
        EXPECT_EQ(pty_char(*replay, 1, 1), c.corner) << c.locale << "\n" << pty_screen_dump(*replay);
        EXPECT_EQ(pty_char(*replay, 1, 2), c.line) << c.locale;
        EXPECT_EQ(pty_attribute(*replay, 1, 1), 0x0E) << "bold yellow, as the door sent it";
        // The fixture resets the colours after the frame, so the prompt in row 4 is back to plain
        // light grey on black.
        EXPECT_EQ(pty_attribute(*replay, 4, 1), 0x07);
        // Stepped back to before the first key, the screen is made again from the start, in the same colours.
        pty_send(*replay, std::string(left_key) + left_key + left_key + left_key);
        ASSERT_TRUE(pty_wait_for(*replay, [](const PtyTerminal& t) {
            return pty_row_text(t, 26).starts_with("Keys 0/4:");
        })) << pty_screen_dump(*replay);
        EXPECT_EQ(pty_char(*replay, 1, 1), c.corner) << c.locale;
        EXPECT_EQ(pty_attribute(*replay, 1, 1), 0x0E) << c.locale;
    }
}

// The keys line names the control keys; a terminal wider than the screen
// has room for more of them.
TEST(KelvmonReplay, TheKeysLineNamesTheControlKeys)
{
    ScratchDir dir;
    // Every event counts as one entry, whatever it holds: "\r\n" is a single Enter, while "é" and
    // a blank are two names under one time. The last event lies beyond a minute to show the change
    // from 0:00.6 to 1:05.7.
    write_file(dir.path + "/keys.cast",
               R"({"version": 2, "width": 80, "height": 25, "title": "Node 1: KEYS"})"
               "\n"
               R"([0.1, "i", "\u007f"])"
               "\n"
               R"([0.2, "i", "\t"])"
               "\n"
               R"([0.3, "i", "\u001b[A"])"
               "\n"
               R"([0.4, "i", "\u001b"])"
               "\n"
               R"([0.5, "i", "\r\n"])"
               "\n"
               R"([0.6, "i", "\u00e9 "])"
               "\n"
               R"([65.7, "i", "\u001a\b"])"
               "\n");
    // The seven entries take about 100 columns, more than the 80 of the recorded screen, so the
    // terminal is made 120 wide. Speed 100000 brings the 65.7 seconds down to less than a
    // millisecond.
    PtyHandle replay = pty_start({KELV_BIN_DIR "/kelvmon",
                                  {"--replay", dir.path + "/keys.cast", "--speed", "100000"},
                                  {},
                                  dir.path,
                                  pane_rows,
                                  120});
    ASSERT_TRUE(replay);
    // Letters outside ASCII are compared by their CP437 code, so "é" is looked for as 0x82.
    EXPECT_TRUE(pty_wait_for(*replay, [](const PtyTerminal& t) {
        return pty_row_text(t, 26).starts_with(
            "Keys 7/7:  0:00.1 Del  0:00.2 Tab  0:00.3 Up  0:00.4 Esc  0:00.5 Enter  "
            "0:00.6 \x82 Space  1:05.7 ^Z BS  ");
    })) << pty_screen_dump(*replay);
    pty_send(*replay, "q");
    EXPECT_TRUE(pty_wait_exit(*replay));
}

// A stop signal ends the replay with the terminal as the shell had it.
TEST(KelvmonReplay, AStopSignalGivesTheTerminalBack)
{
    ScratchDir dir;
    write_file(dir.path + "/call.cast", call_fixture);
    // Each signal gets a replay of its own, since the first one ends the program. At speed 1 the
    // call takes 3.4 seconds.
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        PtyHandle replay = pty_start(
            {KELV_BIN_DIR "/kelvmon", {"--replay", dir.path + "/call.cast", "--speed", "1"}, {}, dir.path, pane_rows});
        ASSERT_TRUE(replay);
        // Waits until kelvmon has taken the terminal out of line mode. A signal sent before that
        // would find a terminal still unchanged, and the check at the end would prove nothing.
        ASSERT_TRUE(pty_wait_for(*replay, [](const PtyTerminal& t) { return !pty_line_mode(t); }));
        pty_signal(*replay, signal);
        ASSERT_TRUE(pty_wait_exit(*replay)) << strsignal(signal);
        // An exit status of 0 means that the program left by its own way out, in which it can
        // restore the terminal.
        EXPECT_EQ(pty_exit_status(*replay), 0) << strsignal(signal);
        EXPECT_TRUE(pty_line_mode(*replay)) << strsignal(signal);
    }
}

// A recording in the grid's list: where the front door keeps them, newest
// first, with node, caller and start; Enter replays one, Esc goes back.
TEST(KelvmonReplay, TheGridListsTheRecordingsNewestFirstAndOpensOne)
{
    ScratchDir dir;
    std::string nodes = dir.path + "/nodes";
    fs::create_directories(nodes + "/recordings");
    std::string call = call_fixture;
    // Makes a recording from the fixture by exchanging the 10 digits of its start and the 16
    // characters of its title. Both texts are searched for in a fresh copy each time, so they have
    // to stay in call_fixture as they are.
    auto recording = [&](const std::string& name, const std::string& stamp, const std::string& title) {
        std::string text = call;
        text.replace(text.find("1799100905"), 10, stamp);
        text.replace(text.find("Node 2: JOHN DOE"), 16, title);
        write_file(nodes + "/recordings/" + name, text);
    };
    // Written in the order 4th, 6th, 5th of January, so a list that merely followed the order of
    // writing would not pass as newest first.
    recording("20270104-221505-node2.cast", "1799100905", "Node 2: JOHN DOE");
    recording("20270106-093000-node1.cast", "1799227800", "Node 1: ÅSA BERG");
    recording("20270105-120000-node3.cast", "1799150400", "Node 3: SAM ROE");
    // Three files that must not be listed. Of these the second alone ends in .cast without being a
    // recording, which is why the screen speaks of 1 file and not of 3.
    write_file(nodes + "/recordings/.20270106-100000-node1.cast.4242.part", call);  // still being written
    write_file(nodes + "/recordings/20270101-000000-node4.cast", "not one\n");
    write_file(nodes + "/recordings/notes.txt", "the sysop's\n");

    // The time zone is fixed because the list shows local time, and the rows below are compared to
    // the second.
    PtyHandle monitor = pty_start({KELV_BIN_DIR "/kelvmon", {nodes}, {"TZ=UTC", "KELV_RECORD"}, dir.path, pane_rows});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(pty_wait_for(*monitor, [](const PtyTerminal& t) {
        return pty_row_text(t, pane_rows).find("r: recordings") != std::string::npos;
    })) << pty_screen_dump(*monitor);
    pty_send(*monitor, "r");
    // The rows as the terminal holds them, with "Å" as CP437's 0x8F. The hex escape ends there
    // because the S after it is no hex digit.
    const std::vector<std::string> rows = {
        " 1     \x8FSA BERG                        2027-01-06 09:30:00",
        " 3     SAM ROE                         2027-01-05 12:00:00",
        " 2     JOHN DOE                        2027-01-04 22:15:05",
    };
    // The three rows are awaited together, so a list drawn halfway is not taken for the result.
    ASSERT_TRUE(pty_wait_for(*monitor, [&](const PtyTerminal& t) {
        return pty_row_text(t, 4).starts_with(rows[0]) && pty_row_text(t, 5).starts_with(rows[1]) &&
            pty_row_text(t, 6).starts_with(rows[2]);
    })) << pty_screen_dump(*monitor);
    EXPECT_EQ(pty_char(*monitor, 4, 8), 0x8F) << "Å, in CP437";
    EXPECT_EQ(pty_row_text(*monitor, 7).find_first_not_of(' '), std::string::npos) << "the others are no recording";
    EXPECT_NE(pty_row_text(*monitor, 1).find("3 recordings in " + nodes + "/recordings"), std::string::npos);
    EXPECT_NE(pty_row_text(*monitor, 2).find("1 file(s) named .cast are no recording"), std::string::npos);

    // Down and Enter in one go: the selection starts on the first row, so this opens the second,
    // node 3, and the wait below looks for its title and start.
    pty_send(*monitor, "\x1b[B\r");
    ASSERT_TRUE(pty_wait_for(*monitor, [](const PtyTerminal& t) {
        std::string status = pty_row_text(t, 27);
        return status.starts_with("Node 3: SAM ROE  ") && status.find("  2027-01-05 12:00:00") != std::string::npos;
    })) << pty_screen_dump(*monitor);
    // A lone Esc is also the first byte of a cursor key, so kelvmon has to tell the two apart. The
    // grid then shows 0 nodes, since the folder holds nothing but recordings.
    pty_send(*monitor, "\x1b");
    EXPECT_TRUE(pty_wait_for(
        *monitor, [](const PtyTerminal& t) { return pty_row_text(t, 1).find("0 nodes below") != std::string::npos; }))
        << "Esc goes back to the grid\n"
        << pty_screen_dump(*monitor);
    pty_send(*monitor, "q");
    EXPECT_TRUE(pty_wait_exit(*monitor));
}

// The sysop's KELV_RECORD is where the list looks, when it is set.
TEST(KelvmonReplay, TheListTakesTheSysopsRecordingsDirectory)
{
    ScratchDir dir;
    fs::create_directories(dir.path + "/elsewhere");
    // The folder given to kelvmon has no recordings folder of its own, so a row in the list can
    // only come from the one KELV_RECORD names.
    write_file(dir.path + "/elsewhere/20270104-221505-node2.cast", call_fixture);
    PtyHandle monitor = pty_start(
        {KELV_BIN_DIR "/kelvmon", {dir.path}, {"KELV_RECORD=" + dir.path + "/elsewhere"}, dir.path, pane_rows});
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(pty_wait_for_text(*monitor, "r: recordings")) << pty_screen_dump(*monitor);
    pty_send(*monitor, "r");
    // No time zone is set here, so the row is compared up to the caller's name and its date is
    // left out.
    EXPECT_TRUE(pty_wait_for(*monitor, [](const PtyTerminal& t) {
        return pty_row_text(t, 4).starts_with(" 2     JOHN DOE");
    })) << pty_screen_dump(*monitor);
    pty_send(*monitor, "\x1b");
    ASSERT_TRUE(pty_wait_for_text(*monitor, "r: recordings"));
    pty_send(*monitor, "q");
    EXPECT_TRUE(pty_wait_exit(*monitor));
}

}  // namespace
