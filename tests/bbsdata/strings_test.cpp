/*
 * Runs three string routines over tables of inputs and expected outputs through one shared helper,
 * which also checks that they work in place.
 */
#include "bbsdata/strings.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

struct StringCase {
    const char* input;
    const char* output;
};

void expect_in_place(char* (*routine)(char*), std::initializer_list<StringCase> cases)
{
    for (const StringCase& c : cases) {
        // The routines write into their argument, so each case gets a buffer of its own instead of
        // the literal.
        std::string buffer = c.input;
        buffer.push_back('\0');
        char* text = buffer.data();
        // The result must be the buffer's start. Trimming leading blanks therefore has to move the
        // text down, not return a later pointer.
        EXPECT_EQ(routine(text), text);
        EXPECT_STREQ(text, c.output) << "input '" << c.input << "'";
    }
}

TEST(StripNewline, RemovesOneTrailingLineFeed)
{
    expect_in_place(strip_newline,
                    {
                        {"", ""},
                        {"A\n\n", "A\n"},
                        {"A\n", "A"},
                        {"\n", ""},
                        {"A", "A"},
                        {"A\r\n", "A\r"},
                        {"A\nB", "A\nB"},
                    });
}

TEST(TrimBlanks, RemovesOnlyBlanksAtBothEnds)
{
    expect_in_place(trim_blanks,
                    {
                        {"   ", ""},
                        {"", ""},
                        {"\tA ", "\tA"},
                        {"  a  b  ", "a  b"},
                        {"x", "x"},
                        {" \n", "\n"},
                        {"Kelv.cfg", "Kelv.cfg"},
                    });
}

TEST(CapitalizeWords, FirstLetterUpperTheRestLower)
{
    // Only a blank starts a new word: the letters after a tab, a hyphen, an apostrophe or a
    // leading digit become small. Bytes above 127 stay as they are.
    expect_in_place(capitalize_words,
                    {
                        {"MARY ann", "Mary Ann"},
                        {" x", " X"},
                        {"jOHN  o'BRIEN-SMITH", "John  O'brien-smith"},
                        {"", ""},
                        {"1ST pLACE", "1st Place"},
                        {"\x82LAN \x9A", "\x82lan \x9A"},
                        {"a\tB", "A\tb"},
                        {"ann ", "Ann "},
                    });
}

}  // namespace
