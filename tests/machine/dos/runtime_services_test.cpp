/*
 * Tests exit handlers, random numbers, screen output, line input and the reset that returns the
 * machine to its starting state. Code that may exit runs inside machine_test_run, which gives the
 * exit code, -1 if the function simply returns, or machine_test_keys_exhausted when the scripted
 * keys run out. Handlers capture nothing and report through one shared list, which the fixture
 * clears along with the machine before a test. Keys and random values are queued first and used up
 * by the calls that follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/runtime.h"
#include "machine/testing.h"

namespace {

// Holds the names of the handlers in the order they ran. A test outside the fixture has to clear
// it itself.
std::vector<std::string> ran;

class RuntimeTest : public testing::Test {
protected:
    void SetUp() override
    {
        machine_test_reset();
        ran.clear();
    }
};

TEST_F(RuntimeTest, ExitRunsTheHandlersLastRegisteredFirst)
{
    dos_atexit([] { ran.push_back("a"); });
    dos_atexit([] { ran.push_back("b"); });
    dos_atexit([] { ran.push_back("c"); });
    EXPECT_EQ(machine_test_run([] { dos_exit(3); }), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"c", "b", "a"}));
}

// The handlers run from the last registered. When the middle one exits with 7, the one not yet run
// still gets its turn, the exiting one isn't started again, and 7 replaces the first code 0.
TEST_F(RuntimeTest, AnExitInsideAHandlerGoesOnWithTheRest)
{
    dos_atexit([] { ran.push_back("first registered"); });
    dos_atexit([] {
        ran.push_back("exits again");
        dos_exit(7);
    });
    dos_atexit([] { ran.push_back("last registered"); });
    EXPECT_EQ(machine_test_run([] { dos_exit(0); }), 7);
    EXPECT_EQ(ran, (std::vector<std::string>{"last registered", "exits again", "first registered"}));
}

// The first exit uses the handlers up, so the second one finds none and still gives its own code.
TEST_F(RuntimeTest, HandlersRunOnlyOnce)
{
    dos_atexit([] { ran.push_back("h"); });
    machine_test_run([] { dos_exit(1); });
    EXPECT_EQ(machine_test_run([] { dos_exit(2); }), 2);
    EXPECT_EQ(ran.size(), 1u);
}

TEST_F(RuntimeTest, ARunThatReturnsGivesMinusOne)
{
    EXPECT_EQ(machine_test_run([] {}), -1);
}

// 32 is the number of registrations the C standard guarantees for atexit.
TEST_F(RuntimeTest, AtLeastThirtyTwoHandlersFit)
{
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(dos_atexit([] { ran.push_back("h"); }), 0);
    machine_test_run([] { dos_exit(0); });
    EXPECT_EQ(ran.size(), 32u);
}

TEST_F(RuntimeTest, QueuedRandomValuesComeFirst)
{
    machine_test_next_rand(5);
    machine_test_next_rand(32767);
    // Seeding after the values were queued must not drop them. Once both are used up, the
    // generator takes over within 0 to 32767.
    dos_srand(99);
    EXPECT_EQ(dos_rand(), 5);
    EXPECT_EQ(dos_rand(), 32767);
    for (int i = 0; i < 1000; ++i) {
        int value = dos_rand();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
    }
}

TEST_F(RuntimeTest, TheSameSeedGivesTheSameSequence)
{
    dos_srand(1234);
    std::vector<int> first;
    for (int i = 0; i < 8; ++i)
        first.push_back(dos_rand());
    dos_srand(1234);
    for (int value : first)
        EXPECT_EQ(dos_rand(), value);
    dos_srand(1235);
    std::vector<int> other;
    for (int i = 0; i < 8; ++i)
        other.push_back(dos_rand());
    EXPECT_NE(other, first);
}

TEST_F(RuntimeTest, StandardOutputIsCapturedAndShownAtTheCursor)
{
    // The bells are kept in the captured text but take no cell on the screen, so a blank follows
    // the exclamation mark. Rows and columns count from 1, so after the four characters of "> ok"
    // the cursor is at column 5.
    dos_printf("\xFE ERROR: %s!\a\a\n", "x");
    dos_putchar('>');
    dos_fputs_stdout(" ok");
    EXPECT_EQ(machine_test_stdout(), "\xFE ERROR: x!\a\a\n> ok");
    EXPECT_EQ(machine_test_row_text(1).substr(0, 12), "\xFE ERROR: x! ");
    EXPECT_EQ(machine_test_row_text(2).substr(0, 5), "> ok ");
    EXPECT_EQ(machine_test_cursor_row(), 2);
    EXPECT_EQ(machine_test_cursor_col(), 5);

    machine_test_clear_stdout();
    EXPECT_EQ(machine_test_stdout(), "");
}

TEST_F(RuntimeTest, LongFormattedOutputIsKeptWhole)
{
    std::string long_text(1000, 'z');
    // The result counts the two brackets and the 1000 characters between them, so nothing may be
    // cut to a fixed buffer size.
    EXPECT_EQ(dos_printf("[%s]", long_text.c_str()), 1002);
    EXPECT_EQ(machine_test_stdout(), "[" + long_text + "]");
}

TEST_F(RuntimeTest, OutputScrollsTheScreenAtTheBottom)
{
    for (int line = 1; line <= 30; ++line)
        dos_printf("line %d\n", line);
    EXPECT_EQ(machine_test_row_text(1).substr(0, 7), "line 7 ");
    EXPECT_EQ(machine_test_row_text(24).substr(0, 8), "line 30 ");
    EXPECT_EQ(machine_test_row_text(25), std::string(80, ' '));
    EXPECT_EQ(machine_test_cursor_row(), 25);
}

class LineInputTest : public RuntimeTest {
protected:
    std::string read_line(size_t size)
    {
        std::vector<char> buf(size, '#');
        char* got = nullptr;
        status = machine_test_run([&] { got = dos_gets(buf.data(), size); });
        return got ? std::string(got) : std::string("<none>");
    }
    int status = 0;
};

TEST_F(LineInputTest, BackspaceErasesAndEnterEnds)
{
    dos_fputs_stdout("Name: ");
    // The two backspaces take off 'm' and 'o', and "im" then follows the 'J'. Enter moves the
    // cursor to the start of the next row.
    machine_test_type("Jom\b\bim\r");
    EXPECT_EQ(read_line(81), "Jim");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(machine_test_row_text(1).substr(0, 10), "Name: Jim ");
    EXPECT_EQ(machine_test_cursor_row(), 2);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST_F(LineInputTest, StoresAtMostSizeMinusOneCharacters)
{
    // A size of 4 leaves room for three characters and the terminator. The surplus "def" and the
    // Enter are still used up, so they can't leak into a later read.
    machine_test_type("abcdef\r");
    EXPECT_EQ(read_line(4), "abc");
    EXPECT_EQ(machine_test_keys_left(), 0u);
}

TEST_F(LineInputTest, BackspaceOnAnEmptyLineAndExtendedKeysAreIgnored)
{
    machine_test_type("\b");
    machine_test_extended_key(0x48);
    machine_test_type("x\r");
    EXPECT_EQ(read_line(10), "x");
    EXPECT_EQ(machine_test_row_text(1).substr(0, 2), "x ");
}

TEST_F(LineInputTest, AScriptThatEndsBeforeEnterEndsTheRun)
{
    // With no Enter queued the read asks for a third key. The run then ends with its own status
    // where a real keyboard would be waited for.
    machine_test_type("ab");
    read_line(10);
    EXPECT_EQ(status, machine_test_keys_exhausted);
}

TEST(MachineReset, ReturnsEverythingToPowerOn)
{
    // Each of these calls leaves something behind: a setting, keys, output, a handler, a vector, a
    // queued random value and elapsed time. The second reset has to undo them.
    machine_test_reset({{"KELV_VIDEO", "mda"}});
    machine_test_type("abc");
    dos_printf("hello");
    dos_atexit([] { ran.push_back("stale"); });
    dos_setvect(0x0B, {1, 2});
    machine_test_next_rand(77);
    dos_delay(500);

    machine_test_reset();
    ran.clear();

    EXPECT_EQ(machine_test_keys_left(), 0u);
    EXPECT_EQ(machine_test_stdout(), "");
    EXPECT_EQ(machine_test_now_ms(), 0);
    EXPECT_EQ(dos_getvect(0x0B), (FarPtr{0xF000, 0xFF53}));
    EXPECT_NE(dos_rand(), 77);
    // The BIOS keeps the current video mode at 40:49. Mode 3 is colour text, so the monochrome
    // setting is gone too.
    EXPECT_EQ(mem_peekb(0x40, 0x49), 3);
    EXPECT_EQ(machine_test_row_text(1), std::string(80, ' '));
    machine_test_run([] { dos_exit(0); });
    EXPECT_TRUE(ran.empty());
}

}  // namespace
