/*
 * Writes the drop files of several BBS types to a scratch directory that the machine sees as drive
 * C, runs the matching reader and checks what it did. dropfile_reader() picks the reader by type
 * name; the reader takes no arguments and fills the global door_session, which the fixture sets to
 * its defaults before each test. A reader that succeeds returns, seen as -1, and one that fails
 * prints a message and exits with 1. The files must be in place before read() is called.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "door/dropfile.h"
#include "door/session.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"

namespace {

// A text drop file of count lines, "x" except the given ones.
std::string lines(int count, const std::map<int, std::string>& given)
{
    // Line numbers count from 1 and must not exceed count, as they index the vector directly. The
    // filler "x" reads as 0 in a numeric field and as itself in a text field, which is why several
    // cases expect an "x" they never set.
    std::vector<std::string> all(size_t(count), "x");
    for (const auto& [number, text] : given)
        all[size_t(number - 1)] = text;
    return dos_lines(all);
}

void put(std::string& block, size_t offset, const std::string& bytes)
{
    // Overwrites as many bytes as it puts in, so the block keeps its length and the later offsets
    // stay right. This holds as long as the bytes end within the block.
    block.replace(offset, bytes.size(), bytes);
}

std::string pcboard_sys(const std::string& rate, char port)
{
    std::string block(128, ' ');
    put(block, 11, "Y");
    put(block, 18, rate);
    // The explicit length keeps the NUL inside the name; a plain literal would end at JOHN Q. The
    // cases expect JOHN Q PUBLIC, so the reader has to drop the NUL and the blanks that pad the
    // field.
    put(block, 84, std::string("JOHN Q\0 PUBLIC", 14));
    // A 16-bit number with the low byte first: 0x4B is 75. The length of 2 is needed to carry the
    // zero byte.
    put(block, 109, std::string("\x4B\x00", 2));  // 75 minutes
    // The node is a signed byte, so 0xFE is expected as -2 and not as 254.
    put(block, 111, "\xFE");                      // node -2
    put(block, 125, std::string(1, port));
    return block;
}

std::string users()
{
    std::string block(400, '\0');
    // The reader strips blanks at both ends: the expected location is just ANYTOWN, USA.
    put(block, 25, "  ANYTOWN, USA           ");
    put(block, 61, "555-123-4567 ");
    // Unlike the node number, this byte is read as unsigned: 0xC8 must give 200 and not -56.
    put(block, 107, "\xC8");  // 200
    return block;
}

// The cases fill these fields by position, so their order is part of every row in the table. A
// field added anywhere but at the end would shift the values after it.
struct Expected {
    const char* name = "";
    const char* alias = "";
    const char* location = "";
    const char* phone = "";
    int ansi = 1;
    int security = 0;
    int minutes = 60;
    int node = 1;
    int error_correcting = 0;
    int32_t baud = 0;
    int port = 0;
};

struct DropfileCase {
    const char* test_name;
    const char* bbs_type;
    // File names with their contents; a PCB case needs two files, PCBOARD.SYS and USERS.
    std::map<std::string, std::string> files;
    Expected expected;
};

class DropfileFixture : public ::testing::Test {
protected:
    ScratchDir dir;

    void SetUp() override
    {
        machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}});
        // The session is global. Without this, a value left by an earlier case could pass for one
        // the reader had set.
        door_session = door_session_defaults();
        std::strcpy(door_session.dropfile_dir, "C:\\");
    }

    static int read(const char* bbs_type)
    {
        DropfileReader reader = dropfile_reader(bbs_type);
        EXPECT_NE(reader, nullptr);
        // The reader runs under the machine so that its exit comes back as a status instead of
        // ending the test program.
        return machine_test_run([reader] { reader(); });
    }
};

class DropfileTest : public DropfileFixture, public ::testing::WithParamInterface<DropfileCase> { };

TEST_P(DropfileTest, FillsTheSession)
{
    const DropfileCase& c = GetParam();
    for (const auto& [name, bytes] : c.files)
        write_file(name, bytes);
    // If the reader gave up, the fields below would say nothing, so the test stops here and shows
    // the message it printed.
    ASSERT_EQ(read(c.bbs_type), -1) << machine_test_stdout();
    const Expected& e = c.expected;
    EXPECT_STREQ(door_session.caller_name, e.name);
    EXPECT_STREQ(door_session.caller_alias, e.alias);
    EXPECT_STREQ(door_session.caller_location, e.location);
    EXPECT_STREQ(door_session.caller_phone, e.phone);
    EXPECT_EQ(door_session.ansi_enabled, e.ansi);
    EXPECT_EQ(door_session.security_level, e.security);
    EXPECT_EQ(door_session.minutes_allowed, e.minutes);
    EXPECT_EQ(door_session.node_number, e.node);
    EXPECT_EQ(door_session.error_correcting, e.error_correcting);
    EXPECT_EQ(door_session.connect_baud, e.baud);
    EXPECT_EQ(door_session.com_port, e.port);
}

// More than the caller name takes: the TRIBBS case expects the surplus to be cut off without an
// error.
const std::string long_name(100, 'N');

INSTANTIATE_TEST_SUITE_P(
    AllFormats, DropfileTest,
    ::testing::Values(
        DropfileCase{"DoorSys",
                     "GAP",
                     {{"DOOR.SYS",
                       lines(36,
                             {{1, "COM2:"},
                              {2, "14400"},
                              {4, "3"},
                              {10, "JOHN DOE"},
                              {11, "SPRINGFIELD, IL"},
                              {12, "217-555-0100"},
                              {15, "30"},
                              {19, "50"},
                              {20, "GR"},
                              {36, "JD  "}})}},
                     {"JOHN DOE", "JD  ", "SPRINGFIELD, IL", "217-555-0100", 1, 30, 50, 3, 0, 14400, 2}},
        DropfileCase{"DoorSysOnCom0IsLocal",
                     "GAP",
                     {{"DOOR.SYS", lines(36, {{1, "COM0:"}, {2, "14400"}, {10, "ANN"}, {20, "gr"}, {36, "A"}})}},
                     {"ANN", "A", "x", "x", 0, 0, 0, 0, 0, 0, 0}},
        DropfileCase{"DorinfoDef",
                     "RBBS",
                     {{"DORINFO1.DEF",
                       lines(12,
                             {{4, "COM1"},
                              {5, "2400 BAUD,N,8,1"},
                              {7, "JOHN"},
                              {8, "SMITH"},
                              {9, "TOWN"},
                              {10, "1"},
                              {11, "10"},
                              {12, "20"}})}},
                     {"JOHN SMITH", "JOHN SMITH", "TOWN", "", 1, 10, 20, 1, 0, 2400, 1}},
        DropfileCase{"DorinfoDefWithoutAnsi",
                     "RBBS",
                     {{"DORINFO1.DEF", lines(12, {{4, "COM"}, {7, "JOHN"}, {8, "SMITH"}, {10, "2"}})}},
                     {"JOHN SMITH", "JOHN SMITH", "x", "", 0, 0, 0, 1, 0, 0, 0}},
        DropfileCase{"CallinfoBbs",
                     "WC",
                     {{"CALLINFO.BBS",
                       lines(35,
                             {{1, "JANE ROE"},
                              {2, "3"},
                              {3, "CITY"},
                              {4, "40"},
                              {5, "90"},
                              {6, "COLOR"},
                              {17, "312-555-0199"},
                              {29, "COM3"},
                              {33, "MNP/ARQ Connection"},
                              {35, "4"}})}},
                     {"JANE ROE", "JANE ROE", "CITY", "312-555-0199", 1, 40, 90, 4, 1, 9600, 3}},
        DropfileCase{"CallinfoBbsUnknownRateCode",
                     "WC",
                     {{"CALLINFO.BBS", lines(35, {{1, "JANE ROE"}, {2, "6"}, {6, "MONO"}, {29, "COM1"}})}},
                     {"JANE ROE", "JANE ROE", "x", "x", 0, 0, 0, 0, 0, 0, 1}},
        DropfileCase{
            "SfdoorsDat",
            "SF",
            {{"SFDOORS.DAT",
              lines(
                  24,
                  {{2, "BOB"}, {5, "19200"}, {6, "2"}, {7, "33"}, {10, "TRUE"}, {11, "50"}, {21, "TRUE"}, {24, "5"}})}},
            {"BOB", "BOB", "", "", 1, 50, 33, 5, 1, 19200, 2}},
        DropfileCase{
            "ChainTxt",
            "WWIV",
            {{"CHAIN.TXT",
              lines(21,
                    {{2, "Wiz"}, {3, "BOB SMITH"}, {11, "80"}, {14, "1"}, {16, "3600"}, {20, "38400"}, {21, "1"}})}},
            {"BOB SMITH", "Wiz", "", "", 1, 80, 60, 1, 0, 38400, 1}},
        DropfileCase{"ChainTxtSecondsBelowAMinute",
                     "WWIV",
                     {{"CHAIN.TXT", lines(21, {{2, "Wiz"}, {3, "BOB"}, {14, "0"}, {16, "59"}})}},
                     {"BOB", "Wiz", "", "", 0, 0, 0, 1, 0, 0, 0}},
        DropfileCase{"ChainTxtNegativeSecondsTruncateTowardZero",
                     "WWIV",
                     {{"CHAIN.TXT", lines(21, {{2, "Wiz"}, {3, "BOB"}, {14, "1"}, {16, "-125"}})}},
                     {"BOB", "Wiz", "", "", 1, 0, -2, 1, 0, 0, 0}},
        DropfileCase{"TribbsSys",
                     "TRIBBS",
                     {{"TRIBBS.SYS",
                       lines(19,
                             {{2, "JOHN DOE "},
                              {4, "25"},
                              {6, "Y"},
                              {7, "45"},
                              {8, "555-123-4567"},
                              {10, "01/02/70"},
                              {11, "2"},
                              {12, "1"},
                              {13, "2400"},
                              {16, "Y"},
                              {19, "Johnny"}})}},
                     {"JOHN DOE ", "Johnny", "", "555-123-4567", 1, 25, 45, 2, 1, 2400, 1}},
        DropfileCase{"TribbsSysLocalWithoutAnsi",
                     "TRIBBS",
                     {{"TRIBBS.SYS", lines(19, {{2, "ANN"}, {6, "N"}, {7, "30"}, {13, "0"}, {16, "N"}, {19, "A"}})}},
                     {"ANN", "A", "", "x", 0, 0, 30, 0, 0, 0, 0}},
        DropfileCase{"TribbsSysLongNameIsCutTo80",
                     "TRIBBS",
                     {{"TRIBBS.SYS", lines(19, {{2, long_name}, {19, "A"}})}},
                     {"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "A", "", "x",
                      0, 0, 0, 0, 0, 0, 0}},
        DropfileCase{"PcboardSys",
                     "PCB",
                     {{"PCBOARD.SYS", pcboard_sys("2400 ", '1')}, {"USERS", users()}},
                     {"JOHN Q PUBLIC", "JOHN Q PUBLIC", "ANYTOWN, USA", "555-123-4567", 1, 200, 75, -2, 0, 2400, 1}},
        DropfileCase{"PcboardSysLocal",
                     "PCB",
                     {{"PCBOARD.SYS", pcboard_sys("Local", '0')}, {"USERS", users()}},
                     {"JOHN Q PUBLIC", "JOHN Q PUBLIC", "ANYTOWN, USA", "555-123-4567", 1, 200, 75, -2, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<DropfileCase>& info) { return std::string(info.param.test_name); });

struct DropfileErrorCase {
    const char* test_name;
    const char* bbs_type;
    std::map<std::string, std::string> files;
    // The message the reader itself prints, without the note that is added when a file is missing.
    std::string expected;
};

class DropfileErrorTest : public DropfileFixture, public ::testing::WithParamInterface<DropfileErrorCase> { };

TEST_P(DropfileErrorTest, PrintsItsMessageAndExitsWithOne)
{
    const DropfileErrorCase& c = GetParam();
    for (const auto& [name, bytes] : c.files)
        write_file(name, bytes);
    EXPECT_EQ(read(c.bbs_type), 1);
    const bool not_found = c.expected.find("not found!") != std::string::npos;
    // The whole output is compared, so a stray line fails the test too. When a file is not found,
    // a note about the directory behind drive C follows the message; a read error has none.
    EXPECT_EQ(machine_test_stdout(), c.expected + (not_found ? drive_c_note(dir.path) : ""));
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, DropfileErrorTest,
    ::testing::Values(
        DropfileErrorCase{"TribbsSysMissing", "TRIBBS", {}, "\xFE ERROR: C:\\TRIBBS.SYS not found!\a\a\n"},
        DropfileErrorCase{"TribbsSysOf18Lines",
                          "TRIBBS",
                          {{"TRIBBS.SYS", lines(18, {})}},
                          "\xFE Error reading file: C:\\TRIBBS.SYS!\n\a\a"},
        DropfileErrorCase{
            "DoorSysOf35Lines", "GAP", {{"DOOR.SYS", lines(35, {})}}, "\xFE Error reading file: C:\\DOOR.SYS!\n\a\a"},
        DropfileErrorCase{"ChainTxtMissing", "WWIV", {}, "\xFE ERROR: C:\\CHAIN.TXT not found!\a\a\n"},
        DropfileErrorCase{"PcboardSysOf100Bytes",
                          "PCB",
                          {{"PCBOARD.SYS", std::string(100, ' ')}, {"USERS", users()}},
                          "\xFE Error reading file: C:\\PCBOARD.SYS!\n\a\a"},
        DropfileErrorCase{"UsersMissing",
                          "PCB",
                          {{"PCBOARD.SYS", pcboard_sys("2400 ", '1')}},
                          "\xFE ERROR: C:\\USERS not found!\a\a\n"},
        DropfileErrorCase{"UsersShort",
                          "PCB",
                          {{"PCBOARD.SYS", pcboard_sys("2400 ", '1')}, {"USERS", "short"}},
                          "\xFE Error reading file: C:\\USERS!\n\a\a"}),
    [](const ::testing::TestParamInfo<DropfileErrorCase>& info) { return std::string(info.param.test_name); });

// The type must match exactly. Lower case, an unknown name or a trailing blank gives a null
// pointer, so a caller has to check the result before running it.
TEST(DropfileReader, KnowsTheSevenUpperCaseTypes)
{
    for (const char* type : {"GAP", "PCB", "SF", "RBBS", "WC", "TRIBBS", "WWIV"})
        EXPECT_NE(dropfile_reader(type), nullptr) << type;
    EXPECT_EQ(dropfile_reader("tribbs"), nullptr);
    EXPECT_EQ(dropfile_reader("QBBS"), nullptr);
    EXPECT_EQ(dropfile_reader("TRIBBS "), nullptr);
}

TEST_F(DropfileFixture, LineOver255CharactersShiftsTheLinesAfterIt)
{
    // The rest of line 2 becomes line 3, so line 4's security level is read from line 3.
    write_file("TRIBBS.SYS", lines(19, {{2, std::string(255, 'N') + "REST"}, {3, "77"}, {4, "25"}}));
    ASSERT_EQ(read("TRIBBS"), -1) << machine_test_stdout();
    // One read takes at most 255 characters. The third read therefore returns REST and the fourth
    // returns 77, while the 25 meant as the security level is pushed on to the fifth. The surplus
    // only adds a line, so the file is still long enough and the reader reports no error.
    EXPECT_EQ(door_session.security_level, 77);
}

}  // namespace
