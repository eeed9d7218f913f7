// The caller's terminal of the process tests behaves as a BBS caller's ANSI
// terminal, where that differs from libvterm's.
#include "tests/support/caller_terminal.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::string_literals;

namespace {

class CallerTerminalTest : public testing::Test {
protected:
    CallerConnection line = caller_connection();

    void TearDown() override
    {
        if (line.door_fd >= 0)
            close(line.door_fd);
    }

    void door_sends(const std::string& bytes)
    {
        // A failed ASSERT leaves only this helper, not the test that called it. The terminal then
        // takes in bytes for 50 ms, so the expectations that follow see their effect, and its
        // telnet answers are on their way back.
        ASSERT_EQ(send(line.door_fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        caller_take_for(*line.caller, 50);
    }

    std::string door_receives()
    {
        char buf[256];
        // MSG_DONTWAIT keeps a test from hanging when the caller has sent nothing: the result is
        // then an empty string.
        ssize_t n = recv(line.door_fd, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

TEST_F(CallerTerminalTest, ClearScreenAlsoHomesTheCursor)
{
    door_sends("\x1b[5;10Hx\x1b[2J");
    EXPECT_FALSE(caller_screen_contains(*line.caller, "x"));
    EXPECT_EQ(caller_cursor(*line.caller).row, 1);
    EXPECT_EQ(caller_cursor(*line.caller).col, 1);
}

TEST_F(CallerTerminalTest, FormFeedClearsAndHomes)
{
    door_sends("abc\r\ndef\x0Cg");
    EXPECT_EQ(caller_row_text(*line.caller, 1).substr(0, 3), "g  ");
    EXPECT_FALSE(caller_screen_contains(*line.caller, "def"));
}

TEST_F(CallerTerminalTest, SaveAndRestoreThePosition)
{
    door_sends("\x1b[3;7H\x1b[s\x1b[10;1Hfar\x1b[uX");
    EXPECT_EQ(caller_row_text(*line.caller, 3).substr(6, 1), "X");
}

TEST_F(CallerTerminalTest, ColumnEightyWrapsAtOnce)
{
    // After 80 dashes the cursor is already on row 2, so CR LF takes it to row 3. A terminal that
    // holds the wrap back until the next character would put "next" on row 2.
    door_sends(std::string(80, '-') + "\r\nnext");
    EXPECT_EQ(caller_row_text(*line.caller, 1), std::string(80, '-'));
    EXPECT_EQ(caller_row_text(*line.caller, 2).substr(0, 4), "    ")
        << "the line end after a full row leaves a blank one";
    EXPECT_EQ(caller_row_text(*line.caller, 3).substr(0, 4), "next");
}

TEST_F(CallerTerminalTest, Cp437GlyphsAndColours)
{
    door_sends("\x1b[0;1;33;44m\xC9\xCD\xBB");
    EXPECT_EQ(caller_row_text(*line.caller, 1).substr(0, 3), "\xC9\xCD\xBB");
    // 1;33 is bright yellow, 0x0E, and 44 a blue background, 0x10: together 0x1E.
    EXPECT_EQ(caller_attribute(*line.caller, 1, 1), 0x1E);
}

TEST_F(CallerTerminalTest, TelnetIsAnsweredAndTakenOut)
{
    // The s suffix keeps the zero bytes, which would end a plain C string. The literal is split
    // because a hex escape would take the following "a" or "b" as another digit.
    door_sends("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFB\x00\xFF\xFD\x00\xFF\xFD\x18"
               "a\xFF\xFF"
               "b"s);
    EXPECT_EQ(caller_data(*line.caller),
              "a\xFF"
              "b");
    EXPECT_EQ(door_receives(), "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFD\x00\xFF\xFB\x00\xFF\xFC\x18"s);
    caller_send(*line.caller, "\xFFq");
    EXPECT_EQ(door_receives(), "\xFF\xFFq");
}

}  // namespace
