// The sysop's status area (rows 24-25) and the sysop's keys.
#pragma once
#include <cstdint>

extern int16_t status_help_shown;

void door_status_line();
// Takes the waiting local key; 0 when it was a sysop key that was handled.
uint16_t door_sysop_key();
