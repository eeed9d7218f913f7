// The sysop's shell ($SHELL, else /bin/sh) on the handed-back terminal.
#pragma once

// handed_back runs once the terminal is the shell's, before the shell
// starts; the shell's exit status, or -1 when it could not start.
int shell_run(void (*handed_back)());
