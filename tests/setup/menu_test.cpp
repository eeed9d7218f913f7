/*
 * Runs the setup on a simulated machine and compares what a user would see on the screen and find
 * on disk. Each test queues its keys; run_kelvcfg then draws the header, reads the configuration
 * file and enters the menu. X ends the run with status 0, while running out of keys ends it at the
 * next wait and leaves the screen as it stood, so that open boxes can be examined. Rows and
 * columns count from 1, and the file is compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine/testing.h"
#include "setup/menu.h"
#include "setup/settings.h"
#include "tests/setup/setup_fixture.h"

namespace {

using MenuTest = SetupTest;

// The background is in bits 4 to 6 and the foreground in the low four bits: 0x1E is colour 14 on
// colour 1.
constexpr uint8_t header_colour = 0x72;  // green on light grey
constexpr uint8_t label_colour = 0x1E;   // yellow on blue
constexpr uint8_t value_colour = 0x1F;   // white on blue
constexpr uint8_t exit_colour = 0x14;    // red on blue
constexpr uint8_t box_colour = 0x4E;     // yellow on red
constexpr uint8_t bar_colour = 0x07;     // light grey on black

// Both end columns are included.
void expect_attr(int row, int first_col, int last_col, uint8_t attr)
{
    for (int col = first_col; col <= last_col; ++col)
        EXPECT_EQ(machine_test_attr(row, col), attr) << "row " << row << " column " << col;
}

TEST_F(MenuTest, FirstRunCreatesTheFileAndShowsTheMenu)
{
    // With no keys the run stops at the menu's first wait, so the file below was written by the
    // read and not by an exit.
    EXPECT_EQ(run_kelvcfg(), machine_test_keys_exhausted);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(default_lines()));

    for (int row = 1; row <= 4; ++row)
        expect_attr(row, 1, 80, header_colour);
    EXPECT_EQ(columns(2, 24, 33), "Kelvane Setup Utility version 1.0");
    EXPECT_EQ(columns(3, 33, 15), "From Tallowmere");
    EXPECT_EQ(machine_test_row_text(1), std::string(80, ' '));

    struct MenuLine {
        int row;
        std::string label, value;
    };
    const MenuLine lines[] = {
        {7, "A> .. Path to TriBBS node 1: ", "C:\\TriBBS"}, {9, "B> .. Path to this TriBBS node: ", "C:\\TriBBS"},
        {11, "C> .. BBS Name: ", "The UnKnown BBS"},        {13, "D> .. Sysops Name: ", "Joe Sysop"},
        {15, "E> .. Locked Baud Rate: ", "38400"},          {17, "F> .. Conference Number: ", "1"},
        {19, "G> .. Configuration File: ", "Kelv.cfg"},
    };
    for (const MenuLine& line : lines) {
        // Labels start at column 20. The label of G has 26 characters, so its value starts at
        // column 46; with 19 blanks before, 8 characters of value and 27 blanks after, the row
        // comes to 80.
        int value_col = 20 + int(line.label.size());
        EXPECT_EQ(machine_test_row_text(line.row),
                  std::string(19, ' ') + line.label + line.value +
                      std::string(size_t(81 - value_col) - line.value.size(), ' '));
        expect_attr(line.row, 1, value_col - 1, label_colour);
        expect_attr(line.row, value_col, value_col + int(line.value.size()) - 1, value_colour);
    }
    EXPECT_EQ(columns(21, 20, 16), "X .. Exit to DOS");
    expect_attr(21, 20, 20, exit_colour);
    expect_attr(21, 21, 35, label_colour);
    EXPECT_EQ(columns(24, 20, 27), "Please make you selection: ");
    expect_attr(24, 20, 46, label_colour);
    // The rows between the items hold no text but must carry the menu's background too.
    for (int row : {5, 6, 8, 20, 22, 23, 25}) {
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
        expect_attr(row, 1, 80, label_colour);
    }
    EXPECT_EQ(machine_test_cursor_row(), 24);
    EXPECT_EQ(machine_test_cursor_col(), 47);
}

TEST_F(MenuTest, LowerCaseXWritesTheFileAndClearsTheScreen)
{
    // The first line is not kept from the file that was read: OTHER has to come back as TRIBBS.
    write_file("Kelv.cfg", dos_lines(lines_with(1, "OTHER")));
    EXPECT_EQ(run_kelvcfg("x"), 0);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(default_lines()));
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
        // Only the background bits have to be black. The assertion stops at the first wrong cell
        // instead of reporting up to 2000 of them.
        for (int col = 1; col <= 80; ++col)
            ASSERT_EQ(machine_test_attr(row, col) & 0x70, 0) << "row " << row << " column " << col;
    }
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

struct EditCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique.
    const char* name;
    std::string keys;  // then X
    int line;          // of the file
    std::string value;
};

class MenuEditTest : public SetupTest, public ::testing::WithParamInterface<EditCase> { };

TEST_P(MenuEditTest, EntryIsProcessedAndWrittenOnExit)
{
    const EditCase& c = GetParam();
    // The keys of a case must end with Enter, or the X added here would be typed into the entry
    // instead of leaving the menu.
    EXPECT_EQ(run_kelvcfg((c.keys + "X").c_str()), 0);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(lines_with(c.line, c.value)));
}

// 93 characters, more than the path field holds.
const std::string long_path = "C:\\" + std::string(90, 'P');

INSTANTIATE_TEST_SUITE_P(
    Items, MenuEditTest,
    ::testing::Values(EditCase{"a_lower_case", "a  D:\\BBS\\NODE1  \r", 6, "D:\\BBS\\NODE1"},
                      EditCase{"b", "B/srv/bbs/node2\r", 2, "/srv/bbs/node2"},
                      EditCase{"c", "cThe  Dark  Side\r", 3, "The  Dark  Side"},
                      EditCase{"d_capitalised", "d  jOHN   sMITH \r", 4, "John   Smith"}, EditCase{"e", "e0\r", 5, "0"},
                      EditCase{"f_digits_up_to_a_letter", "f12abc\r", 8, "12"},
                      EditCase{"f_negative", "F -7\r", 8, "-7"}, EditCase{"f_blanks_give_zero", "f   \r", 8, "0"},
                      EditCase{"f_empty_leaves_it", "f\r", 8, "1"},
                      EditCase{"a_blanks_leave_it", "a   \r", 6, "C:\\TriBBS"},
                      EditCase{"b_blanks_leave_it", "b   \r", 2, "C:\\TriBBS"},
                      EditCase{"c_empty_leaves_it", "c\r", 3, "The UnKnown BBS"},
                      EditCase{"d_blanks_leave_it", "d  \r", 4, "Joe Sysop"},
                      EditCase{"e_blanks_leave_it", "e \r", 5, "38400"},
                      EditCase{"backspace_edits", "cAbX\b\bc\r", 3, "Ac"},
                      EditCase{"long_entry_shortened", "a" + long_path + "\r", 6, long_path.substr(0, 79)},
                      EditCase{"long_baud_shortened", "e1234567890123456789012\r", 5, "1234567890123456789"},
                      EditCase{"last_edit_counts", "e2400\re9600\r", 5, "9600"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST_F(MenuTest, BlanksOnlyForGKeepTheFileName)
{
    // The one file is the one made at the start; blanks must not create a file with a blank name.
    EXPECT_EQ(run_kelvcfg("g   \r"), machine_test_keys_exhausted);
    EXPECT_STREQ(setup_settings.config_file, "Kelv.cfg");
    EXPECT_EQ(directory_names(scratch.path), std::vector<std::string>{"Kelv.cfg"});
}

TEST_F(MenuTest, EmptyGOnlyWritesTheCurrentFile)
{
    write_file("Kelv.cfg", dos_lines(lines_with(1, "OTHER")));
    // No X is typed, so it is G with an empty entry that writes the file, the new BBS name
    // included.
    EXPECT_EQ(run_kelvcfg("cNew Name\rg\r"), machine_test_keys_exhausted);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(lines_with(3, "New Name")));
    EXPECT_EQ(directory_names(scratch.path), std::vector<std::string>{"Kelv.cfg"});
    EXPECT_EQ(columns(11, 20, 24), "C> .. BBS Name: New Name");
    EXPECT_EQ(columns(19, 20, 34), "G> .. Configuration File: Kelv.cfg");
}

TEST_F(MenuTest, GWithANewNameWritesTheOldFileAndCreatesTheNew)
{
    // The edit belongs to the old file and is saved there before the switch. The new file starts
    // from the defaults, so the edited name must show up neither in it nor on the screen.
    EXPECT_EQ(run_kelvcfg("cEdited BBS\rg  node2.cfg \r"), machine_test_keys_exhausted);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(lines_with(3, "Edited BBS")));
    EXPECT_EQ(read_file("node2.cfg"), dos_lines(default_lines()));
    EXPECT_STREQ(setup_settings.config_file, "node2.cfg");
    EXPECT_EQ(columns(11, 20, 31), "C> .. BBS Name: The UnKnown BBS");
    EXPECT_EQ(columns(19, 20, 35), "G> .. Configuration File: node2.cfg");
    expect_attr(2, 1, 80, header_colour);
}

TEST_F(MenuTest, GWithAnExistingNameLoadsIt)
{
    write_file("node3.cfg", dos_lines(lines_with(4, "Ann Sysop")));
    // A file that exists is read and not replaced by the defaults.
    EXPECT_EQ(run_kelvcfg("gnode3.cfg\r"), machine_test_keys_exhausted);
    EXPECT_EQ(columns(13, 20, 28), "D> .. Sysops Name: Ann Sysop");
    EXPECT_EQ(columns(19, 20, 35), "G> .. Configuration File: node3.cfg");
    EXPECT_EQ(read_file("node3.cfg"), dos_lines(lines_with(4, "Ann Sysop")));
}

TEST_F(MenuTest, GLongerThanTheFieldIsRefusedAndTheFileKept)
{
    const std::string keys = "cEdited BBS\rgnodes\\node2\\kelv.cfg\r";  // a name of 20 characters
    // The keys run out while the message waits for one, which keeps it on the screen for the two
    // checks below.
    EXPECT_EQ(run_kelvcfg(keys.c_str()), machine_test_keys_exhausted);
    EXPECT_EQ(columns(15, 15, 51), "      Longer than 19 characters: press a key       ");
    EXPECT_EQ(machine_test_attr(15, 40), 0x4E);

    // There is no SetUp in between: the same keys are typed again from the start, now with a blank
    // to dismiss the message.
    EXPECT_EQ(run_kelvcfg((keys + " ").c_str()), machine_test_keys_exhausted);
    EXPECT_STREQ(setup_settings.config_file, "Kelv.cfg");
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(lines_with(3, "Edited BBS")));
    EXPECT_EQ(directory_names(scratch.path), std::vector<std::string>{"Kelv.cfg"});
    EXPECT_EQ(columns(19, 20, 34), "G> .. Configuration File: Kelv.cfg");
}

TEST_F(MenuTest, ReservedNumberIsWrittenBackUnchanged)
{
    // 65535 fits only an unsigned 16-bit number; held as a signed one it would be written back as
    // -1.
    write_file("Kelv.cfg", dos_lines(lines_with(7, "65535")));
    EXPECT_EQ(run_kelvcfg("x"), 0);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(lines_with(7, "65535")));
}

TEST_F(MenuTest, ArrowAndFunctionKeysDoNothing)
{
    // OTHER shows up any write, since writing would turn it into TRIBBS.
    const std::string old = dos_lines(lines_with(1, "OTHER"));
    write_file("Kelv.cfg", old);
    // Their second codes are those of letters: F7 41h 'A', F10 44h 'D',
    // Home 47h 'G', Up 48h, Left 4Bh, Right 4Dh, Down 50h; Alt-X 2Dh.
    for (uint8_t scan : {0x41, 0x44, 0x47, 0x48, 0x4B, 0x4D, 0x50, 0x3B, 0x2D})
        machine_test_extended_key(scan);
    EXPECT_EQ(run_kelvcfg(), machine_test_keys_exhausted);
    // Nothing may be left over, or the run could have stopped before it had read all nine keys.
    EXPECT_EQ(machine_test_keys_left(), 0u);
    EXPECT_EQ(read_file("Kelv.cfg"), old);
    // These columns lie inside the prompt box's area, so the menu's colour here means that no box
    // is open.
    expect_attr(12, 15, 65, label_colour);
    EXPECT_EQ(columns(24, 20, 27), "Please make you selection: ");
}

TEST_F(MenuTest, OtherKeysRedrawTheMenu)
{
    EXPECT_EQ(run_kelvcfg("hz1 \r"), machine_test_keys_exhausted);
    EXPECT_EQ(read_file("Kelv.cfg"), dos_lines(default_lines()));
    EXPECT_EQ(columns(7, 20, 38), "A> .. Path to TriBBS node 1: C:\\TriBBS");
}

struct PromptCase {
    char key;
    const char* prompt;
    std::string example;
    // First and last column of the entry bar, both included: 34 to 46 is 13 wide, 20 to 60 is 41.
    int bar_left, bar_right;
};

TEST_F(MenuTest, PromptBoxOfEachItem)
{
    const PromptCase cases[] = {
        {'a', "Please enter Path to node ONE", "ie  C:\\TriBBS", 34, 46},
        {'b', "Please enter Path to THIS node", "ie  C:\\TriBBS", 34, 46},
        {'c', "Please enter the BBS Name", "ie  The UnKnown BBS", 20, 60},
        {'d', "Please enter You're Name", "ie  Joe Sysop", 20, 60},
        {'e', "Please enter The Locked Baude Rate or 0", "ie  38400", 34, 46},
        {'f', "Please enter The Conferance Number", "ie  1", 34, 46},
        {'g', "Please enter the new config file name", "ie  Kelv.cfg", 34, 46},
    };
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.key);
        // The test framework calls SetUp once per test, so each round resets the machine and the
        // settings itself. The directory stays, and later rounds read the file made by the first.
        SetUp();
        std::string keys(1, c.key);
        EXPECT_EQ(run_kelvcfg(keys.c_str()), machine_test_keys_exhausted);
        // The box covers rows 11 to 15 and columns 15 to 65. Columns 14 and 66 lie just outside
        // and must keep the menu's colour; row 14 holds the bar and is checked in parts below.
        for (int row = 11; row <= 15; ++row) {
            expect_attr(row, 14, 14, label_colour);
            expect_attr(row, 66, 66, label_colour);
            if (row != 14)
                expect_attr(row, 15, 65, box_colour);
        }
        std::string prompt = c.prompt;
        // A prompt of 25 characters gets 25 - 12 = 13 blanks before it and 26 + 12 - 25 = 13 after
        // it, which fills the 51 columns.
        EXPECT_EQ(columns(12, 15, 51),
                  std::string(size_t(25 - int(prompt.size()) / 2), ' ') + prompt +
                      std::string(size_t(26 + int(prompt.size()) / 2) - prompt.size(), ' '));
        EXPECT_EQ(columns(13, 40 - int(c.example.size()) / 2, c.example.size()), c.example);
        expect_attr(14, 15, c.bar_left - 1, box_colour);
        expect_attr(14, c.bar_left, c.bar_right, bar_colour);
        expect_attr(14, c.bar_right + 1, 65, box_colour);
        EXPECT_EQ(machine_test_cursor_row(), 14);
        EXPECT_EQ(machine_test_cursor_col(), c.bar_left);
    }
}

TEST_F(MenuTest, TypingEchoesFromTheBarOnwards)
{
    // The 16 characters run from column 34 to 49, three beyond the bar's end at 46, and the cursor
    // waits in column 50.
    EXPECT_EQ(run_kelvcfg("aC:\\TriBBS\\NODE12"), machine_test_keys_exhausted);
    EXPECT_EQ(columns(14, 34, 16), "C:\\TriBBS\\NODE12");
    expect_attr(14, 34, 46, bar_colour);
    expect_attr(14, 47, 50, box_colour);  // the echo goes on past the bar
    EXPECT_EQ(machine_test_cursor_col(), 50);
}

struct ExampleCase {
    // Of the value alone, without the four characters of "ie  ".
    size_t length;
    int first_col;  // where "ie  " starts
};

TEST_F(MenuTest, ExampleTooLongToCentreStartsAtTheBoxEdgeAndIsCut)
{
    // The start is 40 less half the whole length, but never left of column 15. A value of 47 makes
    // 51 characters, starts at 40 - 25 = 15 and just fills the box; 48 would start at 14, so it is
    // held at 15 and loses its last character. A value of 30 is centred from 40 - 17 = 23.
    const ExampleCase cases[] = {{46, 15}, {47, 15}, {48, 15}, {79, 15}, {30, 23}};
    for (const ExampleCase& c : cases) {
        SCOPED_TRACE(c.length);
        SetUp();
        std::string value(c.length, 'v');
        // The example shows the value in force, so a long one can be put there through the file.
        write_file("Kelv.cfg", dos_lines(lines_with(3, value)));
        EXPECT_EQ(run_kelvcfg("c"), machine_test_keys_exhausted);
        std::string example = "ie  " + value;
        size_t shown = std::min<size_t>(example.size(), 51);
        EXPECT_EQ(columns(13, c.first_col, shown), example.substr(0, shown));
        expect_attr(13, 66, 66, label_colour);
        EXPECT_EQ(machine_test_char(13, 66), ' ');
        expect_attr(13, 15, 65, box_colour);
    }
}

}  // namespace
