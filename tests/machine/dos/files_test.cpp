/*
 * Checks the DOS file calls against a real scratch directory that serves as drive C:. Each test
 * prepares files through host paths, calls the runtime with DOS names, often in another letter
 * case, and then looks at the host directory to see what really happened. Failing calls are
 * checked by their return value and then by dos_errno, and directory listings show that no stray
 * or temporary file is left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "machine/runtime.h"
#include "tests/machine/drive_fixture.h"

namespace {

namespace fs = std::filesystem;

using DosFilesTest = DriveCTest;

TEST_F(DosFilesTest, ExistenceIgnoresCase)
{
    make_dir("tribbs");
    write_file(host("tribbs/kelv.cop"), "title");
    EXPECT_TRUE(dos_file_exists("C:\\TRIBBS\\KELV.COP"));
    // A name without drive or path is looked up in the current directory, here the root of C:, and
    // a directory counts as existing.
    EXPECT_TRUE(dos_file_exists("TRIBBS"));
    EXPECT_FALSE(dos_file_exists("C:\\TRIBBS\\KELV.BOP"));
    EXPECT_FALSE(dos_file_exists("Q:\\TRIBBS"));
}

TEST_F(DosFilesTest, RemoveDeletesFilesOnly)
{
    write_file(host("tmp1.$$$"), "x");
    make_dir("DIR");
    EXPECT_EQ(dos_remove("TMP1.$$$"), 0);
    EXPECT_FALSE(fs::exists(host("tmp1.$$$")));
    // The three failures differ: a missing last name is file not found, a directory as target is
    // access denied, and a missing directory on the way is path not found. dos_errno is read
    // before the next call can replace it.
    EXPECT_EQ(dos_remove("TMP1.$$$"), -1);
    EXPECT_EQ(dos_errno(), dos_error_file_not_found);
    EXPECT_EQ(dos_remove("DIR"), -1);
    EXPECT_EQ(dos_errno(), dos_error_access_denied);
    EXPECT_TRUE(fs::exists(host("DIR")));
    EXPECT_EQ(dos_remove("NODIR\\X"), -1);
    EXPECT_EQ(dos_errno(), dos_error_path_not_found);
}

TEST_F(DosFilesTest, RenameReplacesTheTarget)
{
    write_file(host("new.dat"), "new");
    write_file(host("OLD.DAT"), "old");
    EXPECT_EQ(dos_rename("NEW.DAT", "old.dat"), 0);
    // The target was asked for as old.dat, yet the file is found under OLD.DAT, the spelling
    // already on disk.
    EXPECT_EQ(read_file(host("OLD.DAT")), "new");
    EXPECT_FALSE(fs::exists(host("new.dat")));
    EXPECT_EQ(dos_rename("NEW.DAT", "OTHER.DAT"), -1);
    EXPECT_EQ(dos_errno(), dos_error_file_not_found);
}

TEST_F(DosFilesTest, CopyIsByteForByteAndLeavesNothingElse)
{
    make_dir("tribbs");
    // The explicit length carries the string past its NUL. A text-mode copy would show here, as it
    // would alter the line end or stop at 0x1A, the DOS end-of-file mark.
    std::string bytes("line\r\n\x1A\0tail", 11);
    write_file(host("kelv.msg"), bytes);
    // The old target is longer than the source, so a copy that did not truncate or replace it
    // would leave a tail.
    write_file(host("tribbs/KELV.MSG"), "an older, longer template");
    EXPECT_EQ(dos_copy_file("KELV.MSG", "C:\\TRIBBS\\KELV.MSG"), 0);
    EXPECT_EQ(read_file(host("tribbs/KELV.MSG")), bytes);
    EXPECT_EQ(directory_names(host("tribbs")), std::vector<std::string>{"KELV.MSG"});
}

// An empty target (a name a temporary file reserved) is replaced by
// exchanging the names: the same outcome as a rename over any other file.
TEST_F(DosFilesTest, RenameAndCopyOverAnEmptyFileLeaveOnlyTheNewOne)
{
    write_file(host("new.dat"), "new");
    write_file(host("OLD.DAT"), "");
    EXPECT_EQ(dos_rename("NEW.DAT", "old.dat"), 0);
    EXPECT_EQ(read_file(host("OLD.DAT")), "new");
    // After the exchange the empty file bears the source's name; the listing shows that it was
    // removed as well.
    EXPECT_EQ(directory_names(root), std::vector<std::string>{"OLD.DAT"});

    char temp[16];
    write_file(host("tribbs.sys"), "1\r\nJOHN DOE\r\n");
    ASSERT_TRUE(dos_make_temp(temp, sizeof temp));
    EXPECT_EQ(dos_copy_file("TRIBBS.SYS", temp), 0);
    EXPECT_EQ(read_file(host(temp)), "1\r\nJOHN DOE\r\n");
    EXPECT_EQ(directory_names(root).size(), 3U) << "OLD.DAT, tribbs.sys and the copy only";
}

TEST_F(DosFilesTest, CopyOfAMissingFileFailsAndCreatesNothing)
{
    make_dir("tribbs");
    EXPECT_EQ(dos_copy_file("KELV.MSG", "TRIBBS\\KELV.MSG"), -1);
    EXPECT_EQ(dos_errno(), dos_error_file_not_found);
    EXPECT_TRUE(directory_names(host("tribbs")).empty());
}

// A drop file or template that is a FIFO or a device would never end, or
// never open: neither is a file to DOS, and no waiting makes it one.
TEST_F(DosFilesTest, OnlyRegularFilesOpenAndCopyWithoutBlocking)
{
    make_dir("tribbs");
    make_dir("DIR.SYS");
    fs::create_symlink("/dev/zero", host("ZERO.SYS"));
    ASSERT_EQ(mkfifo(host("FIFO.SYS").c_str(), 0600), 0);
    fs::create_symlink(host("FIFO.SYS"), host("TOFIFO.SYS"));
    // A link to itself can never be resolved, and it must end in the same error as the others.
    fs::create_symlink(host("LOOP.SYS"), host("LOOP.SYS"));
    for (const char* name : {"ZERO.SYS", "FIFO.SYS", "TOFIFO.SYS", "DIR.SYS", "LOOP.SYS"}) {
        EXPECT_EQ(dos_copy_file(name, "TRIBBS\\COPY.SYS"), -1) << name;
        EXPECT_EQ(dos_errno(), dos_error_not_regular_file) << name;
        EXPECT_TRUE(directory_names(host("tribbs")).empty()) << name;
        // The writing modes matter as well: "w" and "a" must refuse these names instead of opening
        // what lies behind them.
        for (const char* mode : {"r", "rb", "a", "r+", "w"}) {
            EXPECT_EQ(dos_fopen(name, mode), nullptr) << name << " " << mode;
            EXPECT_EQ(dos_errno(), dos_error_not_regular_file) << name << " " << mode;
        }
    }
}

TEST_F(DosFilesTest, CopyIntoAMissingDirectoryFails)
{
    // The source exists, so the error can only come from the target's directory.
    write_file(host("kelv.msg"), "text");
    EXPECT_EQ(dos_copy_file("KELV.MSG", "NODIR\\KELV.MSG"), -1);
    EXPECT_EQ(dos_errno(), dos_error_path_not_found);
}

TEST_F(DosFilesTest, TempNamesAreNewFilesEachTime)
{
    write_file(host("TMP1.$$$"), "someone else's");
    std::set<std::string> names;
    for (int i = 0; i < 3; ++i) {
        // Room for an 8.3 name: 8 + 1 + 3 characters and the terminating NUL.
        char name[13];
        ASSERT_TRUE(dos_make_temp(name, sizeof name));
        EXPECT_LE(std::strlen(name), 12u);
        // insert reports false for a name already in the set. The files stay on disk, which is
        // what keeps each name taken for the next call.
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_EQ(read_file(host(name)), "");
        EXPECT_TRUE(fs::exists(host(name)));
    }
    EXPECT_EQ(names.count("TMP1.$$$"), 0u);
    EXPECT_EQ(read_file(host("TMP1.$$$")), "someone else's");
}

TEST_F(DosFilesTest, TempNameNeedsRoomAndLeavesNoFileWithout)
{
    char name[4];
    EXPECT_FALSE(dos_make_temp(name, sizeof name));
    // A file made before the buffer was found too small would remain under a name the caller never
    // learns.
    EXPECT_TRUE(directory_names(root).empty());
}

TEST_F(DosFilesTest, TempNameIsInTheCurrentDirectory)
{
    make_dir("door");
    ASSERT_EQ(dos_chdir("DOOR"), 0);
    char name[13];
    ASSERT_TRUE(dos_make_temp(name, sizeof name));
    // The returned name has no directory part, so it is valid only while DOOR stays the current
    // directory.
    EXPECT_TRUE(fs::exists(host(std::string("door/") + name)));
}

TEST_F(DosFilesTest, UniqueFileIsNewInTheDirectoryAndNeverALinkFollowed)
{
    make_dir("cfg");
    write_file(host("victim"), "precious");
    fs::create_symlink(host("victim"), host("cfg/TMP1.$$$"));
    // This link dangles. An existence check that follows links would take the name for free, and
    // opening it would create the file "missing" outside CFG. Both links count as taken, so the
    // first new name is TMP3.$$$.
    fs::create_symlink(host("missing"), host("cfg/tmp2.$$$"));
    char path[32];
    DosFile* f = dos_fcreate_unique("CFG\\", "w", path, sizeof path);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(path, "CFG\\TMP3.$$$");
    dos_fputs("new\n", f);
    dos_fclose(f);
    // Mode "w" is text mode, so the newline is stored as CR LF.
    EXPECT_EQ(read_file(host("cfg/TMP3.$$$")), "new\r\n");
    EXPECT_EQ(read_file(host("victim")), "precious");
    EXPECT_FALSE(fs::exists(host("missing")));

    // Too small: "CFG\TMP4.$$$" needs 12 characters and a NUL. The count below stays at the two
    // links and TMP3.$$$.
    char small[8];
    EXPECT_EQ(dos_fcreate_unique("CFG\\", "w", small, sizeof small), nullptr);
    EXPECT_EQ(directory_names(host("cfg")).size(), 3u);
}

}  // namespace
