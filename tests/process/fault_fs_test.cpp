// A network file system that falters under the posting's feet, played by a
// FUSE file system of the test's own (tests/probe/fault_fs), in a mount
// namespace of the test's own. Needs root and /dev/fuse.
//
// - The template replaced: fault_fs reports a stale handle to the next
//   look-ups, opens and reads of kelv.msg after each copy renamed a new one
//   onto it, as a network file system does to a host while another host
//   replaces the file. The posting looks the name up again and goes on; a
//   name that stays stale ends it, promptly, with its message.
// - The server away: fault_fs refuses the opens of the conference's text
//   file with ENOTCONN, as a client whose server is away does. Away for a
//   few of the posting's tries, the warning is posted all the same; away for
//   ever, the door ends within the bound, says why, the base is as it was,
//   and kelv.log says that the warning was not posted, and why.
// - The TriBBS directory on a server that is away: the copy of the template
//   into it and the change into it wait as the data files do.
// - The mount dead and mounted again while the posting waits: the door
//   lets go of the directories it kept on the dead mount and posts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pty_terminal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

namespace fs = std::filesystem;

const char* const fault_fs = KELV_BIN_DIR "/fault_fs";

class FaultFsTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    Child file_system;
    std::string mount_point;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to mount a FUSE file system";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse";
        if (access(fault_fs, X_OK) != 0)
            GTEST_SKIP() << "fault_fs was not built (libfuse3-dev is missing)";
        // The mount is seen by this test and its children only, and goes with them.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    }

    void TearDown() override
    {
        if (file_system.pid > 0) {
            kill(file_system.pid, SIGTERM);
            child_finish(file_system);
        }
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }

    // The directory backing shown at the mount point, with fault_fs's
    // arguments after those two.
    void mount_faulty(const std::string& backing, const std::string& at, const std::vector<std::string>& fault)
    {
        mount_point = at;
        fs::create_directory(mount_point);
        std::vector<std::string> args{backing, mount_point};
        args.insert(args.end(), fault.begin(), fault.end());
        file_system = child_start({fault_fs, args, {}, ""});
        while (file_system.output.find("mounted") == std::string::npos && child_read(file_system)) { }
        ASSERT_NE(file_system.output.find("mounted"), std::string::npos) << file_system.output;
    }
};

struct StaleCase {
    const char* name;
    int stale_reports;  // each of look-up, open and read after a copy; -1 for ever
    int status;
    const char* output;
};

class StaleTemplateTest : public FaultFsTest, public ::testing::WithParamInterface<StaleCase> { };

TEST_P(StaleTemplateTest, ThePostingLooksTheTemplateUpAgain)
{
    const StaleCase& c = GetParam();
    fixture_make_tree(scratch.path + "/BBS", "C:\\BBS", scratch.path + "/node1.backing", 1,
                      {{"The Sysop", ""}, {"John Doe", ""}});
    write_file(scratch.path + "/kelv.msg", "Your test went wrong.\r\nAsk the sysop.\r\n");
    ASSERT_NO_FATAL_FAILURE(mount_faulty(scratch.path + "/node1.backing", scratch.path + "/NODE1",
                                         {"kelv.msg", std::to_string(c.stale_reports)}));
    Child node = child_run({KELV_BIN_DIR "/posting_probe",
                            {"C:\\NODE1", "1", "John Doe", "The Sysop"},
                            {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"},
                            scratch.path});
    EXPECT_EQ(node.status, c.status) << node.output;
    EXPECT_NE(node.output.find(c.output), std::string::npos) << node.output;
    FixtureTree tree{scratch.path + "/BBS", mount_point};
    bool posted = fs::exists(tree.headers(1)) && fixture_file_size(tree.headers(1)) > 0;
    EXPECT_EQ(posted, c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleTemplateTest,
                         ::testing::Values(StaleCase{"StaleForAWhile", 3, 0, "Warning Inserted into Message Base!"},
                                           StaleCase{"StaleForEver", -1, 1, "Unable to open: KELV.MSG"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AwayCase {
    const char* name;
    int refusals;  // opens of M0001.TXT refused, two a try; -1 for ever
};

// The log without its time stamp lines, which a fast clock moves on.
std::string without_stamps(const std::string& log)
{
    std::string rest;
    for (size_t at = 0, end; at < log.size(); at = end) {
        end = std::min(log.find('\n', at), log.size() - 1) + 1;
        std::string line = log.substr(at, end - at);
        if (line.find(" 2026\r\n") == std::string::npos)
            rest += line;
    }
    return rest;
}

class ServerAwayTest : public FaultFsTest, public ::testing::WithParamInterface<AwayCase> { };

// The door for a caller at the sysop's keyboard who fails the test,
// its keys typed ahead, on a clock that runs an hour a second, so that the
// posting's minute of tries is a moment here.
TEST_P(ServerAwayTest, TheWarningIsPostedOrItsLossIsSaid)
{
    const AwayCase& c = GetParam();
    const std::string dir = scratch.path;
    fs::create_directory(dir + "/node1");
    write_file(dir + "/kelv.cfg",
               dos_lines({"TRIBBS", "C:\\NODE1", "Process BBS", "Test Sysop", "0", "C:\\TRIBBS", "0", "1"}));
    write_file(dir + "/node1/TRIBBS.SYS",
               dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "0", "0",
                          "x", "x", "N", "x", "x", "JD"}));
    write_file(dir + "/kelv.cop", "TITLE\r\n");
    write_file(dir + "/kelv.msg", "Hello\r\n");
    FixtureTree backing =
        fixture_make_tree(dir + "/bbs.backing", "C:\\BBS", dir + "/tribbs", 1, {{"Test Sysop", ""}, {"John Doe", ""}});
    fixture_add_messages(backing, 1, 1);
    ASSERT_NO_FATAL_FAILURE(
        mount_faulty(dir + "/bbs.backing", dir + "/BBS", {"M0001.TXT", std::to_string(c.refusals), "ENOTCONN"}));
    FixtureTree tree{dir + "/BBS", dir + "/tribbs"};
    const int64_t texts_before = fixture_file_size(tree.texts(1));

    PtyHandle t = pty_start({KELV_BIN_DIR "/kelv",
                             {"KELV.CFG"},
                             {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_CLOCK_RATE=3600", "KELV_DRIVE_C=" + dir},
                             dir});
    ASSERT_TRUE(t);
    pty_send(*t, " \r\r\r");
    ASSERT_TRUE(pty_wait_exit(*t)) << pty_screen_dump(*t);
    child_read(file_system);  // its word on every open it refused

    // The draw asks for the phone number or the birth date.
    const std::string log = without_stamps(read_file(dir + "/kelv.log"));
    const std::string phone = "\r\n JOHN DOE failed to know his Phone Number.\r\n\r\n";
    const std::string birth_date = "\r\n\r\n JOHN DOE failed to know his Date of Birth.\r\n\r\n";
    const std::string& failed = log.compare(0, birth_date.size(), birth_date) == 0 ? birth_date : phone;
    if (c.refusals >= 0) {
        EXPECT_EQ(pty_exit_status(*t), 0) << pty_screen_dump(*t);
        EXPECT_EQ(log, failed);
        EXPECT_EQ(fixture_file_size(tree.headers(1)), 2 * int64_t(fixture_header_size));
        EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), 2);
        return;
    }
    const std::string cause = "Unable to open: C:\\BBS\\MWORK\\M0001.TXT: the file system does not answer "
                              "(Transport endpoint is not connected)";
    EXPECT_EQ(pty_exit_status(*t), 1) << pty_screen_dump(*t);
    EXPECT_EQ(log, failed + "\r\n The warning message to JOHN DOE was not posted: " + cause + "\r\n\r\n");
    // Sixty tries a second apart, and no more; each goes by the path looked
    // up afresh too, for the kept directory of a mount that went and came
    // back is dead.
    EXPECT_EQ(std::count(file_system.output.begin(), file_system.output.end(), '\n'), 1 + 60 * 2);
    // The base as it was.
    EXPECT_EQ(fixture_file_size(tree.headers(1)), int64_t(fixture_header_size));
    EXPECT_EQ(fixture_file_size(tree.texts(1)), texts_before);
    EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerAwayTest,
                         ::testing::Values(AwayCase{"AwayEightSeconds", 2 * 8}, AwayCase{"AwayForEver", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

class DirectoryAwayTest : public FaultFsTest, public ::testing::WithParamInterface<AwayCase> { };

// The node directory C:\SHARE\NODE1 on the mount, whose look-ups of NODE1
// fail with ENOTCONN.
TEST_P(DirectoryAwayTest, TheChangeIntoTheTriBbsDirectoryWaitsForIt)
{
    const AwayCase& c = GetParam();
    const std::string dir = scratch.path;
    fixture_make_tree(dir + "/BBS", "C:\\BBS", dir + "/share.backing/NODE1", 1, {{"The Sysop", ""}, {"John Doe", ""}});
    write_file(dir + "/kelv.msg", "Hello\r\n");
    ASSERT_NO_FATAL_FAILURE(mount_faulty(dir + "/share.backing", dir + "/SHARE",
                                         {"NODE1", std::to_string(c.refusals), "ENOTCONN", "lookups"}));
    Child node = child_run({KELV_BIN_DIR "/posting_probe",
                            {"C:\\SHARE\\NODE1", "1", "John Doe", "The Sysop"},
                            {"KELV_DRIVE_C=" + dir, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"},
                            dir});
    FixtureTree tree{dir + "/BBS", dir + "/share.backing/NODE1"};
    if (c.refusals >= 0) {
        EXPECT_EQ(node.status, 0) << node.output;
        EXPECT_EQ(fixture_file_size(tree.headers(1)), int64_t(fixture_header_size));
        return;
    }
    EXPECT_EQ(node.status, 1) << node.output;
    const std::string said = "Unable to change into: C:\\SHARE\\NODE1: the file system does not answer "
                             "(Transport endpoint is not connected)";
    EXPECT_EQ(node.output.substr(node.output.size() - std::min(node.output.size(), said.size())), said) << node.output;
    EXPECT_FALSE(fs::exists(tree.headers(1)) && fixture_file_size(tree.headers(1)) > 0);
    // The copy waited, and then the change.
    const std::string note = "waiting for C:\\SHARE\\NODE1 (the file system does not answer";
    size_t first = node.output.find(note);
    ASSERT_NE(first, std::string::npos) << node.output;
    EXPECT_NE(node.output.find(note, first + 1), std::string::npos) << node.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryAwayTest,
                         ::testing::Values(AwayCase{"AwayEightTries", 8}, AwayCase{"AwayForEver", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The posting waits for SYSDAT1.DAT, which the test holds locked through the
// mount; meanwhile the file system's program dies (every access to the
// mount then fails with ENOTCONN) and a new one is mounted in its place.
TEST_F(FaultFsTest, AMountThatWentAndCameBackIsLookedUpAfresh)
{
    const std::string dir = scratch.path;
    fixture_make_tree(dir + "/bbs.backing", "C:\\BBS", dir + "/NODE1", 1, {{"The Sysop", ""}, {"John Doe", ""}});
    write_file(dir + "/kelv.msg", "Hello\r\n");
    const std::vector<std::string> no_faults{"NO-SUCH-NAME", "0"};
    ASSERT_NO_FATAL_FAILURE(mount_faulty(dir + "/bbs.backing", dir + "/BBS", no_faults));
    int other_node = open((dir + "/BBS/SYSDAT1.DAT").c_str(), O_RDWR | O_CLOEXEC);
    struct flock system_record = {};
    system_record.l_type = F_WRLCK;
    system_record.l_whence = SEEK_SET;
    system_record.l_len = off_t(fixture_sysdat1_size);
    ASSERT_EQ(fcntl(other_node, F_OFD_SETLK, &system_record), 0);

    Child node = child_start({KELV_BIN_DIR "/posting_probe",
                              {"C:\\NODE1", "1", "John Doe", "The Sysop"},
                              {"KELV_DRIVE_C=" + dir, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=4"},  // its bound in 30 s
                              dir});
    const std::string waiting = "waiting for C:\\BBS\\SYSDAT1.DAT (held by another node)";
    while (node.output.find(waiting) == std::string::npos && child_read(node)) { }
    ASSERT_NE(node.output.find(waiting), std::string::npos) << node.output;

    kill(file_system.pid, SIGKILL);
    child_finish(file_system);
    close(other_node);
    ASSERT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0);
    ASSERT_NO_FATAL_FAILURE(mount_faulty(dir + "/bbs.backing", dir + "/BBS", no_faults));

    child_finish(node);
    EXPECT_EQ(node.status, 0) << node.output;
    EXPECT_NE(node.output.find("Warning Inserted into Message Base!"), std::string::npos) << node.output;
    FixtureTree tree{dir + "/bbs.backing", dir + "/NODE1"};
    EXPECT_EQ(fixture_file_size(tree.headers(1)), int64_t(fixture_header_size));
}

}  // namespace
