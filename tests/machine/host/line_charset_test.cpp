// The character set of a line to a caller whose terminal takes UTF-8 (the
// PC's CP437 goes out as UTF-8, the caller's UTF-8 comes in as CP437) or
// only ASCII, and what such a terminal needs that a BBS terminal does not.
#include <gtest/gtest.h>

#include <string>

#include "machine/host/line_charset.h"

using namespace std::string_literals;

namespace {

std::string transmitted(const std::string& cp437, LineCharsetKind kind = line_utf8)
{
    std::string out;
    LineCharset charset{};
    charset.kind = kind;
    for (char c : cp437) {
        uint8_t bytes[line_charset_out_max];
        size_t n = line_charset_transmit(charset, uint8_t(c), bytes);
        out.append(reinterpret_cast<char*>(bytes), n);
    }
    return out;
}

std::string received(LineCharset& charset, const std::string& bytes, int64_t now_us = 0)
{
    std::string out(bytes.size() + 1, '\0');
    size_t n = line_charset_receive(charset, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), now_us);
    out.resize(n);
    return out;
}

LineCharset utf8_line()
{
    LineCharset charset{};
    charset.kind = line_utf8;
    return charset;
}

TEST(LineCharset, TheDoorsCp437GoesOutAsUtf8)
{
    struct Case {
        std::string cp437, utf8;
    };
    const Case cases[] = {
        {"Hello\r\n", "Hello\r\n"},
        {"\x1b[0;1;34;40m\x1b[K\x1b[12;3H", "\x1b[0;1;34;40m\x1b[K\x1b[12;3H"},  // escape sequences pass
        {"\x1b[2J", "\x1b[2J\x1b[H"},  // a clear also homes, as on a BBS terminal
        {"\x0c", "\x1b[2J\x1b[H"},     // and so does a form feed
        {"\x1b\x1b[2J\x1b[2K\x1b[1J", "\x1b\x1b[2J\x1b[H\x1b[2K\x1b[1J"},
        {"\x07\x08\x09\x0a\x0d\x7f", "\x07\x08\x09\x0a\x0d\x7f"},  // the controls the PC acts on
        {"\x00\x01\x02\x03\x0b\x0e\x0f\x10\x11\x18\x19\x1a\x1c\x1e\x1f"s,
         " \u263a\u263b\u2665\u2642\u266b\u263c\u25ba\u25c4\u2191\u2193\u2192\u221f\u25b2\u25bc"},  // glyphs
        {"\x1b[0m", "\x1b[0;37;40m"},  // a colour reset is the BBS terminal's light grey on black
        {"\x1b[m", "\x1b[0;37;40m"},
        {"\x1b[0;1;33m", "\x1b[0;37;40;1;33m"},
        {"\x1b[1;0;44m", "\x1b[1;0;37;40;44m"},
        {"\x1b[0;5;1;37;44m", "\x1b[0;5;1;37;44m"},  // one that sets both colours stays
        {"\x1b[?25l\x1b[0", "\x1b[?25l"},            // the rest of a sequence is still to come
        {"\x1b[0\x02", "\x1b[0\u263b"},              // a broken one goes out as it came
        {"\xc9\xcd\xbb", "\u2554\u2550\u2557"},      // box drawing
        {"\xdb\xb0\xfe", "\u2588\u2591\u25a0"},      // blocks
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
        {"ab\x7f", "ab\b"},  // Backspace sends DEL
    };
    for (const Case& c : cases) {
        LineCharset charset = utf8_line();
        EXPECT_EQ(received(charset, c.utf8), c.cp437) << c.utf8;
        EXPECT_EQ(charset.held_count, 0u) << c.utf8;
    }
}

TEST(LineCharset, ACharacterSplitAcrossReadsIsHeldUntilItsRestIsOverdue)
{
    constexpr int64_t ms = 1000;
    LineCharset charset = utf8_line();
    uint8_t out[1];
    EXPECT_EQ(received(charset, "a\xe2", 0), "a");
    EXPECT_GT(charset.held_count, 0u);
    EXPECT_EQ(received(charset, "\x95", 300 * ms), "");
    EXPECT_EQ(line_charset_give_up_due(charset, 499 * ms, out), 0u) << "a real link may pause this long";
    EXPECT_EQ(received(charset, "\x94z", 499 * ms), "\xc9z");
    EXPECT_EQ(received(charset, "\xf0\x9f", 1000 * ms), "");
    EXPECT_EQ(line_charset_give_up_due(charset, 1499 * ms, out), 0u);
    EXPECT_EQ(line_charset_give_up_due(charset, 1500 * ms, out), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(charset.held_count, 0u);
    EXPECT_EQ(received(charset, "\x98\x80!", 1600 * ms),
              "?"
              "?!")
        << "the rest that came too late is broken too";
}

TEST(LineCharset, AnAsciiLineSendsEachCharacterAsItsNearestAscii)
{
    EXPECT_EQ(transmitted("\xc9\xcd\xbb\xba\xc8\xc4\xb3\xb0\xb1\xb2\xdb\xdc\xfe", line_ascii), "+-+|+-|######");
    EXPECT_EQ(transmitted("\x82t\x82 \x80\x9a\xe1\xf8 \xab\x01\x00\x1a"s, line_ascii), "ete CUBo ?o >");
    EXPECT_EQ(transmitted("\x0c\x1b[0m", line_ascii), "\x1b[2J\x1b[H\x1b[0;37;40m");
    LineCharset charset{};
    charset.kind = line_ascii;
    EXPECT_EQ(received(charset, "\xe9\x7f"), "\xe9\b") << "what the caller types comes as typed, but for DEL";
}

TEST(LineCharset, ABbsTerminalsLineStaysAsItIs)
{
    EXPECT_EQ(transmitted("\x0c\x01\x1b[0m\xc9", line_cp437), "\x0c\x01\x1b[0m\xc9");
}

}  // namespace
