/*
 * Maps DOS paths to host paths and checks the current drive and directory against real directories
 * built for each test. PathsTest lays out a small tree on C:, and two table-driven suites run
 * their cases on it. TwoDrivesTest and NestedDrivesTest instead hand machine_test_reset their own
 * drive settings. The current directory is shared by the whole process and moves with dos_chdir,
 * so the order of steps inside a test matters. Drive numbers count from 0 for A:, which makes C: 2
 * and D: 3.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machine/host/files.h"
#include "machine/runtime.h"
#include "tests/machine/drive_fixture.h"

namespace {

namespace fs = std::filesystem;

// C:\ holds tribbs\mwork\mconf.dat, tribbs\SYSDAT2.DAT, Door\ and two
// files whose names differ only in case.
class PathsTest : public DriveCTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the tree below is built under its C: root.
        DriveCTest::SetUp();
        make_dir("tribbs/mwork");
        make_dir("Door");
        write_file(host("tribbs/mwork/mconf.dat"), "conf");
        write_file(host("tribbs/SYSDAT2.DAT"), "sys");
        // These two names need a host file system that tells case apart. On one that does not,
        // they would be a single file and the exact-match cases would mean nothing.
        write_file(host("Data.txt"), "mixed");
        write_file(host("DATA.TXT"), "upper");
    }

    // A failed call yields "(none)", so it shows up as a plain mismatch in the comparison and the
    // unset buffer is not read.
    static std::string cwd()
    {
        char dir[512];
        return dos_getcwd(dir, sizeof dir) ? dir : "(none)";
    }
};

struct PathCase {
    // Becomes part of the gtest name, so it may hold only letters, digits and underscores and must
    // be unique in its table.
    const char* name;
    const char* dos_path;
    bool exists;           // false: the path has no host path
    // An empty string means the root itself; the field is ignored when exists is false.
    const char* relative;  // below the root of C:
};

class PathMappingTest : public PathsTest, public ::testing::WithParamInterface<PathCase> { };

TEST_P(PathMappingTest, MapsToTheHostPath)
{
    const PathCase& c = GetParam();
    std::string expected = !c.exists ? "" : *c.relative ? host(c.relative) : root;
    EXPECT_EQ(files_host_path(c.dos_path), expected);
}

// Existing parts of a path take the host's spelling and missing parts keep the caller's, so
// M0001.HDR lands under lower-case tribbs/mwork. C:\data.TXT matches neither file exactly and
// takes DATA.TXT, which sorts before Data.txt because 'A' (41h) is below 'a' (61h). Climbing above
// the root yields no path at all instead of stopping at the root.
INSTANTIATE_TEST_SUITE_P(
    FromTheRoot, PathMappingTest,
    ::testing::Values(
        PathCase{"upper_case_finds_lower_case", "C:\\TRIBBS\\MWORK\\MCONF.DAT", true, "tribbs/mwork/mconf.dat"},
        PathCase{"lower_case_finds_upper_case", "c:\\tribbs\\sysdat2.dat", true, "tribbs/SYSDAT2.DAT"},
        PathCase{"exact_match_wins", "C:\\DATA.TXT", true, "DATA.TXT"},
        PathCase{"exact_mixed_match_wins", "C:\\Data.txt", true, "Data.txt"},
        PathCase{"no_exact_match_takes_first", "C:\\data.TXT", true, "DATA.TXT"},
        PathCase{"missing_last_as_spelled", "C:\\TRIBBS\\MWORK\\M0001.HDR", true, "tribbs/mwork/M0001.HDR"},
        PathCase{"missing_directory_as_spelled", "C:\\NoWhere\\New.Dat", true, "NoWhere/New.Dat"},
        PathCase{"relative", "TRIBBS\\MWORK", true, "tribbs/mwork"}, PathCase{"rooted", "\\TRIBBS", true, "tribbs"},
        PathCase{"drive_relative", "C:TRIBBS", true, "tribbs"}, PathCase{"drive_alone", "C:", true, ""},
        PathCase{"trailing_backslash", "C:\\TRIBBS\\", true, "tribbs"},
        PathCase{"forward_slashes", "C:/tribbs/MWORK", true, "tribbs/mwork"},
        PathCase{"dot_and_dot_dot", "C:\\TRIBBS\\.\\MWORK\\..\\SYSDAT2.DAT", true, "tribbs/SYSDAT2.DAT"},
        PathCase{"above_the_root", "C:\\..\\X", false, ""}, PathCase{"relative_above_the_root", "..\\X", false, ""},
        PathCase{"unmapped_drive", "Q:\\TRIBBS", false, ""}, PathCase{"empty", "", false, ""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// The DOS path grows to 152 characters: 9 for C:\TRIBBS, 134 for the twelve directories and 9 for
// \FILE.DAT. That is well past the 80 of a classic DOS path buffer, so a fixed buffer of that size
// would cut it.
TEST_F(PathsTest, HostPathsAreNotCut)
{
    std::string dos = "C:\\TRIBBS";
    std::string relative = "tribbs";
    for (int i = 0; i < 12; ++i) {
        dos += "\\DIRECTORY" + std::to_string(i);
        relative += "/DIRECTORY" + std::to_string(i);
    }
    dos += "\\FILE.DAT";
    relative += "/FILE.DAT";
    // Opening with "w" creates the file but not its parents, so everything before the last slash
    // has to exist first.
    make_dir(relative.substr(0, relative.rfind('/')));
    DosFile* f = dos_fopen(dos.c_str(), "w");
    ASSERT_NE(f, nullptr);
    dos_fclose(f);
    EXPECT_TRUE(fs::exists(host(relative)));
}

TEST_F(PathsTest, RelativePathsFollowTheCurrentDirectory)
{
    ASSERT_EQ(dos_chdir("C:\\TRIBBS\\MWORK"), 0);
    EXPECT_EQ(files_host_path("MCONF.DAT"), host("tribbs/mwork/mconf.dat"));
    // From tribbs/mwork one ".." reaches tribbs. The three in the last mapping below pass the root
    // and give no path, while a leading backslash ignores the current directory but stays on the
    // current drive.
    EXPECT_EQ(files_host_path("..\\SYSDAT2.DAT"), host("tribbs/SYSDAT2.DAT"));
    EXPECT_EQ(files_host_path("\\DOOR"), host("Door"));
    EXPECT_EQ(files_host_path("..\\..\\..\\X"), "");
    EXPECT_TRUE(dos_file_exists("mconf.dat"));
}

TEST_F(PathsTest, NativeAbsolutePathsMatchCaseToo)
{
    // A path that already starts at the host's root is accepted as well, and its parts below the
    // drive are matched without regard to case.
    EXPECT_EQ(files_host_path((root + "/TRIBBS/MWORK/MCONF.DAT").c_str()), host("tribbs/mwork/mconf.dat"));
    EXPECT_EQ(files_host_path((root + "/tribbs/NEW.DAT").c_str()), host("tribbs/NEW.DAT"));
}

TEST_F(PathsTest, UpperCasedPathOpensALowerCaseFile)
{
    DosFile* f = dos_fopen("C:\\TRIBBS\\MWORK\\MCONF.DAT", "rb");
    ASSERT_NE(f, nullptr);
    // Zeroed and larger than the four bytes read, so the text is terminated for the string
    // comparison.
    char buf[8] = {};
    EXPECT_EQ(dos_fread(buf, 1, 4, f), 4u);
    EXPECT_STREQ(buf, "conf");
    dos_fclose(f);
}

TEST_F(PathsTest, ChangingDirectoryShowsInTheCurrentDirectory)
{
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_EQ(cwd(), "C:\\");
    ASSERT_EQ(dos_chdir("C:\\TRIBBS\\MWORK"), 0);
    // The directory is reported as the host spells it, not as the caller typed it.
    EXPECT_EQ(cwd(), "C:\\tribbs\\mwork");
    // The host process moves too, so ordinary host calls with relative names see the same
    // directory.
    EXPECT_EQ(fs::current_path(), host("tribbs/mwork"));
    ASSERT_EQ(dos_chdir(".."), 0);
    EXPECT_EQ(cwd(), "C:\\tribbs");
    ASSERT_EQ(dos_chdir("\\"), 0);
    EXPECT_EQ(cwd(), "C:\\");
}

struct ChdirErrorCase {
    const char* name;
    const char* path;
};

class ChdirErrorTest : public PathsTest, public ::testing::WithParamInterface<ChdirErrorCase> { };

TEST_P(ChdirErrorTest, FailsWithPathNotFoundAndStays)
{
    // Starts below the root so that staying put can be told from falling back to the root. The
    // relative cases depend on it too: SYSDAT2.DAT is a file here, and "..\.." climbs one level
    // too far.
    ASSERT_EQ(dos_chdir("C:\\TRIBBS"), 0);
    EXPECT_EQ(dos_chdir(GetParam().path), -1);
    EXPECT_EQ(dos_errno(), dos_error_path_not_found);
    EXPECT_EQ(cwd(), "C:\\tribbs");
    EXPECT_EQ(dos_getdisk(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ChdirErrorTest,
    ::testing::Values(ChdirErrorCase{"missing", "C:\\NOWHERE"}, ChdirErrorCase{"a_file", "SYSDAT2.DAT"},
                      ChdirErrorCase{"unmapped_drive", "Q:\\"}, ChdirErrorCase{"above_the_root", "..\\.."}),
    [](const ::testing::TestParamInfo<ChdirErrorCase>& info) { return std::string(info.param.name); });

TEST_F(PathsTest, UnmappedDrivesCannotBeSelected)
{
    // Drive 3 is D:, which has no directory in this fixture. The refusal is seen only by asking
    // for the current drive afterwards.
    dos_setdisk(3);
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_FALSE(files_select_drive(25));
    char dir[64];
    EXPECT_FALSE(files_current_dir(3, dir, sizeof dir));
    EXPECT_FALSE(dos_file_exists("D:\\"));
}

TEST_F(PathsTest, CurrentDirectoryNeedsRoomForItself)
{
    ASSERT_EQ(dos_chdir("C:\\TRIBBS\\MWORK"), 0);
    char dir[12];
    EXPECT_FALSE(files_current_dir(2, dir, 11));  // "tribbs\mwork" is 12 characters
    // dos_getcwd also needs room for "C:\", so it would take 15 characters and a terminator here.
    EXPECT_FALSE(dos_getcwd(dir, sizeof dir));
    // Twelve characters and the terminator fit exactly; files_current_dir writes neither the drive
    // nor a leading backslash.
    char fits[13];
    EXPECT_TRUE(files_current_dir(2, fits, sizeof fits));
    EXPECT_STREQ(fits, "tribbs\\mwork");
}

// Drives C: and D: are two directories below the scratch directory, which
// itself lies on neither.
class TwoDrivesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Symbolic links are resolved so that root can be compared as text with the process's
        // current directory.
        root = fs::canonical(scratch.path).string();
        drive_c = root + "/c";
        drive_d = root + "/d";
        fs::create_directories(drive_c + "/TriBBS");
        fs::create_directories(drive_d + "/node1");
        machine_test_reset({{"KELV_DRIVE_C", drive_c.c_str()}, {"KELV_DRIVE_D", drive_d.c_str()}});
    }

    static std::string cwd()
    {
        char dir[512];
        return dos_getcwd(dir, sizeof dir) ? dir : "(none)";
    }

    ScratchDir scratch;
    std::string root, drive_c, drive_d;
};

TEST_F(TwoDrivesTest, OutsideEveryDriveTheFirstFreeLetterStandsForTheHostRoot)
{
    EXPECT_EQ(dos_getdisk(), 4);
    // The letter stands for "/", so the DOS form is the whole host path with its slashes turned:
    // /tmp/x would read E:\tmp\x.
    std::string expected = "E:" + root;
    for (char& c : expected) {
        if (c == '/')
            c = '\\';
    }
    EXPECT_EQ(cwd(), expected);
    EXPECT_EQ(files_host_path("E:\\"), "/");
    EXPECT_EQ(files_host_path("F:\\"), "");
}

TEST_F(TwoDrivesTest, DriveAndDirectoryRoundTrip)
{
    int saved_drive = dos_getdisk();
    std::string saved_dir = cwd();

    ASSERT_EQ(dos_chdir("C:\\TRIBBS"), 0);
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_EQ(cwd(), "C:\\TriBBS");
    ASSERT_EQ(dos_chdir("D:\\NODE1"), 0);
    EXPECT_EQ(dos_getdisk(), 3);
    EXPECT_EQ(cwd(), "D:\\node1");

    // Each drive keeps its own current directory.
    dos_setdisk(2);
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_EQ(cwd(), "C:\\TriBBS");
    char dir[64];
    ASSERT_TRUE(files_current_dir(3, dir, sizeof dir));
    EXPECT_STREQ(dir, "node1");
    // Without a backslash after the colon the name is taken from D:'s own directory, node1,
    // although C: is the selected drive.
    EXPECT_EQ(files_host_path("D:X.DAT"), drive_d + "/node1/X.DAT");

    dos_setdisk(saved_drive);
    ASSERT_EQ(dos_chdir(saved_dir.c_str()), 0);
    EXPECT_EQ(dos_getdisk(), saved_drive);
    EXPECT_EQ(cwd(), saved_dir);
    EXPECT_EQ(fs::current_path(), root);
}

// Unlike CHDIR in DOS, which leaves the selected drive alone, dos_chdir to a path on another drive
// also switches to it. The bare name SYSDAT2.DAT shows this: it is found after the move to C: and
// no longer found once back in D:\node1.
TEST_F(TwoDrivesTest, ChangingIntoAnotherDriveSelectsIt)
{
    ASSERT_EQ(dos_chdir("D:\\NODE1"), 0);
    std::string saved_dir = cwd();
    int saved_drive = dos_getdisk();
    ASSERT_EQ(dos_chdir("C:\\TriBBS"), 0);
    write_file(drive_c + "/TriBBS/SYSDAT2.DAT", "x");
    EXPECT_TRUE(dos_file_exists("SYSDAT2.DAT"));
    dos_setdisk(saved_drive);
    ASSERT_EQ(dos_chdir(saved_dir.c_str()), 0);
    EXPECT_EQ(cwd(), "D:\\node1");
    EXPECT_FALSE(dos_file_exists("SYSDAT2.DAT"));
}

TEST_F(TwoDrivesTest, UnmappedLettersDoNotExistOnceInsideADrive)
{
    ASSERT_EQ(dos_chdir("C:\\"), 0);
    // The reset works out the drives again while the process stands inside C:. No letter is then
    // needed for the host root, so E: stays unmapped.
    machine_test_reset({{"KELV_DRIVE_C", drive_c.c_str()}, {"KELV_DRIVE_D", drive_d.c_str()}});
    EXPECT_EQ(dos_getdisk(), 2);
    EXPECT_EQ(files_host_path("E:\\"), "");
    EXPECT_EQ(dos_fopen("E:\\X.DAT", "w"), nullptr);
    EXPECT_EQ(dos_errno(), dos_error_path_not_found);
    dos_setdisk(4);
    EXPECT_EQ(dos_getdisk(), 2);
}

// D: lies inside C:, so inner/sub is both D:\sub and C:\inner\sub, and the directory alone cannot
// tell which drive is meant.
TEST(NestedDrivesTest, TheSelectedDriveWinsWhereBothContainTheDirectory)
{
    ScratchDir scratch;
    std::string root = fs::canonical(scratch.path).string();
    std::string inner = root + "/inner";
    fs::create_directories(inner + "/sub");
    machine_test_reset({{"KELV_DRIVE_C", root.c_str()}, {"KELV_DRIVE_D", inner.c_str()}});
    char dir[512];

    ASSERT_EQ(dos_chdir("D:\\SUB"), 0);
    EXPECT_EQ(dos_getdisk(), 3);
    ASSERT_EQ(dos_chdir("C:\\INNER\\SUB"), 0);
    EXPECT_EQ(dos_getdisk(), 2);
    ASSERT_TRUE(dos_getcwd(dir, sizeof dir));
    EXPECT_STREQ(dir, "C:\\inner\\sub");

    // A native path into the inner directory is on the longest match.
    ASSERT_EQ(dos_chdir("/"), 0);
    ASSERT_EQ(dos_chdir((inner + "/sub").c_str()), 0);
    EXPECT_EQ(dos_getdisk(), 2);  // still selected and containing it
    // After a reset the earlier selection no longer counts, and the deepest drive root containing
    // the directory decides: D:, number 3.
    machine_test_reset({{"KELV_DRIVE_C", root.c_str()}, {"KELV_DRIVE_D", inner.c_str()}});
    EXPECT_EQ(dos_getdisk(), 3);
}

}  // namespace
