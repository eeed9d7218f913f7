/*
 * Checks the code page 437 table in both directions: a round trip through each code from 1 to 255,
 * chosen glyphs, and characters that have no code.
 */
#include <gtest/gtest.h>

#include "machine/host/cp437.h"

namespace {

// Every code but 0 has a glyph of its own, so a slip in the table shows here.
TEST(Cp437, EveryCodeComesBackFromItsGlyph)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int code = 1; code < 256; ++code)
        EXPECT_EQ(cp437_from_unicode(cp437_to_unicode(uint8_t(code))), code) << "code " << code;
}

TEST(Cp437, GlyphsOfTheCharacterGenerator)
{
    struct Case {
        uint8_t code;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x07, U'\u2022'}, {0x1F, U'\u25BC'}, {'A', U'A'},
        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0xB3, U'\u2502'}, {0xC9, U'\u2554'}, {0xDB, U'\u2588'},
        {0xE1, U'\u00DF'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uint32_t(cp437_to_unicode(c.code)), uint32_t(c.glyph)) << "code " << int(c.code);
}

TEST(Cp437, CharactersOutsideTheCodePageHaveNoCode)
{
    // -1 lies outside the codes 0 to 255, so it cannot be mistaken for one.
    EXPECT_EQ(cp437_from_unicode(U'\u20AC'), -1);  // euro sign
    EXPECT_EQ(cp437_from_unicode(U'\u0100'), -1);
    EXPECT_EQ(cp437_from_unicode(U'\U0001F600'), -1);
    // The tab control character does have a code, its own value 9.
    EXPECT_EQ(cp437_from_unicode(U'\t'), '\t');
}

}  // namespace
