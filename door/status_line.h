// The sysop's status area, rows 24-25: the caller's data, or the sysop keys' help.
#pragma once
#include <cstdint>

// 1 while the status area shows the help for the sysop keys.
extern int16_t status_help_shown;

void door_status_line();
