#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/daily_test/daily_fixture.h"

namespace {

// The machine's clock starts at 2026-01-01T12:00:00, a Thursday.
const std::string stamp = "Thu Jan 01 12:00:00 2026\r\n";
// The entry of a posting that found no TriBBS files.
const std::string not_posted = stamp +
    "\r\n The warning message to JOHN DOE was not posted: Possibly Corrupted Data File: "
    "C:\\TRIBBS\\SYSDAT2.DAT\r\n\r\n";

class OutcomeTest : public DailyFixture {
protected:
    static int outcome(int16_t code)
    {
        return machine_test_run([code] { test_outcome(code); });
    }
};

// The expected screen text is the start of row 1, while log is the complete file.
struct LoggedOutcomeCase {
    const char* test_name;
    int16_t code;
    std::string screen;
    std::string log;
};

class LoggedOutcomeTest : public OutcomeTest, public ::testing::WithParamInterface<LoggedOutcomeCase> { };

TEST_P(LoggedOutcomeTest, ShowsItsMessageLogsAndExitsWithZero)
{
    const LoggedOutcomeCase& c = GetParam();
    EXPECT_EQ(outcome(c.code), 0);
    // One cell more than the message is compared, and it must be blank. For "General Error 99"
    // that is 17 cells, so "General Error 999" would fail.
    EXPECT_EQ(machine_test_row_text(1).substr(0, c.screen.size() + 1), c.screen + " ");
    EXPECT_EQ(read_file("kelv.log"), c.log);
}

// Entries differ in their line ends: 3 and 4 begin with one and the general error does not, while
// 3 alone ends with a blank line. The code -7 shows that negative numbers keep their sign.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoggedOutcomeTest,
    ::testing::Values(LoggedOutcomeCase{"ConfigurationUnreadable", 3, "Error Opening Configuration file: KELV.CFG",
                                        "\r\n" + stamp + "\r\nError opening configuration file: KELV.CFG.\r\n\r\n"},
                      LoggedOutcomeCase{"DropFileCopyUnreadable", 4, "Error Opening file: TriBBS.Sys",
                                        "\r\n" + stamp + "\r\nError opening file: TriBBS.Sys"},
                      LoggedOutcomeCase{"CopyNotDeleted", 99, "General Error 99", stamp + "\r\nGeneral Error 99"},
                      LoggedOutcomeCase{"AnyOtherCode", -7, "General Error -7", stamp + "\r\nGeneral Error -7"}),
    [](const ::testing::TestParamInfo<LoggedOutcomeCase>& info) { return std::string(info.param.test_name); });

TEST_F(OutcomeTest, TimestampIsTakenFromTheLocalClock)
{
    // Resets the machine a second time to give it another clock; a day below 10 is written with a
    // leading zero.
    machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}, {"KELV_CLOCK_START", "1996-03-06T14:05:09"}});
    EXPECT_EQ(outcome(4), 0);
    EXPECT_EQ(read_file("kelv.log"), "\r\nWed Mar 06 14:05:09 1996\r\n\r\nError opening file: TriBBS.Sys");
}

TEST_F(OutcomeTest, EntriesAreAppended)
{
    write_file("kelv.log", "earlier\r\n");
    EXPECT_EQ(outcome(99), 0);
    EXPECT_EQ(read_file("kelv.log"), "earlier\r\n" + stamp + "\r\nGeneral Error 99");
}

TEST_F(OutcomeTest, FailedPhoneTestIsLoggedBeforeThePosting)
{
    std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    int status = outcome(1);
    EXPECT_EQ(read_file(dir.path + "/kelv.log"),
              stamp + "\r\n JOHN DOE failed to know his Phone Number.\r\n\r\n" + not_posted);
    // Without TriBBS files the posting ends the program with its own message,
    // which the log repeats.
    EXPECT_EQ(status, 1);
    std::string out = machine_test_stdout();
    EXPECT_TRUE(out.find("Possibly Corrupted Data File") != std::string::npos ||
                out.find("Unable to open") != std::string::npos)
        << out;
}

TEST_F(OutcomeTest, FailedBirthDateTestEntryStartsWithALineEnd)
{
    std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    EXPECT_EQ(outcome(2), 1);
    EXPECT_EQ(read_file(dir.path + "/kelv.log"),
              "\r\n" + stamp + "\r\n JOHN DOE failed to know his Date of Birth.\r\n\r\n" + not_posted);
}

TEST_F(OutcomeTest, EntryAfterAnOutcomeFourContinuesOnItsLine)
{
    EXPECT_EQ(outcome(4), 0);
    std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    outcome(1);
    EXPECT_EQ(read_file(dir.path + "/kelv.log"),
              "\r\n" + stamp + "\r\nError opening file: TriBBS.Sys" + stamp +
                  "\r\n JOHN DOE failed to know his Phone Number.\r\n\r\n" + not_posted);
}

// The outcome goes on; the run's status says that its entry is not there.
TEST_F(OutcomeTest, UnwritableLogIsReportedAndTheOutcomeGoesOn)
{
    std::filesystem::create_directory("kelv.log");
    EXPECT_EQ(outcome(3), 1);
    EXPECT_NE(machine_test_stdout().find("Unable to write kelv.log!"), std::string::npos);
    EXPECT_NE(row_of("Error Opening Configuration file: KELV.CFG"), 0);
}

// On a disk with no room left the log's entry cannot be written: the sysop
// is told why and the run ends with status 1, not as if all were well. The
// door's directory is a full tmpfs in a mount namespace of a child's own.
TEST_F(OutcomeTest, AFullDiskIsSaidAndEndsTheRunWithStatusOne)
{
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t pid = fork();
    if (pid == 0) {
        std::string said = "cannot";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("kelv-full", dir.path.c_str(), "tmpfs", 0, "size=64k") == 0) {
            std::filesystem::current_path(dir.path);
            int fd = open("FILLER", O_WRONLY | O_CREAT, 0644);
            std::string block(4096, 'f');
            while (write(fd, block.data(), block.size()) > 0) { }
            close(fd);
            int status = outcome(4);
            said = std::to_string(status) + " " + machine_test_stdout();
        }
        [[maybe_unused]] ssize_t n = write(result[1], said.data(), said.size());
        _exit(0);
    }
    close(result[1]);
    std::string said;
    char buf[4096];
    for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    close(result[0]);
    waitpid(pid, nullptr, 0);
    if (said == "cannot")
        GTEST_SKIP() << "a tmpfs in a mount namespace of its own cannot be had here";
    EXPECT_EQ(said, "1 \nUnable to write kelv.log! Disk full\n");
}

TEST_F(OutcomeTest, UnwritableLogStillPostsTheWarning)
{
    std::filesystem::create_directory("kelv.log");
    std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    EXPECT_EQ(outcome(1), 1);
    std::string out = machine_test_stdout();
    size_t unwritable = out.find("Unable to write kelv.log!");
    ASSERT_NE(unwritable, std::string::npos) << out;
    // The search starts at the log message, which proves that the posting was tried after the
    // failed write and not before.
    EXPECT_TRUE(out.find("Possibly Corrupted Data File", unwritable) != std::string::npos ||
                out.find("Unable to open", unwritable) != std::string::npos)
        << out;
}

TEST_F(OutcomeTest, SuccessShowsTheBlueBannerAndLogsNothing)
{
    EXPECT_EQ(outcome(5), 0);
    EXPECT_FALSE(std::filesystem::exists("kelv.log"));
    for (int row = 1; row <= 4; ++row)
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
    // The banner is 54 columns wide, 14 to 67, in bright white on blue. The cells to its left are
    // written in black on black, while column 68 still has the attribute 7 from the fixture's
    // fill.
    for (int row = 5; row <= 9; ++row) {
        for (int col = 1; col <= 13; ++col)
            EXPECT_EQ(machine_test_attr(row, col), 0x00) << row << "," << col;
        for (int col = 14; col <= 67; ++col)
            EXPECT_EQ(machine_test_attr(row, col), 0x1F) << row << "," << col;
        EXPECT_EQ(machine_test_attr(row, 68), 7) << "row " << row;
    }
    // 32 blanks, 18 characters and 30 blanks make up the 80 columns.
    EXPECT_EQ(machine_test_row_text(7), std::string(32, ' ') + "You are Correct!!!" + std::string(30, ' '));
    EXPECT_EQ(machine_test_row_text(12).substr(0, 38), "             Returning you to: The BBS");
    EXPECT_EQ(machine_test_attr(12, 14), 0x04);
    EXPECT_EQ(machine_test_cursor_row(), 13);
}

// Text and rows stay the same without ANSI; just the colours go.
TEST_F(OutcomeTest, SuccessWithoutAnsiHasNoColour)
{
    door_session.ansi_enabled = 0;
    EXPECT_EQ(outcome(5), 0);
    EXPECT_EQ(row_of("You are Correct!!!"), 7);
    EXPECT_EQ(row_of("Returning you to: The BBS"), 12);
    for (int row = 1; row <= 23; ++row)
        for (int col = 1; col <= 80; ++col)
            ASSERT_EQ(machine_test_attr(row, col), 7) << row << "," << col;
}

}  // namespace
