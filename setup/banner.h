// What kelvcfg prints before it takes the screen.
#pragma once
#include <string>

// "Mar  6 1996", as the compiler gives its date, to "Mar 06 1996".
std::string setup_build_date(const char* compiler_date);
void setup_show_banner();
