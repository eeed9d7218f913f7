/*
 * Displays small files through door_show_file on an emulated machine and checks the resulting
 * screen, cursor, leftover keys and modem traffic. A test stores its bytes with file_with and runs
 * the display through show, whose status tells a display that returned by itself (-1) from a
 * session that ended (0). Keys have to be queued before show is called, because the display runs
 * to its end inside that call. A test that wants to stop at the prompt leaves it without a usable
 * key, so that the inactivity limit ends the session.
 */
#include "door/show_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "door/output.h"
#include "door_screen.h"

namespace {

// The text is 31 characters with its trailing space, so comparing 32 columns also checks one blank
// cell behind it.
const std::string prompt = "<N>onstop or <ENTER> for more? ";

std::string numbered_lines(int count, const char* line_end = "\n")
{
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line" + std::to_string(i) + line_end;
    return text;
}

class ShowFileTest : public DoorScreenTest {
protected:
    void SetUp() override
    {
        DoorScreenTest::SetUp();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus a random number keeps runs at the same time from sharing a directory
        // and removing each other's files.
        directory = std::filesystem::temp_directory_path() /
            (std::string("kelv_show_file_") + info->name() + "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(directory);
    }

    void TearDown() override { std::filesystem::remove_all(directory); }

    std::string file_with(const std::string& bytes)
    {
        std::filesystem::path path = directory / "title.ans";
        // Binary mode keeps line ends and control bytes as given. The temporary stream closes at
        // the end of the statement, so the bytes are written before the display opens the file; a
        // second call in the same test replaces the first file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // The status of machine_test_run: -1 when the display ended by itself.
    static int show(const std::string& path)
    {
        return machine_test_run([&] { door_show_file(path.c_str()); });
    }

    // A prompt that gets no answer ends the session through the inactivity
    // limit of door_getc; its message pushes the prompt up to row 21.
    static void expect_left_waiting_at_prompt(int status)
    {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(columns(21, 1, 32), prompt + " ");
        EXPECT_EQ(columns(22, 1, 32), "Keyboard input time has expired!");
    }

    std::filesystem::path directory;
};

TEST_F(ShowFileTest, TwentyTwoLinesEndWithThePrompt)
{
    expect_left_waiting_at_prompt(show(file_with(numbered_lines(22))));
    // The last line stood on row 22 with the prompt on row 23; the expiry message moves both up by
    // two rows.
    EXPECT_EQ(columns(20, 1, 7), "line22 ");
}

struct NoPromptCase {
    const char* name;
    std::string bytes;
};

TEST_F(ShowFileTest, ShorterFilesShowNoPrompt)
{
    // The prompt follows the 22nd line feed, not the 22nd line of text: the second case has 22
    // lines but only 21 line feeds.
    const NoPromptCase cases[] = {
        {"21 lines", numbered_lines(21)},
        {"22 lines, the last without a line feed", numbered_lines(21) + "line22"},
        {"empty", ""},
    };
    for (const NoPromptCase& c : cases) {
        SCOPED_TRACE(c.name);
        door_cls();
        EXPECT_EQ(show(file_with(c.bytes)), -1);
        EXPECT_FALSE(screen_shows("<N>onstop"));
    }
}

TEST_F(ShowFileTest, EnterShowsTheNextPageWherePromptWas)
{
    machine_test_type("\r");
    EXPECT_EQ(show(file_with(numbered_lines(23))), -1);
    EXPECT_EQ(machine_test_keys_left(), 0u);
    EXPECT_EQ(columns(21, 1, 7), "line22 ");
    // The 26 blanks cover the rest of the old prompt, so this fails if the next page only
    // overwrites its first six characters. The line feed after line23 then scrolls everything up
    // one row.
    EXPECT_EQ(columns(22, 1, 32), "line23" + std::string(26, ' '));
    EXPECT_EQ(machine_test_cursor_row(), 23);
    EXPECT_EQ(machine_test_cursor_col(), 1);
}

TEST_F(ShowFileTest, PromptComesBackEvery22Lines)
{
    machine_test_type("\r");
    expect_left_waiting_at_prompt(show(file_with(numbered_lines(50))));
    EXPECT_EQ(machine_test_keys_left(), 0u);
    EXPECT_EQ(columns(20, 1, 7), "line44 ");
}

TEST_F(ShowFileTest, NonstopInEitherCaseEndsThePrompts)
{
    for (const char* key : {"n", "N"}) {
        SCOPED_TRACE(key);
        door_cls();
        machine_test_type(key);
        // Seventy lines pass the prompt positions 22, 44 and 66, yet one key is enough and the
        // display ends by itself.
        EXPECT_EQ(show(file_with(numbered_lines(70))), -1);
        EXPECT_EQ(machine_test_keys_left(), 0u);
        EXPECT_EQ(columns(22, 1, 7), "line70 ");
    }
}

TEST_F(ShowFileTest, OtherKeysAreIgnoredWithoutEcho)
{
    machine_test_type("xq y");
    machine_test_key(0x01, 27);
    machine_test_extended_key(0x48);
    expect_left_waiting_at_prompt(show(file_with(numbered_lines(22))));
    EXPECT_EQ(machine_test_keys_left(), 0u);
    // The keys were taken from the queue, but the 49 blanks filling the row to column 80 show that
    // none was drawn.
    EXPECT_EQ(columns(21, 1, 80), prompt + std::string(49, ' '));
}

TEST_F(ShowFileTest, MissingFileShowsNothing)
{
    machine_test_clear_stdout();
    std::string before = machine_test_row_text(1);
    EXPECT_EQ(show((directory / "missing.ans").string()), -1);
    EXPECT_EQ(machine_test_row_text(1), before);
    EXPECT_EQ(machine_test_cursor_row(), 1);
    EXPECT_EQ(machine_test_cursor_col(), 1);
    EXPECT_EQ(machine_test_stdout(), "");
}

TEST_F(ShowFileTest, DosLineEndsCountAsOneLineFeed)
{
    expect_left_waiting_at_prompt(show(file_with(numbered_lines(22, "\r\n"))));
    EXPECT_EQ(columns(20, 1, 7), "line22 ");
    EXPECT_EQ(columns(19, 1, 7), "line21 ");
}

TEST_F(ShowFileTest, CtrlZEndsTheFile)
{
    // The literal is split because a \x escape takes every hex digit that follows, and "cd" would
    // be read as part of it.
    EXPECT_EQ(show(file_with("ab\x1a"
                             "cd\n")),
              -1);
    EXPECT_EQ(columns(1, 1, 4), "ab  ");
}

// A title far larger than the line's buffers: a caller whose carrier goes
// while it is sent ends the session there, status 0, as the key wait after
// it would; the rest is not drawn at the pace of a port without carrier.
TEST_F(ShowFileTest, ACallerWhoseCarrierGoesEndsTheDisplayAndTheSession)
{
    // At 38400 bit/s, about 3840 bytes a second, these 2097152 bytes would take some nine minutes,
    // so the display cannot finish before the carrier drops.
    constexpr size_t title_bytes = 2 << 20;
    constexpr int64_t carrier_lost_ms = 100;
    machine_test_modem(1);
    // The loss has to be scheduled in virtual time beforehand, since the test gets no control back
    // while show runs.
    machine_test_modem_carrier_at(1, carrier_lost_ms, false);
    door_session.connect_baud = 38400;
    door_session.com_port = 1;
    serial_open(door_serial_settings());
    EXPECT_EQ(show(file_with(std::string(title_bytes, 'x'))), 0);
    EXPECT_LT(machine_test_now_ms(), carrier_lost_ms + 100);
    size_t sent = machine_test_modem_received(1).size();
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, title_bytes);
    // The port is shared state that outlives the test, so a fresh value keeps later tests from
    // finding it open.
    serial_port = SerialPort{};
}

TEST_F(ShowFileTest, AnsiInTheFileReachesTheLocalScreen)
{
    EXPECT_EQ(show(file_with("\x1b[1;31mred\n")), -1);
    // Red is 4 in the PC's colour order and bold sets the intensity bit 8, which gives 0x0C.
    EXPECT_EQ(machine_test_attr(1, 1), 0x0C);
    EXPECT_EQ(machine_test_cursor_row(), 2);
}

}  // namespace
