// The character set of a line to a caller whose terminal takes UTF-8: the
// PC's CP437 goes out as UTF-8, the caller's UTF-8 comes in as CP437.
#include <gtest/gtest.h>

#include <string>

#include "machine/host/line_charset.h"

namespace {

std::string transmitted(const std::string& cp437)
{
    std::string out;
    LineCharset charset{};
    for (char c : cp437) {
        uint8_t bytes[line_charset_out_max];
        size_t n = line_charset_transmit(charset, uint8_t(c), bytes);
        out.append(reinterpret_cast<char*>(bytes), n);
    }
    return out;
}

std::string received(LineCharset& charset, const std::string& bytes)
{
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
        {"\x1b[0;1;34m\x1b[K", "\x1b[0;1;34m\x1b[K"},  // escape sequences pass
        {"\x1b[2J", "\x1b[2J\x1b[H"},                  // a clear also homes, as on a BBS terminal
        {"\x1b\x1b[2J\x1b[2K\x1b[1J", "\x1b\x1b[2J\x1b[H\x1b[2K\x1b[1J"},
        {"\x01\x07\x08\x0c\x7f", "\x01\x07\x08\x0c\x7f"},  // and control bytes
        {"\xc9\xcd\xbb", "\u2554\u2550\u2557"},            // box drawing
        {"\xdb\xb0\xfe", "\u2588\u2591\u25a0"},            // blocks
        {"\x82\xe1\xff", "\u00e9\u00df\u00a0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transmitted(c.cp437), c.utf8) << c.utf8;
}

TEST(LineCharset, TheCallersUtf8ComesInAsCp437)
{
    struct Case {
        std::string utf8, cp437;
    };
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
        EXPECT_FALSE(line_charset_holding(charset)) << c.utf8;
    }
}

TEST(LineCharset, ACharacterSplitAcrossReadsIsHeldUntilItsRest)
{
    LineCharset charset{};
    EXPECT_EQ(received(charset, "a\xe2"), "a");
    EXPECT_TRUE(line_charset_holding(charset));
    EXPECT_EQ(received(charset, "\x95"), "");
    EXPECT_EQ(received(charset, "\x94z"), "\xc9z");
    EXPECT_EQ(received(charset, "\xf0\x9f"), "");
    uint8_t out[1];
    EXPECT_EQ(line_charset_give_up(charset, out), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_FALSE(line_charset_holding(charset));
    EXPECT_EQ(received(charset, "\x98\x80!"),
              "?"
              "?!")
        << "the rest that came too late is broken too";
}

}  // namespace
