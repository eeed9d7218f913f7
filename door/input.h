// Door input: the next key from the sysop or the caller, while the session
// is supervised (carrier, inactivity, time limit).
#pragma once
#include <cstdint>

uint16_t door_getc();
// A remote session whose carrier is gone ends here, status 0, as the key
// wait ends it.
void door_end_if_carrier_lost();
