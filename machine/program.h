// Every program on the machine defines dos_main; the machine's own main
// starts the machine, calls it and exits through the run-time with its result.
#pragma once

int dos_main(int argc, char** argv);

// The call the program serves: its node and the caller's name (CP437), as
// the BBS handed them over. A recorded call (KELV_RECORD) takes its title and
// its file's name from them.
void machine_name_call(int node, const char* caller);

// --help and --version, as every program answers them: true when the command
// line was one of them and has been answered.
bool tool_answered_standard_option(int argc, char** argv, const char* name, const char* usage);

constexpr int tool_status_usage = 2;  // a command line the program does not take

// True, with one line said, when the argument is an option the program does
// not know (it begins with '-'): never taken for a file name.
bool tool_refused_option(const char* arg, const char* name);
