/*
 * Checks copying files and changing directory by DOS paths, against a scratch host directory that
 * serves as drive C:. The fixture creates the directories, resets the machine with the drive
 * mapping, and only then makes C:\DOOR current, since DOS paths need the mapping. Tests pass DOS
 * names to the commands and look at the outcome from the host side, through std::filesystem. They
 * also check the DOS current directory, which a copy must leave as it was.
 */
#include "pc/command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Drive C: is a fresh host directory holding a door directory and a TriBBS directory.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::canonical(scratch_.path);
        fs::create_directories(root_ / "DOOR");
        fs::create_directories(root_ / "TRIBBS");
        // Kept in a named string because the setting takes a pointer into it.
        std::string drive = root_.string();
        machine_test_reset({{"KELV_DRIVE_C", drive.c_str()}});
        ASSERT_EQ(dos_chdir("C:\\DOOR"), 0);
        write_file(root_ / "DOOR" / "kelv.msg", template_text);
    }

    static std::string cwd()
    {
        char dir[260];
        // A failed query gives an empty string, which equals no expected directory.
        return dos_getcwd(dir, sizeof dir) ? dir : "";
    }

    static constexpr const char* template_text = "Dear caller,\r\nyou failed.\r\n";
    ScratchDir scratch_;
    fs::path root_;
};

TEST_F(CommandTest, CopiesToANamedFile)
{
    EXPECT_EQ(command_copy("kelv.msg", "TMP1.$$$"), 0);
    EXPECT_EQ(read_file(root_ / "DOOR" / "TMP1.$$$"), template_text);
}

struct DirectoryTarget {
    const char* name;
    const char* target;
};

class CopyIntoDirectoryTest : public CommandTest, public ::testing::WithParamInterface<DirectoryTarget> { };

TEST_P(CopyIntoDirectoryTest, KeepsTheFileNameAndTheCurrentDirectory)
{
    // The four targets are spellings of one directory; the relative one starts from C:\DOOR, so it
    // also depends on the fixture's current directory.
    EXPECT_EQ(command_copy("kelv.msg", GetParam().target), 0);
    EXPECT_EQ(read_file(root_ / "TRIBBS" / "kelv.msg"), template_text);
    EXPECT_EQ(cwd(), "C:\\DOOR");
    // DOS numbers drives from 0 for A:, so 2 is C:.
    EXPECT_EQ(dos_getdisk(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CopyIntoDirectoryTest,
    ::testing::Values(DirectoryTarget{"absolute", "C:\\TRIBBS"}, DirectoryTarget{"trailing_backslash", "C:\\TRIBBS\\"},
                      DirectoryTarget{"lower_case", "c:\\tribbs"}, DirectoryTarget{"relative", "..\\TRIBBS"}),
    [](const ::testing::TestParamInfo<DirectoryTarget>& info) { return std::string(info.param.name); });

TEST_F(CommandTest, CopyFromAPathIntoADirectoryUsesTheSourceName)
{
    write_file(root_ / "DOOR" / "TRIBBS.SYS", "line 1\r\n");
    // The source is found although its case differs from the host file's; the copy takes the
    // spelling of the argument.
    EXPECT_EQ(command_copy("C:\\DOOR\\tribbs.sys", "C:\\TRIBBS"), 0);
    EXPECT_EQ(read_file(root_ / "TRIBBS" / "tribbs.sys"), "line 1\r\n");  // named as spelled
}

TEST_F(CommandTest, MissingSourceFailsAndLeavesNoTarget)
{
    EXPECT_EQ(command_copy("C:\\DOOR\\tribbs.sys", "TMP2.$$$"), -1);
    // Creating the target before the source is known to open would leave an empty file here.
    EXPECT_FALSE(fs::exists(root_ / "DOOR" / "TMP2.$$$"));
}

TEST_F(CommandTest, TextThatLooksLikeACommandIsOnlyAName)
{
    // The whole text is the target's file name, so the copy succeeds and no second file appears in
    // the door directory or the drive's root.
    EXPECT_EQ(command_copy("kelv.msg", "x & touch INJECTED"), 0);
    EXPECT_FALSE(fs::exists(root_ / "DOOR" / "INJECTED"));
    EXPECT_FALSE(fs::exists(root_ / "INJECTED"));
}

// Drive D's current directory is \NODE1, the way DOS keeps one per drive.
TEST_F(CommandTest, CopyIntoADirectoryNeverMakesAFileOfItsName)
{
    fs::create_directories(root_ / "DDRIVE" / "NODE1");
    std::string drive_c = root_.string(), drive_d = (root_ / "DDRIVE").string();
    machine_test_reset({{"KELV_DRIVE_C", drive_c.c_str()}, {"KELV_DRIVE_D", drive_d.c_str()}});
    // The reset set up a new machine, so both drives get their current directory again, C: last
    // because the bare source name is looked up there.
    ASSERT_EQ(dos_chdir("D:\\NODE1"), 0);
    ASSERT_EQ(dos_chdir("C:\\DOOR"), 0);
    struct Case {
        const char* dir;
        int result;
        fs::path copy;  // empty: none anywhere
    };
    // "D:" without a path means that drive's current directory, so the copy lands in NODE1 and not
    // in D's root. A missing directory and an empty name both fail.
    const Case cases[] = {
        {"C:\\TRIBBS", 0, root_ / "TRIBBS" / "kelv.msg"},
        {"C:\\TRIBBS\\", 0, root_ / "TRIBBS" / "kelv.msg"},
        {"D:", 0, root_ / "DDRIVE" / "NODE1" / "kelv.msg"},
        {"C:\\NOWHERE", -1, {}},
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(command_copy_into("kelv.msg", c.dir), c.result);
        if (!c.copy.empty()) {
            EXPECT_EQ(read_file(c.copy), template_text);
            // The first two rows share a destination; removing the copy makes the second prove its
            // own.
            fs::remove(c.copy);
        }
        // A missing directory must not become a file called NOWHERE, nor may the copy stray into
        // the root of either drive.
        EXPECT_FALSE(fs::exists(root_ / "NOWHERE"));
        EXPECT_FALSE(fs::exists(root_ / "kelv.msg"));
        EXPECT_FALSE(fs::exists(root_ / "DDRIVE" / "kelv.msg"));
        EXPECT_EQ(cwd(), "C:\\DOOR");
    }
}

TEST_F(CommandTest, ChangeDirMakesBareNamesReferToTheNewDirectory)
{
    write_file(root_ / "TRIBBS" / "SYSDAT2.DAT", "x");
    EXPECT_EQ(command_change_dir("C:\\TRIBBS"), 0);
    EXPECT_EQ(cwd(), "C:\\TRIBBS");
    // The file exists only in TRIBBS, so a bare name finds it only if lookups follow the change.
    EXPECT_TRUE(dos_file_exists("SYSDAT2.DAT"));
}

TEST_F(CommandTest, ChangeDirToAMissingDirectoryFailsAndStays)
{
    EXPECT_EQ(command_change_dir("C:\\NOWHERE"), -1);
    EXPECT_EQ(cwd(), "C:\\DOOR");
}

}  // namespace
