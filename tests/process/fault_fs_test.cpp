// The template replaced under the posting's feet: the node directory lies on
// a FUSE file system (tests/probe/stale_fs) that reports a stale handle to
// the next look-ups, opens and reads of kelv.msg after each copy renamed a
// new one onto it, as a network file system does to a host while another
// host replaces the file. The posting looks the name up again and goes on;
// a name that stays stale ends it, promptly, with its message. Needs root
// and /dev/fuse; the mount lives in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

const char* const stale_fs = KELV_BIN_DIR "/stale_fs";

struct StaleCase {
    const char* name;
    int stale_reports;  // each of look-up, open and read after a copy; -1 for ever
    int status;
    const char* output;
};

class StaleHandleTest : public ::testing::TestWithParam<StaleCase> {
protected:
    ScratchDir scratch;
    Child fs;
    std::string mount_point;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to mount a FUSE file system";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse";
        if (access(stale_fs, X_OK) != 0)
            GTEST_SKIP() << "stale_fs was not built (libfuse3-dev is missing)";
        // The mount is seen by this test and its children only, and goes with them.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);

        fixture_make_tree(scratch.path + "/BBS", "C:\\BBS", scratch.path + "/node1.backing", 1,
                          {{"The Sysop", ""}, {"John Doe", ""}});
        write_file(scratch.path + "/kelv.msg", "Your test went wrong.\r\nAsk the sysop.\r\n");
        mount_point = scratch.path + "/NODE1";
        std::filesystem::create_directory(mount_point);
        fs = child_start(
            {stale_fs,
             {scratch.path + "/node1.backing", mount_point, "kelv.msg", std::to_string(GetParam().stale_reports)},
             {},
             ""});
        while (fs.output.find("mounted") == std::string::npos && child_read(fs)) { }
        ASSERT_NE(fs.output.find("mounted"), std::string::npos) << fs.output;
    }

    void TearDown() override
    {
        if (fs.pid > 0) {
            kill(fs.pid, SIGTERM);
            child_finish(fs);
        }
        if (!mount_point.empty())
            umount2(mount_point.c_str(), MNT_DETACH);
    }
};

TEST_P(StaleHandleTest, ThePostingLooksTheTemplateUpAgain)
{
    const StaleCase& c = GetParam();
    Child node = child_run({KELV_BIN_DIR "/posting_probe",
                            {"C:\\NODE1", "1", "John Doe", "The Sysop"},
                            {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"},
                            scratch.path});
    EXPECT_EQ(node.status, c.status) << node.output;
    EXPECT_NE(node.output.find(c.output), std::string::npos) << node.output;
    FixtureTree tree{scratch.path + "/BBS", mount_point};
    bool posted = std::filesystem::exists(tree.headers(1)) && fixture_file_size(tree.headers(1)) > 0;
    EXPECT_EQ(posted, c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleHandleTest,
                         ::testing::Values(StaleCase{"StaleForAWhile", 3, 0, "Warning Inserted into Message Base!"},
                                           StaleCase{"StaleForEver", -1, 1, "Unable to open: KELV.MSG"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
