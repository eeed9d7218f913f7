// --help and --version, as every tool of the machine answers them.
#pragma once
#include <cstring>

#include "machine/runtime.h"

// True when the command line was one of them and has been answered.
inline bool tool_answered_standard_option(int argc, char** argv, const char* name, const char* usage)
{
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        dos_printf("%s", usage);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        dos_printf("%s (Kelvane) %s\n", name, KELV_VERSION);
        return true;
    }
    return false;
}
