/*
 * Tests how the setup's configuration file is read, created and written, without the menu. Each
 * test puts a file into a fresh directory, calls the read or write function and checks the global
 * setup_settings, the bytes on disk and the messages on standard output. The fixture resets that
 * global before each test, since reading and writing both work on it. The last test covers the
 * number conversion alone.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/testing.h"
#include "setup/settings.h"
#include "tests/setup/setup_fixture.h"

namespace {

using SettingsTest = SetupTest;

TEST_F(SettingsTest, MissingFileGetsTheDefaultsWrittenAtOnce)
{
    // Reading is the only call made: it creates the missing file itself and reports nothing.
    setup_read_config("Kelv.cfg");
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(default_lines()));
    EXPECT_EQ(directory_names(scratch.path), std::vector<std::string>{"Kelv.cfg"});
    EXPECT_STREQ(setup_settings.sysop_name, "Joe Sysop");
    EXPECT_EQ(setup_settings.conference, 1);
    EXPECT_EQ(machine_test_stdout(), "");
}

TEST_F(SettingsTest, LinesAreTakenAsTheSetupReadsThem)
{
    // Blanks at the start of a line go, and the sysop's name is also capitalised.
    write_file("Kelv.cfg",
               dos_lines({"TRIBBS", "   D:\\BBS\\NODE2  ", "  My  BBS", "  jOHN   sMITH ", " 19200", "\tE:\\NODE1",
                          " 65535", " 7 "}));
    setup_read_config("Kelv.cfg");
    EXPECT_STREQ(setup_settings.this_node_dir, "D:\\BBS\\NODE2  ");  // blanks before the line end stay
    EXPECT_STREQ(setup_settings.bbs_name, "My  BBS");
    EXPECT_STREQ(setup_settings.sysop_name, "John   Smith ");
    EXPECT_STREQ(setup_settings.locked_baud, "19200");
    EXPECT_STREQ(setup_settings.node1_dir, "\tE:\\NODE1");  // only the blank counts
    EXPECT_EQ(setup_settings.reserved, 65535);
    EXPECT_EQ(setup_settings.conference, 7);
}

TEST_F(SettingsTest, LinesWithOnlyLineFeedsReadAlike)
{
    // The last number is negative, so the conference is signed while the reserved number is not.
    write_file("Kelv.cfg", "TRIBBS\nA\nB\nC\nD\nE\n3\n-4\n");
    setup_read_config("Kelv.cfg");
    EXPECT_STREQ(setup_settings.node1_dir, "E");
    EXPECT_EQ(setup_settings.reserved, 3);
    EXPECT_EQ(setup_settings.conference, -4);
}

TEST_F(SettingsTest, MissingLinesLeaveTheirFieldsEmpty)
{
    // Fills the settings first, so that a value left over from the earlier file would show below.
    setup_read_config("Kelv.cfg");  // the defaults in memory
    write_file("Short.cfg", dos_lines({"TRIBBS", "C:\\NODE3", "Short BBS"}));
    setup_read_config("Short.cfg");
    EXPECT_STREQ(setup_settings.this_node_dir, "C:\\NODE3");
    EXPECT_STREQ(setup_settings.bbs_name, "Short BBS");
    EXPECT_STREQ(setup_settings.sysop_name, "");
    EXPECT_STREQ(setup_settings.locked_baud, "");
    EXPECT_STREQ(setup_settings.node1_dir, "");
    EXPECT_EQ(setup_settings.reserved, 0);
    EXPECT_EQ(setup_settings.conference, 0);
    // Reading another file does not change the current name; the caller has to set it.
    EXPECT_STREQ(setup_settings.config_file, "Kelv.cfg");
}

TEST_F(SettingsTest, OverlongLinesAreShortenedWithoutShiftingTheRest)
{
    // The part of a line that does not fit must be skipped, not taken as the next line. The 123
    // characters are cut to 79 and the 25 digits to 19, yet BBS and C:\N1 still reach their own
    // fields.
    std::string long_dir = "C:\\" + std::string(120, 'D');
    write_file("Kelv.cfg",
               dos_lines({"TRIBBS" + std::string(100, 'x'), long_dir, "BBS", "Sysop", "1234567890123456789012345",
                          "C:\\N1", "5", "6"}));
    setup_read_config("Kelv.cfg");
    EXPECT_EQ(std::string(setup_settings.this_node_dir), long_dir.substr(0, 79));
    EXPECT_STREQ(setup_settings.bbs_name, "BBS");
    EXPECT_STREQ(setup_settings.locked_baud, "1234567890123456789");
    EXPECT_STREQ(setup_settings.node1_dir, "C:\\N1");
    EXPECT_EQ(setup_settings.conference, 6);
}

TEST_F(SettingsTest, WritesEveryLineInDosTextModeAndKeepsTheReservedNumber)
{
    write_file("Kelv.cfg", dos_lines({"OTHER", "C:\\N2", "B", "S", "0", "C:\\N1", "4242", "-3"}));
    setup_read_config("Kelv.cfg");
    setup_write_config("Kelv.cfg");
    // Only the first line differs from what was read.
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines({"TRIBBS", "C:\\N2", "B", "S", "0", "C:\\N1", "4242", "-3"}));
}

TEST_F(SettingsTest, NewFileIsMadeBesideTheOldOne)
{
    std::filesystem::create_directory("sub");
    write_file("sub/Kelv.cfg", dos_lines({"TRIBBS", "X"}));
    // The DOS path must lead to the directory made above with a host path.
    setup_read_config("sub\\Kelv.cfg");
    setup_write_config("sub\\Kelv.cfg");
    // Neither directory may keep a temporary file after the write.
    EXPECT_EQ(directory_names(scratch.path), std::vector<std::string>{"sub"});
    EXPECT_EQ(directory_names(scratch.path + "/sub"), std::vector<std::string>{"Kelv.cfg"});
    // Lines missing from the file are written out as empty text or 0.
    EXPECT_EQ(read_file("sub/Kelv.cfg"), dos_lines({"TRIBBS", "X", "", "", "", "", "0", "0"}));
}

TEST_F(SettingsTest, FailedCreateKeepsTheOldFile)
{
    const std::string old = dos_lines({"TRIBBS", "C:\\KEEP", "Kept BBS", "Kept Sysop", "0", "C:\\KEEP", "9", "2"});
    write_file("Kelv.cfg", old);
    setup_read_config("Kelv.cfg");
    // A change in memory makes the old and the new contents differ.
    setup_copy_field(setup_settings.bbs_name, sizeof setup_settings.bbs_name, "Changed");
    // No descriptor is left for the new file.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit none = limit;
    // Only the soft limit is lowered, so it can be raised again. Files already open go on working,
    // but no new one can be opened.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    setup_write_config("Kelv.cfg");
    // The limit must be back before the checks, because reading the file takes a descriptor.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(read_file("Kelv.cfg"), old);
    EXPECT_EQ(machine_test_stdout(), "\nError opening Kelv.cfg \n");
    EXPECT_STREQ(setup_settings.bbs_name, "Changed");
}

// In a directory that another user can write, the new file never goes
// through what is already there.
TEST_F(SettingsTest, NewFileNeverWritesThroughALink)
{
    write_file("victim", "precious");
    // The links occupy names that a temporary file might use; writing through one would change
    // victim.
    for (const char* name : {"KELVCFG.$$$", "TMP1.$$$", "TMP2.$$$"})
        std::filesystem::create_symlink("victim", name);
    // A link without a target is a case of its own: plain creation would follow it and make
    // nowhere.
    std::filesystem::create_symlink("nowhere", "TMP3.$$$");
    // Kelv.cfg does not exist yet, so this read writes it.
    setup_read_config("Kelv.cfg");
    EXPECT_EQ(read_file("victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink("Kelv.cfg"));
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(default_lines()));
    EXPECT_FALSE(std::filesystem::exists("nowhere"));
    // The victim, the four links and Kelv.cfg: no link was removed and no temporary file stayed.
    EXPECT_EQ(directory_names(scratch.path).size(), 6u);
    EXPECT_EQ(machine_test_stdout(), "");
}

TEST_F(SettingsTest, FileThatCannotBeCreatedIsReported)
{
    setup_read_config("Q:\\Kelv.cfg");  // drive Q is not mapped
    EXPECT_EQ(machine_test_stdout(), "\nError opening Q:\\Kelv.cfg \n");
    // The defaults are in memory even though they could not be written.
    EXPECT_STREQ(setup_settings.bbs_name, "The UnKnown BBS");
}

struct DecimalCase {
    const char* text;
    uint16_t value;
};

TEST(SetupDecimal, ConvertsAsTheRunTimeDoes)
{
    // Blanks, tabs and one sign may come first, and digits count up to the first other character;
    // "- 5" gives 0 because no digit follows the sign. Results keep their low 16 bits: 65536
    // becomes 0, 99999 becomes 34463 and -5 becomes 65531.
    const DecimalCase cases[] = {
        {"12abc", 12}, {"  7 ", 7}, {"\t+15", 15},    {"-5", uint16_t(-5)}, {"x", 0},     {"", 0},
        {"   ", 0},    {"- 5", 0},  {"65535", 65535}, {"65536", 0},         {"0042", 42}, {"99999", uint16_t(99999)},
    };
    for (const DecimalCase& c : cases)
        EXPECT_EQ(setup_decimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
