// The sysop's keys at the local keyboard.
#pragma once
#include <cstdint>

// Takes the waiting local key; 0 when it was a sysop key that was handled.
uint16_t door_sysop_key();
