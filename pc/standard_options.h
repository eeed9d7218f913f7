// --help and --version, as every program answers them, and the refusal of
// any other option where the program takes a name.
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

constexpr int tool_status_usage = 2;  // a command line the program does not take

// True, with one line said, when the argument is an option the program does
// not know (it begins with '-'): never taken for a file name.
inline bool tool_refused_option(const char* arg, const char* name)
{
    if (arg == nullptr || arg[0] != '-')
        return false;
    dos_printf("%s: unknown option %s; see %s --help\n", name, arg, name);
    return true;
}
