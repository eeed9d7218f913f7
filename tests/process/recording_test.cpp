// The built door with a telnet caller and KELV_RECORD: the call that the door
// hangs up is kept, one that returns to the BBS is not, a killed door leaves
// no recording's name behind, and nothing else the door writes changes.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int hangup_timeout_ms = 20000;
const char* const incorrect = "Incorrect! You only get 3 trys!";
const char* const wrong_answer = "1111";
// What the caller should have answered, in every form the drop file has it.
const char* const expected_answers[] = {"555-123-4567", "5551234567", "01/02/70", "010270"};

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class RecordingCallTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    std::string rec = scratch.path + "/rec";
    CallerHandle caller;
    PtyHandle door;

    void SetUp() override
    {
        std::filesystem::create_directory(rec);
        chmod(rec.c_str(), 0700);
        make_bbs(scratch.path + "/bbs");
    }

    // A node's tree under root: the BBS, the door's files and a caller's drop file.
    static void make_bbs(const std::string& root)
    {
        std::filesystem::create_directories(root + "/node1");
        fixture_make_tree(root + "/tribbs", "C:\\TRIBBS", root + "/tribbs/node1", 3,
                          {{"The Sysop", ""}, {"John Doe", ""}});
        write_file(root + "/kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "The Sysop", "0", "C:\\TRIBBS\\NODE1", "0", "2"}));
        write_file(root + "/kelv.cop", "\x1b[0;1;33mKELVANE TITLE\x1b[0;37;40m\r\nsecond line\r\n");
        write_file(root + "/kelv.bop", "KELVANE PLAIN TITLE\r\n");
        write_file(root + "/kelv.msg", "You failed the daily test.\r\n");
        write_file(root + "/node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                              "38400", "x", "x", "N", "x", "x", "JD"}));
    }

    void call_in(const std::string& root, const std::vector<std::string>& more_env)
    {
        CallerConnection line = caller_connection();
        ASSERT_TRUE(line.caller);
        std::vector<std::string> env = {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_DRIVE_C=" + root,
                                        "KELV_COM1=fd:" + std::to_string(line.door_fd) + ",telnet"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        door = pty_start({KELV_BIN_DIR "/kelv", {"KELV.CFG"}, env, root});
        close(line.door_fd);
        ASSERT_TRUE(door);
        caller = std::move(line.caller);
    }

    std::vector<std::string> recorded_env() const { return {"KELV_RECORD=" + rec}; }

    // Past the title to the test; true for the phone number test.
    bool reach_test()
    {
        EXPECT_TRUE(caller_wait_for_text(*caller, "-=Hit-A-Key=-")) << caller_screen_dump(*caller);
        caller_send(*caller, " ");
        EXPECT_TRUE(caller_wait_for_text(*caller, "Your Daily Test today is")) << caller_screen_dump(*caller);
        return caller_screen_contains(*caller, "Your Phone Number!!!!");
    }

    // Three wrong answers, and the door hangs up. The first answer as the
    // caller's screen echoed it under the answer's pattern (###-###-####...),
    // and the times the caller was told it was wrong.
    void fail_three_times(std::string* echoed = nullptr, size_t* told = nullptr)
    {
        reach_test();
        for (size_t attempt = 1; attempt <= 3; ++attempt) {
            caller_send(*caller, std::string(wrong_answer) + "\r");
            ASSERT_TRUE(caller_wait_for(*caller, [&](const CallerTerminal& t) {
                return count_of(caller_data(t), incorrect) >= attempt ||
                    caller_data(t).find("Droping Carrier") != std::string::npos;
            })) << caller_screen_dump(*caller);
            if (attempt == 1 && echoed)
                *echoed = echoed_answer();
        }
        ASSERT_TRUE(caller_wait_for_text(*caller, "Droping Carrier....")) << caller_screen_dump(*caller);
        if (told)
            *told = count_of(caller_data(*caller), incorrect);
        ASSERT_TRUE(caller_wait_closed(*caller, hangup_timeout_ms));
        ASSERT_TRUE(pty_wait_exit(*door, hangup_timeout_ms)) << pty_screen_dump(*door);
        EXPECT_EQ(pty_exit_status(*door), 0) << pty_output(*door);
    }

    std::string echoed_answer() const
    {
        for (int row = 1; row < 25; ++row) {
            if (caller_row_text(*caller, row).find('#') == std::string::npos)
                continue;
            std::string text = caller_row_text(*caller, row + 1);
            text.erase(0, text.find_first_not_of(" \t"));
            return text.substr(0, text.find_last_not_of(' ') + 1);
        }
        return {};
    }

    void pass()
    {
        bool phone = reach_test();
        caller_send(*caller, phone ? "5551234567" : "010270");
        ASSERT_TRUE(caller_wait_for_text(*caller, "You are Correct!!!")) << caller_screen_dump(*caller);
        ASSERT_TRUE(pty_wait_exit(*door));
        EXPECT_EQ(pty_exit_status(*door), 0);
    }

    std::vector<std::string> rec_files() const
    {
        std::vector<std::string> names = directory_names(rec);
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::string program_on_path(const std::string& name)
{
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find(':', start), path.size());
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The seconds of a time of day (HH:MM:SS), which the door takes from its
// clock as the call reaches them: a run a moment slower may differ there.
std::string seconds_masked(std::string bytes)
{
    static const std::regex time_of_day("([0-9][0-9]:[0-9][0-9]:)[0-9][0-9]");
    return std::regex_replace(bytes, time_of_day, "$1ss");
}

// Every file of a tree but the recordings, by its path in the tree.
std::map<std::string, std::string> tree_files(const std::string& root)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[std::filesystem::relative(e.path(), root).string()] = seconds_masked(read_file(e.path().string()));
    return files;
}

TEST_F(RecordingCallTest, AFailedCallIsKeptAndPlays)
{
    std::string root = scratch.path + "/bbs";
    call_in(root, recorded_env());
    std::string echoed;
    size_t told = 0;
    fail_three_times(&echoed, &told);
    ASSERT_NE(echoed.find("11"), std::string::npos) << caller_screen_dump(*caller);
    EXPECT_GE(told, 2u) << "the third wrong answer gets the verdict instead";
    std::vector<std::string> names = rec_files();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].size() == 26 && names[0].substr(15) == "-node1.cast") << names[0];
    std::string path = rec + "/" + names[0];
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string text = read_file(path);
    std::string header = text.substr(0, text.find('\n'));
    EXPECT_NE(header.find("\"title\": \"Node 1: JOHN DOE\""), std::string::npos) << header;
    EXPECT_EQ(count_of(text, "\"i\", \"1111\\r\""), 3u) << "the caller's keys, as typed";
    for (const char* answer : expected_answers)
        EXPECT_EQ(text.find(answer), std::string::npos) << answer << " is in the recording";

    std::string asciinema = program_on_path("asciinema");
    if (asciinema.empty())
        GTEST_SKIP() << "needs asciinema (the Debian package)";
    // It reads its keys from a terminal.
    PtyHandle cat = pty_start({asciinema, {"cat", path}, {}, {}});
    ASSERT_TRUE(cat);
    ASSERT_TRUE(pty_wait_exit(*cat));
    std::string shown = pty_output(*cat);
    EXPECT_EQ(pty_exit_status(*cat), 0) << shown;
    EXPECT_NE(shown.find("KELVANE TITLE"), std::string::npos) << shown;
    EXPECT_EQ(count_of(shown, incorrect), told) << shown;
    EXPECT_NE(shown.find("Droping Carrier...."), std::string::npos) << shown;
    EXPECT_NE(shown.find(echoed), std::string::npos) << "the caller's digits, as echoed: " << echoed;
}

TEST_F(RecordingCallTest, APassingCallerLeavesNone)
{
    call_in(scratch.path + "/bbs", recorded_env());
    pass();
    EXPECT_TRUE(rec_files().empty());
}

// A door killed in the call leaves only a temporary name, which the next
// call's recorder removes.
TEST_F(RecordingCallTest, AKilledDoorLeavesNoRecording)
{
    std::string root = scratch.path + "/bbs";
    call_in(root, recorded_env());
    reach_test();
    caller_send(*caller, wrong_answer);
    pty_signal(*door, SIGKILL);
    ASSERT_TRUE(pty_wait_exit(*door));
    std::vector<std::string> left = rec_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][0], '.') << left[0];
    EXPECT_TRUE(left[0].ends_with(".part")) << left[0];

    caller.reset();
    door.reset();
    call_in(root, recorded_env());
    pass();
    EXPECT_TRUE(rec_files().empty()) << rec_files()[0];
}

TEST_F(RecordingCallTest, TheDirectoryKeepsItsLimit)
{
    for (const char* old : {"20200101-000000-node1.cast", "20200102-000000-node1.cast", "20200103-000000-node1.cast"})
        write_file(rec + "/" + old, "{}\n");
    std::vector<std::string> env = recorded_env();
    env.push_back("KELV_RECORD_KEEP=2");
    call_in(scratch.path + "/bbs", env);
    fail_three_times();
    std::vector<std::string> names = rec_files();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "20200103-000000-node1.cast");
    EXPECT_EQ(names[1].substr(15), "-node1.cast");
}

// The door refuses nothing for a directory it may not record in: the call
// goes on and the sysop reads why.
TEST_F(RecordingCallTest, ADirectoryOthersMayWriteOnlyCostsTheRecording)
{
    chmod(rec.c_str(), 0777);
    call_in(scratch.path + "/bbs", recorded_env());
    fail_three_times();
    EXPECT_TRUE(rec_files().empty());
    EXPECT_EQ(count_of(pty_output(*door), "KELV_RECORD=" + rec + ": the directory may be written by others"), 1u)
        << pty_output(*door);
}

// A full disk: the call goes on as it would, the sysop reads why, and
// nothing is left of the recording.
TEST_F(RecordingCallTest, AFullDiskOnlyCostsTheRecording)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a small file system";
    // The mount is seen by this test and its children only.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", rec.c_str(), "tmpfs", 0, "size=4k,mode=0700"), 0);
    // A title larger than the file system, drawn over one row again and again.
    std::string title = "\x1b[0;1;33mKELVANE TITLE\r\n";
    for (int pass = 0; pass < 400; ++pass)
        title += "\x1b[2;1Hthe art, drawn over and over again, pass " + std::to_string(pass);
    title += "\r\n";
    write_file(scratch.path + "/bbs/kelv.cop", title);
    call_in(scratch.path + "/bbs", recorded_env());
    fail_three_times();
    std::vector<std::string> left = rec_files();
    umount2(rec.c_str(), MNT_DETACH);
    EXPECT_TRUE(left.empty()) << left[0];
    std::string said = pty_output(*door);
    EXPECT_EQ(count_of(said, "KELV_RECORD=" + rec + ": "), 1u) << said;
    EXPECT_NE(said.find("No space left on device; this call is not recorded"), std::string::npos) << said;
}

// kelv.log, the message base and every other file of the tree, as the same
// failed call leaves them without a recording. The door's clock runs from
// the same start in both; the seconds of the times it writes are left out.
TEST_F(RecordingCallTest, TheDoorsFilesAreAsWithoutARecording)
{
    std::string plain = scratch.path + "/plain";
    make_bbs(plain);
    call_in(plain, {});
    fail_three_times();
    caller.reset();
    door.reset();
    std::string recorded = scratch.path + "/bbs";
    call_in(recorded, recorded_env());
    fail_three_times();
    ASSERT_EQ(rec_files().size(), 1u);

    std::map<std::string, std::string> without = tree_files(plain), with = tree_files(recorded);
    ASSERT_TRUE(with.count("kelv.log")) << "the failure is logged";
    EXPECT_NE(with["kelv.log"].find("JOHN DOE failed to know his"), std::string::npos) << with["kelv.log"];
    ASSERT_EQ(without.size(), with.size());
    for (const auto& [name, bytes] : without) {
        ASSERT_TRUE(with.count(name)) << name;
        EXPECT_EQ(with[name].size(), bytes.size()) << name;
        EXPECT_EQ(with[name], bytes) << name;
    }
}

}  // namespace
