/*
 * Plays the caller's part with scripted keys, from single masked answers through the whole quiz to
 * the title screen. Keys and the random draw are queued before the tested function runs, and the
 * results are read from screen memory, daily_test.entry and the log. A status of -1 means that the
 * function returned. Both a passed quiz and the sysop's F9 end the program with 0, so the quiz
 * tests look for the success banner to tell them apart.
 */
#include "tests/daily_test/daily_fixture.h"

namespace {

class MaskedEntryTest : public DailyFixture {
protected:
    void SetUp() override
    {
        DailyFixture::SetUp();
        // Fixes where the answer starts, so that typed() can read it back from row 5, column 33,
        // which is index 32.
        video_cursor_move(5, 33);
    }

    // The arguments are the full length with separators, the separator and its two positions
    // counted from 0. In 555-123-4567 the dashes are at 3 and 7 of 12 characters; in 01/02/70 the
    // slashes are at 2 and 5 of 8.
    static int phone()
    {
        return machine_test_run([] { masked_entry(12, '-', 3, 7); });
    }
    static int birth_date()
    {
        return machine_test_run([] { masked_entry(8, '/', 2, 5); });
    }
    static std::string typed(size_t count) { return machine_test_row_text(5).substr(32, count); }
};

// Ten digits and two dashes fill the 12 places, which ends the entry without Enter. The cursor
// ends at 33 + 12 = 45, and the thirteenth cell is read to show that nothing more was echoed.
TEST_F(MaskedEntryTest, TenDigitsMakeAPhoneNumberWithoutEnter)
{
    machine_test_type("5551234567");
    EXPECT_EQ(phone(), -1);
    EXPECT_STREQ(daily_test.entry, "555-123-4567");
    EXPECT_EQ(typed(13), "555-123-4567 ");
    EXPECT_EQ(machine_test_cursor_col(), 45);
}

TEST_F(MaskedEntryTest, SixDigitsMakeABirthDate)
{
    machine_test_type("010270");
    EXPECT_EQ(birth_date(), -1);
    EXPECT_STREQ(daily_test.entry, "01/02/70");
    EXPECT_EQ(typed(9), "01/02/70 ");
}

// The dash is added at once and does not wait for a fourth digit: four characters are on screen
// and the cursor is at 33 + 4 = 37.
TEST_F(MaskedEntryTest, SeparatorIsTypedRightAfterTheDigitBeforeIt)
{
    machine_test_type("555");
    sysop_quits();
    EXPECT_EQ(phone(), 0);
    EXPECT_EQ(typed(5), "555- ");
    EXPECT_EQ(machine_test_cursor_col(), 37);
}

// Since the dash came by itself, one backspace removes it together with the digit before it. From
// "555-" this leaves "55" and column 35.
TEST_F(MaskedEntryTest, BackspaceBehindASeparatorTakesItAndTheDigitBefore)
{
    machine_test_type("555\b");
    sysop_quits();
    EXPECT_EQ(phone(), 0);
    EXPECT_EQ(typed(5), "55   ");
    EXPECT_EQ(machine_test_cursor_col(), 35);
}

// After the backspace the entry is "55"; the 6 fills the third place and brings the dash back, so
// the stored text must follow the screen.
TEST_F(MaskedEntryTest, DigitAfterBackspaceOverASeparatorTakesItsPlace)
{
    machine_test_type("555\b61234567");
    EXPECT_EQ(phone(), -1);
    EXPECT_STREQ(daily_test.entry, "556-123-4567");
    EXPECT_EQ(typed(13), "556-123-4567 ");
}

TEST_F(MaskedEntryTest, BackspaceAtTheStartDoesNothing)
{
    machine_test_type("\b");
    sysop_quits();
    EXPECT_EQ(phone(), 0);
    EXPECT_EQ(typed(2), "  ");
    EXPECT_EQ(machine_test_cursor_col(), 33);
    EXPECT_EQ(machine_test_cursor_row(), 5);
}

// A cursor key or Esc that was echoed would move the cursor or leave a mark, so both the cells and
// the cursor position are checked.
TEST_F(MaskedEntryTest, OtherKeysAreNeitherEchoedNorStored)
{
    machine_test_type("12a x");
    machine_test_key(0x01, 0x1B);   // Esc
    machine_test_extended_key(72);  // cursor up
    machine_test_extended_key(45);  // ALT-X
    sysop_quits();
    EXPECT_EQ(phone(), 0);
    EXPECT_EQ(typed(4), "12  ");
    EXPECT_EQ(machine_test_cursor_col(), 35);
    EXPECT_EQ(machine_test_cursor_row(), 5);
}

// The carriage return is stored as part of the answer, so a short answer differs from any stored
// value that has none.
TEST_F(MaskedEntryTest, EnterEndsTheAnswerEarly)
{
    machine_test_type("55\r");
    EXPECT_EQ(phone(), -1);
    EXPECT_STREQ(daily_test.entry, "55\r");
}

// Both calls use the same buffer. If the old text were left in place, the second answer would read
// "\r55-123-4567".
TEST_F(MaskedEntryTest, EachAnswerStartsEmpty)
{
    machine_test_type("5551234567");
    ASSERT_EQ(phone(), -1);
    machine_test_type("\r");
    ASSERT_EQ(phone(), -1);
    EXPECT_STREQ(daily_test.entry, "\r");
}

class QuizTest : public DailyFixture {
protected:
    void SetUp() override
    {
        DailyFixture::SetUp();
        std::strcpy(door_session.caller_phone, "555-123-4567");
        // Has the line feed that loading leaves on the birth date.
        std::strcpy(daily_test.birth_date, "01/02/70\n");
        std::strcpy(daily_test.node1_dir, empty_tribbs_dir().c_str());
    }

    // The draw decides which question is asked, so it must be queued before each run.
    static int run(int draw)
    {
        machine_test_next_rand(draw);
        return machine_test_run([] { run_daily_test(); });
    }

    static bool passed() { return row_of("You are Correct!!!") != 0; }
};

// 16383 is the highest draw for the phone number and 16384 the first for the birth date, half of
// the 32768 possible values.
TEST_F(QuizTest, DrawBelowHalfGivesThePhoneNumberTest)
{
    sysop_quits();
    EXPECT_EQ(run(16383), 0);
    int intro = row_of("Your Daily Test today is..... Your Phone Number!!!!");
    ASSERT_NE(intro, 0);
    EXPECT_EQ(row_of("Please enter your phone number in the following manner"), intro + 3);
    EXPECT_EQ(col_of("###-###-####"), 33);
    EXPECT_EQ(row_of("###-###-####"), intro + 6);
    // The answer goes directly below the pattern and starts in the same column, so digits line up
    // with their places.
    EXPECT_EQ(machine_test_cursor_row(), intro + 7);
    EXPECT_EQ(machine_test_cursor_col(), 33);
    EXPECT_EQ(machine_test_attr(intro, col_of("Your Daily")), 13);
    EXPECT_EQ(machine_test_attr(intro + 6, 33), 10);
}

TEST_F(QuizTest, DrawFromHalfOnGivesTheBirthDateTest)
{
    sysop_quits();
    EXPECT_EQ(run(16384), 0);
    EXPECT_NE(row_of("Your Daily Test today is..... Your Birthdate!!!!"), 0);
    EXPECT_NE(row_of("Please enter your date of birth in the following manner"), 0);
    EXPECT_EQ(col_of("MM/DD/YY"), 33);
}

TEST_F(QuizTest, CorrectFirstAnswerPasses)
{
    machine_test_type("5551234567");
    EXPECT_EQ(run(0), 0);
    EXPECT_TRUE(passed());
}

TEST_F(QuizTest, AnswerIsTypedInLightRed)
{
    machine_test_type("55");
    sysop_quits();
    EXPECT_EQ(run(0), 0);
    // The row is taken from the cursor, which still stands behind the unfinished answer.
    int row = machine_test_cursor_row();
    EXPECT_EQ(machine_test_row_text(row).substr(32, 2), "55");
    EXPECT_EQ(machine_test_attr(row, 33), 12);
}

// Enter alone uses up a try just as a full wrong number does. Two wrong answers give two error
// lines but three patterns, since the third question is already waiting when F9 comes.
TEST_F(QuizTest, WrongAnswersShowTheWrongAnswerLineAndAskAgain)
{
    machine_test_type("\r");
    machine_test_type("1111111111");
    sysop_quits();
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(count_rows_with("Incorrect! You only get 3 trys!"), 2);
    EXPECT_EQ(col_of("Incorrect!"), 25);
    EXPECT_EQ(machine_test_attr(row_of("Incorrect!"), 25), 14);
    EXPECT_EQ(count_rows_with("###-###-####"), 3);
}

// Two tabs reach column 17 and six blanks column 23, two columns left of the same line in the
// phone test.
TEST_F(QuizTest, BirthDateWrongAnswerLineIsIndentedByTwoTabsAndSixBlanks)
{
    machine_test_type("\r");
    sysop_quits();
    EXPECT_EQ(run(32767), 0);
    EXPECT_EQ(col_of("Incorrect!"), 23);
}

TEST_F(QuizTest, CorrectThirdAnswerStillPasses)
{
    machine_test_type("\r\r5551234567");
    EXPECT_EQ(run(0), 0);
    EXPECT_TRUE(passed());
}

// The third wrong answer clears the earlier error lines and puts the failure text at the top. The
// tenth zero completes the number, so no Enter is needed.
TEST_F(QuizTest, ThirdWrongAnswerShowsTheFailureLinesAndEndsWithOutcomeOne)
{
    machine_test_type("\r\r0000000000");
    int status = run(0);
    EXPECT_EQ(row_of("Incorrect!"), 0);
    EXPECT_EQ(row_of("You don't know your phone number??????"), 3);
    EXPECT_EQ(col_of("You don't know your phone number??????"), 9);
    EXPECT_EQ(machine_test_attr(3, 9), 14);
    EXPECT_EQ(row_of("Droping Carrier...."), 5);
    std::string log = read_file(dir.path + "/kelv.log");
    EXPECT_NE(log.find(" JOHN DOE failed to know his Phone Number.\r\n\r\n"), std::string::npos) << log;
    // The posting of the warning stops at the missing TriBBS files.
    EXPECT_EQ(status, 1);
}

TEST_F(QuizTest, ThirdWrongBirthDateEndsWithOutcomeTwo)
{
    machine_test_type("\r\r000000");
    int status = run(20000);
    EXPECT_EQ(row_of("You don't know your Birthday??????"), 3);
    EXPECT_EQ(row_of("Droping Carrier...."), 5);
    std::string log = read_file(dir.path + "/kelv.log");
    EXPECT_NE(log.find(" JOHN DOE failed to know his Date of Birth.\r\n\r\n"), std::string::npos) << log;
    // Again 1 and not 2: the status comes from the failed posting, not from the outcome code.
    EXPECT_EQ(status, 1);
}

TEST_F(QuizTest, WithoutAnsiNothingIsColoured)
{
    door_session.ansi_enabled = 0;
    // One wrong answer and the start of a second put the error line and the echoed digits on
    // screen, so both are covered by the colour check.
    machine_test_type("\r55");
    sysop_quits();
    EXPECT_EQ(run(0), 0);
    for (int row = 1; row <= 23; ++row)
        for (int col = 1; col <= 80; ++col)
            ASSERT_EQ(machine_test_attr(row, col), 7) << row << "," << col;
}

// The draw also selects the field that receives the stored value: 0 means the phone number, the
// other draw used here the birth date.
struct ComparisonCase {
    const char* test_name;
    int draw;
    const char* stored;
    const char* keys;
    bool passes;
};

class ComparisonTest : public QuizTest, public ::testing::WithParamInterface<ComparisonCase> { };

TEST_P(ComparisonTest, ComparesTheFirstCharactersOfTheStoredValue)
{
    const ComparisonCase& c = GetParam();
    if (c.draw == 0)
        std::strcpy(door_session.caller_phone, c.stored);
    else
        std::strcpy(daily_test.birth_date, c.stored);
    machine_test_type(c.keys);
    // A wrong first answer leads to a second question, and F9 ends the program there. After a
    // correct one the program ends by itself, with the same status 0.
    sysop_quits();
    EXPECT_EQ(run(c.draw), 0);
    EXPECT_EQ(passed(), c.passes);
    EXPECT_EQ(count_rows_with("Incorrect!"), c.passes ? 0 : 1);
}

// The answer is compared, separators included, with as many characters of the stored value.
// "01/02/19" therefore matches 01/02/1970, and text behind a phone number does no harm, but a
// number stored without dashes fails. A stored value that is shorter than the answer fails too,
// and an empty one is not matched by Enter, which is itself stored as a character.
INSTANTIATE_TEST_SUITE_P(
    Quiz, ComparisonTest,
    ::testing::Values(ComparisonCase{"PhoneExact", 0, "555-123-4567", "5551234567", true},
                      ComparisonCase{"PhoneWithMoreBehind", 0, "555-123-4567 ext 2", "5551234567", true},
                      ComparisonCase{"PhoneWithoutDashes", 0, "5551234567", "5551234567", false},
                      ComparisonCase{"PhoneShorter", 0, "555-123-456", "5551234567", false},
                      ComparisonCase{"PhoneOtherDigits", 0, "555-123-4567", "5551234568", false},
                      ComparisonCase{"PhoneEnterAfterAllButOne", 0, "555-123-4567", "555123456\r", false},
                      ComparisonCase{"PhoneNothingStored", 0, "", "\r", false},
                      ComparisonCase{"BirthDateWithLineEnd", 16384, "01/02/70\n", "010270", true},
                      ComparisonCase{"BirthDateWithMoreBehind", 16384, "01/02/1970", "010219", true},
                      ComparisonCase{"BirthDateOtherDay", 16384, "01/02/70", "010370", false},
                      ComparisonCase{"BirthDateNothingStored", 16384, "", "010270", false}),
    [](const ::testing::TestParamInfo<ComparisonCase>& info) { return std::string(info.param.test_name); });

class TitleScreenTest : public DailyFixture {
protected:
    void SetUp() override
    {
        DailyFixture::SetUp();
        // Both files exist, so a wrong choice between them would show on the screen.
        write_file("kelv.cop", "COP TITLE\r\n");
        write_file("kelv.bop", "BOP TITLE\r\n");
    }

    static int show()
    {
        return machine_test_run([] { show_title_screen(); });
    }
};

TEST_F(TitleScreenTest, AnsiCallerSeesKelvCopAndTheRedPrompt)
{
    sysop_quits();
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(machine_test_row_text(1).substr(0, 10), "COP TITLE ");
    // The file sets no colour itself, so the bright white comes from the door and not from the
    // fixture's attribute 7.
    EXPECT_EQ(machine_test_attr(1, 1), 15);
    EXPECT_EQ(row_of("BOP"), 0);
    EXPECT_EQ(machine_test_row_text(2), std::string(32, ' ') + "-=Hit-A-Key=-" + std::string(35, ' '));
    EXPECT_EQ(machine_test_attr(2, 33), 4);
    EXPECT_EQ(machine_test_cursor_col(), 46);
}

TEST_F(TitleScreenTest, PlainCallerSeesKelvBopALineEndAndThePrompt)
{
    door_session.ansi_enabled = 0;
    sysop_quits();
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(machine_test_row_text(1).substr(0, 10), "BOP TITLE ");
    EXPECT_EQ(row_of("COP"), 0);
    // Without ANSI an extra line end follows the file, which moves the prompt from row 2 to row 3.
    EXPECT_EQ(machine_test_row_text(2), std::string(80, ' '));
    EXPECT_EQ(row_of("-=Hit-A-Key=-"), 3);
    EXPECT_EQ(machine_test_attr(3, 33), 7);
}

// The plain file is still there but is not used instead; its text would push the prompt below row
// 1.
TEST_F(TitleScreenTest, MissingTitleFileShowsOnlyThePrompt)
{
    std::filesystem::remove("kelv.cop");
    sysop_quits();
    EXPECT_EQ(show(), 0);
    EXPECT_EQ(row_of("-=Hit-A-Key=-"), 1);
    EXPECT_EQ(col_of("-=Hit-A-Key=-"), 33);
}

TEST_F(TitleScreenTest, AnyKeyClearsTheScreen)
{
    machine_test_type("q");
    EXPECT_EQ(show(), -1);
    for (int row = 1; row <= 23; ++row)
        EXPECT_EQ(machine_test_row_text(row), std::string(80, ' ')) << "row " << row;
    // The key is used up here, so it cannot become the first character of the quiz answer.
    EXPECT_EQ(machine_test_keys_left(), 0u);
}

}  // namespace
