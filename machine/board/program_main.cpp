/*
 * Starts the machine before dos_main runs and passes its result to dos_exit, so a plain return
 * ends the program the same way as an explicit exit. Two helpers answer the options that tools
 * share.
 */
#include <cstring>

#include "machine/machine.h"
#include "machine/program.h"
#include "machine/runtime.h"

int main(int argc, char** argv)
{
    machine_start();
    dos_exit(dos_main(argc, argv));
}

bool tool_answered_standard_option(int argc, char** argv, const char* name, const char* usage)
{
    // The option must stand alone: "--help x" makes argc 3, so nothing is printed and false comes
    // back.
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

bool tool_refused_option(const char* arg, const char* name)
{
    if (arg == nullptr || arg[0] != '-')
        return false;
    dos_printf("%s: unknown option %s; see %s --help\n", name, arg, name);
    return true;
}
