// The host's clocks.
#pragma once
#include <cstdint>

// Steady time in microseconds: never jumps, counts while the host sleeps.
int64_t host_clock_steady_us();
// Wall clock as local time (zone offset applied), microseconds since 1970-01-01 00:00.
int64_t host_clock_local_us();
