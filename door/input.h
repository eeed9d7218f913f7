// Door input: the next key from the sysop or the caller, while the session
// is supervised (carrier, inactivity, time limit).
#pragma once
#include <cstdint>

uint16_t door_getc();
