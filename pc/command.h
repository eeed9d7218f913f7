// What the door leaves to the command interpreter, done without a shell
// where a command line would carry outside text: copying a file, changing
// the directory, and the sysop's interactive shell.
#pragma once

int command_copy(const char* from, const char* to);  // 0, or -1 when the copy failed
// The same into a directory, named as COPY is given it with a backslash at the
// end: a directory that is not there fails the copy instead of becoming a
// file of that name. A drive alone is its current directory.
int command_copy_into(const char* from, const char* dir);
int command_change_dir(const char* path);  // 0, or -1
int command_shell();                       // waits for the sysop's shell; -1 when it could not start
