/*
 * Prints the title and compile date; a day below 10 has a blank at index 4, which becomes '0'.
 */
#include "setup/banner.h"

#include "machine/runtime.h"

std::string setup_build_date(const char* compiler_date)
{
    std::string date(compiler_date);
    if (date.size() > 4 && date[4] == ' ')
        date[4] = '0';
    return date;
}

void setup_show_banner()
{
    dos_printf("\nKelvane Setup Utility Version 1.0  From Tallowmere");
    dos_printf("\nCompiled on %s\n", setup_build_date(__DATE__).c_str());
}
