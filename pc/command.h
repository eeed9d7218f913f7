// What the door leaves to the command interpreter, done without a shell
// where a command line would carry outside text: copying a file, changing
// the directory, and the sysop's interactive shell.
#pragma once

int command_copy(const char* from, const char* to);   // 0, or -1 when the copy failed
int command_change_dir(const char* path);             // 0, or -1
int command_shell();                                   // waits for the sysop's shell; -1 when it could not start
