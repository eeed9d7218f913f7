/*
 * Checks how the caller's data is loaded at start-up from two text files: the configuration, which
 * names the node directory, and the TRIBBS.SYS drop file found there. Each load test writes the
 * files into a scratch directory that doubles as drive C:, runs load_caller_data in the machine's
 * test mode, then compares the global daily_test and door_session, the log and the files left
 * behind. The parameterised tests call the configuration parser directly, with no drop file.
 */
#include <algorithm>

#include "tests/daily_test/daily_fixture.h"

namespace {

std::string tribbs_sys(int count = 19)
{
    std::vector<std::string> lines = {"1", "JOHN DOE", "x", "25", "x", "Y", "45", "555-123-4567", "x", "01/02/70", "2",
                                      "1", "0",        "x", "x",  "Y", "x", "x",  "Johnny"};
    lines.resize(size_t(count));
    return dos_lines(lines);
}

std::string config(const std::string& node_dir, const std::string& node1_dir = "C:\\TRIBBS",
                   const std::string& conference = "1")
{
    return dos_lines({"TRIBBS", node_dir, " The BBS ", " Joe Sysop ", "38400", node1_dir, "0", conference});
}

class CallerDataTest : public DailyFixture {
protected:
    void SetUp() override
    {
        DailyFixture::SetUp();
        // The base fixture has already stored JOHN DOE, the same name as in the drop file, so
        // without this the name checks would pass even if nothing were loaded.
        daily_test.user_name[0] = '\0';
        std::strcpy(door_session.bbs_name, " The BBS ");
        std::strcpy(door_session.sysop_name, " Joe Sysop ");
        std::filesystem::create_directory("node");
    }

    // Gives -1 when the load returns normally, or the exit status when it ends the program.
    static int load()
    {
        return machine_test_run([] { load_caller_data(daily_test.config_file); });
    }

    std::vector<std::string> files_left() const
    {
        std::vector<std::string> names = directory_names(dir.path);
        // Directory order is unspecified, so the names are sorted before they are compared with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CallerDataTest, ReadsTheConfigurationAndACopyOfTheDropFile)
{
    write_file("kelv.cfg", config("C:\\NODE", " C:\\TRIBBS ", " 7 "));
    write_file("node/TRIBBS.SYS", tribbs_sys());
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_STREQ(daily_test.user_name, "JOHN DOE");
    // The birth date keeps its line feed, unlike the name, so later comparisons have to cope with
    // it.
    EXPECT_STREQ(daily_test.birth_date, "01/02/70\n");
    EXPECT_STREQ(daily_test.node1_dir, "C:\\TRIBBS");
    EXPECT_EQ(daily_test.conference, 7);
    EXPECT_STREQ(door_session.bbs_name, "The BBS");
    EXPECT_STREQ(door_session.sysop_name, "Joe Sysop");
    // A leftover working copy of the drop file would show up here as an extra name.
    EXPECT_EQ(files_left(), (std::vector<std::string>{"kelv.cfg", "node"}));
    EXPECT_EQ(read_file("node/TRIBBS.SYS"), tribbs_sys());
}

TEST_F(CallerDataTest, DirectoryWithBackslashAndDropFileInLowerCase)
{
    write_file("kelv.cfg", config("C:\\NODE\\"));
    write_file("node/tribbs.sys", tribbs_sys());
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_STREQ(daily_test.user_name, "JOHN DOE");
}

TEST_F(CallerDataTest, DropFileOfFewerThanTenLinesLeavesTheBirthDateEmpty)
{
    write_file("kelv.cfg", config("C:\\NODE"));
    write_file("node/TRIBBS.SYS", tribbs_sys(9));
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_STREQ(daily_test.user_name, "JOHN DOE");
    EXPECT_STREQ(daily_test.birth_date, "");
}

TEST_F(CallerDataTest, MissingDropFileIsOutcomeFourWithoutATemporaryFile)
{
    write_file("kelv.cfg", config("C:\\NODE"));
    EXPECT_EQ(load(), 0);
    EXPECT_NE(row_of("Error Opening file: TriBBS.Sys"), 0);
    EXPECT_EQ(read_file("kelv.log"), "\r\nThu Jan 01 12:00:00 2026\r\n\r\nError opening file: TriBBS.Sys");
    EXPECT_EQ(files_left(), (std::vector<std::string>{"kelv.cfg", "kelv.log", "node"}));
}

// The drop file is absent too, yet the outcome is three and not four, so the configuration failure
// takes precedence.
TEST_F(CallerDataTest, ConfigurationGoneSinceStartUpIsOutcomeThree)
{
    EXPECT_EQ(load(), 0);
    EXPECT_NE(row_of("Error Opening Configuration file: KELV.CFG"), 0);
    EXPECT_EQ(read_file("kelv.log"),
              "\r\nThu Jan 01 12:00:00 2026\r\n\r\nError opening configuration file: KELV.CFG.\r\n\r\n");
}

TEST_F(CallerDataTest, ConfigurationOfFiveLinesLeavesNoTriBbsDirectory)
{
    write_file("kelv.cfg", dos_lines({"TRIBBS", "C:\\NODE", "BBS", "Sysop", "0"}));
    write_file("node/TRIBBS.SYS", tribbs_sys());
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_STREQ(daily_test.node1_dir, "");
    EXPECT_EQ(daily_test.conference, 0);
    EXPECT_STREQ(daily_test.user_name, "JOHN DOE");
}

TEST_F(CallerDataTest, LongTriBbsDirectoryIsKeptWhole)
{
    // 3 characters plus 60 make a path of 63, which must arrive uncut.
    std::string long_dir = "C:\\" + std::string(60, 'T');
    write_file("kelv.cfg", config("C:\\NODE", long_dir));
    write_file("node/TRIBBS.SYS", tribbs_sys());
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_EQ(std::string(daily_test.node1_dir), long_dir);
}

TEST_F(CallerDataTest, LongNodeDirectoryIsUsedWhole)
{
    std::string long_name(70, 'n');
    std::filesystem::create_directory(long_name);
    write_file(long_name + "/TRIBBS.SYS", tribbs_sys());
    write_file("kelv.cfg", config("C:\\" + long_name));
    ASSERT_EQ(load(), -1) << machine_test_stdout();
    EXPECT_STREQ(daily_test.user_name, "JOHN DOE");
}

struct ConfigCase {
    const char* test_name;
    // Holds its own copy, because dos_lines builds a temporary string that a plain pointer would
    // outlive.
    std::string contents;
    const char* node_dir;
    const char* node1_dir;
    int conference;
};

class DailyConfigTest : public DailyFixture, public ::testing::WithParamInterface<ConfigCase> { };

TEST_P(DailyConfigTest, GivesLinesTwoSixAndEight)
{
    const ConfigCase& c = GetParam();
    write_file("kelv.cfg", c.contents);
    // Zeroed first, so an expected 0 or empty string cannot depend on stack garbage.
    DailyConfig read{};
    ASSERT_TRUE(daily_config_read("KELV.CFG", read));
    EXPECT_STREQ(read.node_dir, c.node_dir);
    EXPECT_STREQ(read.node1_dir, c.node1_dir);
    EXPECT_EQ(read.conference, c.conference);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DailyConfigTest,
    ::testing::Values(
        ConfigCase{"AsTheSetupWritesIt",
                   "TRIBBS\r\nC:\\TriBBS\r\nThe UnKnown BBS\r\nJoe Sysop\r\n38400\r\nC:\\TriBBS\r\n0\r\n1\r\n",
                   "C:\\TriBBS", "C:\\TriBBS", 1},
        ConfigCase{"BlanksAroundPaths", dos_lines({"TRIBBS", "  C:\\NODE  ", "B", "S", "0", " C:\\TRIBBS ", "0", "3"}),
                   "C:\\NODE", "C:\\TRIBBS", 3},
        ConfigCase{"ConferenceWithBlanks", dos_lines({"TRIBBS", "A", "B", "S", "0", "D", "0", " 7 "}), "A", "D", 7},
        ConfigCase{"ConferenceNotANumber", dos_lines({"TRIBBS", "A", "B", "S", "0", "D", "0", "x"}), "A", "D", 0},
        ConfigCase{"ConferenceNegative", dos_lines({"TRIBBS", "A", "B", "S", "0", "D", "0", "-2"}), "A", "D", -2},
        ConfigCase{"NoLineEndAtTheEnd", "TRIBBS\r\nA\r\nB\r\nS\r\n0\r\nD\r\n0\r\n12", "A", "D", 12},
        ConfigCase{"OnlySevenLines", dos_lines({"TRIBBS", "A", "B", "S", "0", "D", "0"}), "A", "D", 0},
        ConfigCase{"LineOver80CharactersShiftsTheRest",
                   dos_lines({"TRIBBS", "A", std::string(100, 'B'), "S", "0", "D", "0", "5"}), "A", "0", 0}),
    [](const ::testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.test_name); });

TEST_F(CallerDataTest, MissingConfigurationFileIsReported)
{
    DailyConfig read{};
    EXPECT_FALSE(daily_config_read("NOPE.CFG", read));
}

}  // namespace
