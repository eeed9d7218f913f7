// Programs run beside the test with their standard output and error on a
// pipe: started at once or held until the test lets a whole group go, read
// without blocking, killed, reaped.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// The test's environment with changes: "NAME=value" sets, "NAME" removes.
std::vector<std::string> child_environment(const std::vector<std::string>& changes);
// The strings as a NUL-ended array for exec.
std::vector<char*> child_pointers(std::vector<std::string>& strings);

struct ChildLaunch {
    std::string program;            // path of the executable, or a name found on PATH
    std::vector<std::string> args;  // after argv[0]
    std::vector<std::string> env;   // changes, as child_environment takes them
    std::string cwd;                // empty: the test's current directory
    int hold_fd = -1;               // when given, the program starts once it reads a byte from it
};

struct Child {
    pid_t pid = -1;
    int out_fd = -1;     // -1 once the program's side has closed
    std::string output;  // standard output and error, as read so far
    int status = -1;     // exit code, 128 + the signal's number; -1 until reaped
};

// A program that cannot be executed ends at once with status 127.
Child child_start(const ChildLaunch& launch);
// Takes in what the program has written; false once its side is closed.
bool child_read(Child& child);
// Reads to the end of the output and waits for the program.
void child_finish(Child& child);
// Runs the program to its end.
Child child_run(const ChildLaunch& launch);
