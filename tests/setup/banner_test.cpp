/*
 * Checks the setup's banner: the build date's day gets two digits, and the banner, read back from
 * captured standard output, matches a pattern that leaves only the date open.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "machine/testing.h"
#include "setup/banner.h"

namespace {

TEST(SetupBanner, BuildDateHasATwoDigitDay)
{
    // The compiler's __DATE__ pads a one-digit day with a blank.
    EXPECT_EQ(setup_build_date("Mar  6 1996"), "Mar 06 1996");
    EXPECT_EQ(setup_build_date("Dec 25 2025"), "Dec 25 2025");
}

TEST(SetupBanner, NamesTheProgramAndItsBuildDate)
{
    machine_test_reset();
    setup_show_banner();
    EXPECT_TRUE(std::regex_match(machine_test_stdout(),
                                 std::regex("\nKelvane Setup Utility Version 1\\.0  From Tallowmere"
                                            "\nCompiled on [A-Z][a-z]{2} [0-3][0-9] [0-9]{4}\n")))
        << machine_test_stdout();
}

}  // namespace
