// door_init on a command line of the test's own; the arguments stay alive
// for the rest of the test, as a program's do.
#pragma once
#include <string>
#include <vector>

#include "door/session.h"
#include "machine/testing.h"

struct DoorCommandLine {
    std::vector<std::string> args;
    std::vector<char*> argv;

    // The exit status, or -1 when door_init returned.
    int run_door_init(const std::vector<std::string>& arguments)
    {
        args = arguments;
        argv.clear();
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        return machine_test_run([&] { door_init(int(args.size()), argv.data()); });
    }
};
