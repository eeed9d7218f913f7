// A line to a caller whose terminal takes UTF-8: the PC's CP437 goes out as
// UTF-8, the caller's UTF-8 comes in as CP437.
#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/host/line_charset.h"
#include "machine/host/lines.h"

namespace {

std::string transmitted(const std::string& cp437)
{
    std::string out;
    for (char c : cp437) {
        uint8_t bytes[utf8_max_length];
        // Each CP437 byte is translated alone, with no state between calls; one byte can become up
        // to utf8_max_length bytes.
        size_t n = line_charset_transmit(uint8_t(c), bytes);
        out.append(reinterpret_cast<char*>(bytes), n);
    }
    return out;
}

std::string received(LineCharset& charset, const std::string& bytes)
{
    // One byte more than the input: a character held from the last call may turn into '?' in front
    // of it, as when a held E2h is followed by "a" and gives "?a".
    std::string out(bytes.size() + 1, '\0');
    size_t n = line_charset_receive(charset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

TEST(LineCharset, TheDoorsCp437GoesOutAsUtf8)
{
    struct Case {
        std::string cp437, utf8;
    };
    const Case cases[] = {
        {"Hello\r\n", "Hello\r\n"},
        {"\x1b[0;1;34m\x1b[2J", "\x1b[0;1;34m\x1b[2J"},    // escape sequences pass
        {"\x01\x07\x08\x0c\x7f", "\x01\x07\x08\x0c\x7f"},  // and control bytes
        {"\xc9\xcd\xbb", "\u2554\u2550\u2557"},            // box drawing
        {"\xdb\xb0\xfe", "\u2588\u2591\u25a0"},            // blocks
        {"\x82\xe1\xff", "\u00e9\u00df\u00a0"},
    };
    for (const Case& c : cases) EXPECT_EQ(transmitted(c.cp437), c.utf8) << c.utf8;
}

TEST(LineCharset, TheCallersUtf8ComesInAsCp437)
{
    struct Case {
        std::string utf8, cp437;
    };
    // A well-formed character without a CP437 form costs one '?' whatever its length, and so does
    // a character cut short: E2h 95h before ESC gives one '?', and the ESC survives. C0h can't
    // begin a character, so C0h AFh gives two.
    const Case cases[] = {
        {"abc\r", "abc\r"},
        {"\x1b[A\x03", "\x1b[A\x03"},
        {"\u00e9\u2554\u00df", "\x82\xc9\xe1"},
        {"\u20ac\U0001F600x", "??x"},  // no CP437 form
        {"\u263a\u2302", "??"},        // glyphs of control codes are no controls
        {"\xc3"
         "a",
         "?a"},  // cut short by the next character
        {"\xe2\x95\x1b[B", "?\x1b[B"},
        {"\x80\xbf", "??"},     // stray continuation bytes
        {"\xc0\xaf", "??"},     // overlong
        {"\xed\xa0\x80", "?"},  // a surrogate
        {"\xf8\xff", "??"},
    };
    for (const Case& c : cases) {
        LineCharset charset{};
        EXPECT_EQ(received(charset, c.utf8), c.cp437) << c.utf8;
        // Each row ends in a byte that settles its character, so nothing may stay held.
        EXPECT_FALSE(line_charset_holding(charset)) << c.utf8;
    }
}

TEST(LineCharset, ACharacterSplitAcrossReadsIsHeldUntilItsRest)
{
    LineCharset charset{};
    // E2h 95h 94h is U+2554, CP437 C9h, delivered here in three reads.
    EXPECT_EQ(received(charset, "a\xe2"), "a");
    EXPECT_TRUE(line_charset_holding(charset));
    EXPECT_EQ(received(charset, "\x95"), "");
    EXPECT_EQ(received(charset, "\x94z"), "\xc9z");
    EXPECT_EQ(received(charset, "\xf0\x9f"), "");
    uint8_t out[1];
    // The two held bytes F0h 9Fh make one '?', so one byte of room is enough.
    EXPECT_EQ(line_charset_give_up(charset, out), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_FALSE(line_charset_holding(charset));
    EXPECT_EQ(received(charset, "\x98\x80!"),
              "?"
              "?!")
        << "the rest that came too late is broken too";
}

// Over a socket pair, with telnet: the options in either order.
class Utf8Line : public testing::TestWithParam<const char*> {
protected:
    // The line gets pair[0] through its setting and the test plays the caller on pair[1]. TearDown
    // closes only pair[1] itself and leaves the other end to line_close.
    int pair[2] = {-1, -1};
    HostLine line{};

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string error;
        std::string setting = "fd:" + std::to_string(pair[0]) + GetParam();
        ASSERT_TRUE(line_parse(setting.c_str(), line, error)) << error;
        EXPECT_TRUE(line.telnet);
        EXPECT_TRUE(line.utf8);
        line_open(line);
        ASSERT_TRUE(line.up);
        // Read away here so that the tests compare only bytes they caused.
        from_line();  // the greeting
    }

    void TearDown() override
    {
        line_close(line);
        close(pair[1]);
    }

    std::string from_line()
    {
        std::string got;
        char buf[256];
        pollfd ready{pair[1], POLLIN, 0};
        // A zero timeout takes what has already arrived and never blocks, so output must be
        // flushed before this is called. The check on n ends the loop at a closed peer, which
        // polls as readable for ever.
        while (poll(&ready, 1, 0) > 0) {
            ssize_t n = read(pair[1], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }

    std::string to_line(const std::string& bytes)
    {
        EXPECT_EQ(write(pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::string got;
        uint8_t buf[512];
        // Reads until the line has nothing more, so a character left incomplete meets the end of
        // input within this call.
        for (size_t n; (n = line_read(line, buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
        return got;
    }
};

TEST_P(Utf8Line, TranslatesBothWaysAroundTelnet)
{
    // Going through std::string keeps the literal's terminating NUL out of the loop.
    for (char c : std::string("\xc9\xcd\xff\r")) line_write(line, uint8_t(c));
    line_flush(line);
    // FFh is U+00A0, sent as C2h A0h, so telnet finds no IAC to escape; it still adds NUL after
    // the CR.
    EXPECT_EQ(from_line(), "\u2554\u2550\u00a0\r" + std::string(1, '\0')) << "no FFh to double once translated";
    // Telnet must be taken out before the charset is decoded: without FFh F1h, C3h A9h is left,
    // which is U+00E9 and CP437 82h.
    EXPECT_EQ(to_line("\xc3\xff\xf1\xa9"), "\x82") << "a telnet NOP inside a character";
    EXPECT_EQ(to_line("\xff\xff"), "?") << "FFh is no UTF-8";
}

TEST_P(Utf8Line, ABrokenCharacterAtTheEndOfInputDoesNotWaitForTheNextKey)
{
    EXPECT_EQ(to_line("ok\xe2\x95"), "ok?");
    // The character given up before leaves no state that could spoil a whole one.
    EXPECT_EQ(to_line("\xe2\x95\x94"), "\xc9");
}

INSTANTIATE_TEST_SUITE_P(Options, Utf8Line, testing::Values(",telnet,utf8", ",utf8,telnet"));

}  // namespace
