// The sysop's terminal, seen from outside: a program of the machine in a pty
// (the screen probe) and an independent emulator rebuilding what it shows.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/pty_terminal.h"

namespace {

const char* const probe_program = KELV_BIN_DIR "/screen_probe";
constexpr int first_key_row = 11;  // where the probe shows the pairs of the keys, one a row
// The probe reports a shell's end on this row: "shell 3" after an exit status of 3, "shell -1"
// when none could be started.
constexpr int shell_row = 23;

// Gives null when the probe does not start or its screen never completes. ADD_FAILURE does not
// stop the caller, so a test asserts the handle before it dereferences it.
PtyHandle start_probe(int rows = 25, int cols = 80, std::vector<std::string> env = {})
{
    PtyLaunch launch;
    launch.program = probe_program;
    launch.rows = rows;
    launch.cols = cols;
    launch.env = std::move(env);
    PtyHandle t = pty_start(launch);
    // Drawn to its last cell, the cursor put in place.
    auto ready = [](const PtyTerminal& s) {
        PtyCursor cursor = pty_cursor(s);
        // The full block is the last of the four test cells, and the cursor has its own place.
        // Waiting for both lets a test read cells and cursor straight away, without a wait of its
        // own.
        return pty_char(s, 3, 14) == 0xDB && cursor.row == 6 && cursor.col == 21;
    };
    if (t && !pty_wait_for(*t, ready)) {
        ADD_FAILURE() << "the probe never showed its screen:\n" << pty_screen_dump(*t);
        return nullptr;
    }
    return t;
}

std::string row_start(const PtyTerminal& t, int row, size_t length)
{
    return pty_row_text(t, row).substr(0, length);
}

// Waits instead of looking once, since the probe draws its answer some time after the bytes were
// sent.
bool row_starts_with(PtyTerminal& t, int row, const std::string& text)
{
    return pty_wait_for(t, [&](const PtyTerminal& s) { return row_start(s, row, text.size()) == text; });
}

TEST(Terminal, ShowsScreenMemoryInPcGlyphsAndColours)
{
    PtyHandle t = start_probe();
    ASSERT_TRUE(t);
    struct Case {
        int col;
        int character;
        int attribute;
    };
    // An attribute holds the background in its high digit and the foreground in its low one: 0x1E
    // is blue (1) under yellow (E). Bit 7 is blink, so 0x8A is bright green (A) on black,
    // blinking.
    const Case cells[] = {
        {11, 'A', 0x1E},   // bright yellow on blue
        {12, 0xC9, 0x4F},  // double box corner, bright white on red
        {13, 0x01, 0x8A},  // smiling face, blinking bright green
        {14, 0xDB, 0x06},  // full block, brown
    };
    for (const Case& c : cells) {
        EXPECT_EQ(pty_char(*t, 3, c.col), c.character) << "column " << c.col << "\n" << pty_screen_dump(*t);
        EXPECT_EQ(pty_attribute(*t, 3, c.col), c.attribute) << "column " << c.col;
    }
    EXPECT_EQ(pty_attribute(*t, 1, 1), 0x07);
    PtyCursor cursor = pty_cursor(*t);
    EXPECT_EQ(cursor.row, 6);
    EXPECT_EQ(cursor.col, 21);
    EXPECT_TRUE(cursor.visible);
}

TEST(Terminal, KeysTypedThereReachTheBiosAsPcPairs)
{
    PtyHandle t = start_probe();
    ASSERT_TRUE(t);
    struct Case {
        const char* bytes;
        const char* pair;
    };
    // A pair is the scan code, then the character. F10 has no character, hence 4400; 'a' is scan
    // code 1E with character 61. The UTF-8 line is U+2500, which is C4 in the PC's character set
    // and comes with scan code 00.
    const Case keys[] = {
        {"\x1b[21~", "4400"},  // F10
        {"a", "1E61"},
        {"\x1bOP", "3B00"},        // F1
        {"\x1b[H", "4700"},        // Home
        {"\x1b", "011B"},          // a lone Esc, after its wait
        {"\xe2\x94\x80", "00C4"},  // UTF-8 box line
    };
    int row = first_key_row;
    for (const Case& k : keys) {
        pty_send(*t, k.bytes);
        // The pair must show before the next key is sent: bytes that followed the lone Esc at once
        // would be taken together with it. The rows count up with the keys, from F10 on row 11 to
        // the box line on row 16.
        EXPECT_TRUE(row_starts_with(*t, row, k.pair)) << "sent " << k.pair << "\n" << pty_screen_dump(*t);
        ++row;
    }
    pty_send(*t, "\r");
    ASSERT_TRUE(pty_wait_exit(*t));
    EXPECT_EQ(pty_exit_status(*t), 0);
    EXPECT_TRUE(pty_cursor(*t).visible);
}

TEST(Terminal, SmallTerminalShowsWhatFitsAndTheSizeNeeded)
{
    PtyHandle t = start_probe(20, 60);
    ASSERT_TRUE(t);
    EXPECT_NE(pty_row_text(*t, 20).find("80 x 25"), std::string::npos) << pty_screen_dump(*t);
    EXPECT_EQ(pty_char(*t, 3, 11), 'A');
    EXPECT_EQ(pty_attribute(*t, 3, 11), 0x1E);
    pty_send(*t, "a");
    EXPECT_TRUE(row_starts_with(*t, first_key_row, "1E61")) << pty_screen_dump(*t);
}

TEST(Terminal, RedrawsEverythingWhenTheWindowChanges)
{
    PtyHandle t = start_probe();
    ASSERT_TRUE(t);
    // Shrinks first and waits for the size notice. Without that wait the second condition could
    // already hold on the screen as it was before any resize.
    pty_resize(*t, 20, 70);
    ASSERT_TRUE(pty_wait_for_text(*t, "80 x 25")) << pty_screen_dump(*t);
    pty_resize(*t, 25, 80);
    ASSERT_TRUE(pty_wait_for(*t, [](const PtyTerminal& s) {
        return !pty_screen_contains(s, "80 x 25") && pty_char(s, 3, 11) == 'A' && pty_char(s, 3, 14) == 0xDB;
    })) << pty_screen_dump(*t);
    EXPECT_EQ(pty_attribute(*t, 3, 12), 0x4F);
}

TEST(Terminal, ShellRunsOnTheRealTerminalAndTheScreenComesBack)
{
    PtyHandle t = start_probe(25, 80, {"SHELL=/bin/sh", "PS1=probe-shell> ", "ENV"});
    ASSERT_TRUE(t);
    // Esc and 'd' together are Alt-D, the probe's key for a shell. The literal is split because \x
    // takes in every hex digit that follows, and 'd' is one.
    pty_send(*t,
             "\x1b"
             "d");
    ASSERT_TRUE(pty_wait_for_text(*t, "probe-shell> ")) << pty_screen_dump(*t);
    // The terminal echoes the typed line with the sum unsolved, so 42 can come only from a shell
    // that ran it.
    pty_send(*t, "echo from-the-shell-$((6 * 7)); exit 3\r");
    ASSERT_TRUE(row_starts_with(*t, shell_row, "shell 3")) << pty_screen_dump(*t);
    // Looks in the raw output, as the probe's redrawn screen has replaced what the shell showed.
    EXPECT_NE(pty_output(*t).find("from-the-shell-42"), std::string::npos);
    EXPECT_EQ(pty_char(*t, 3, 11), 'A');
    EXPECT_EQ(pty_attribute(*t, 3, 11), 0x1E);
    EXPECT_FALSE(pty_screen_contains(*t, "probe-shell> "));
    pty_send(*t, "a");
    // One row further down, since the Alt-D that opened the shell took the first key row.
    EXPECT_TRUE(row_starts_with(*t, first_key_row + 1, "1E61")) << pty_screen_dump(*t);
}

TEST(Terminal, ShellThatCannotStartReturnsMinusOne)
{
    PtyHandle t = start_probe(25, 80, {"SHELL=/nonexistent/shell"});
    ASSERT_TRUE(t);
    pty_send(*t,
             "\x1b"
             "d");
    ASSERT_TRUE(row_starts_with(*t, shell_row, "shell -1")) << pty_screen_dump(*t);
    EXPECT_EQ(pty_char(*t, 3, 11), 'A');
}

}  // namespace
