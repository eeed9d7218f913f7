// The host's clocks.
#pragma once
#include <cstdint>
#include <string>

// Steady time in microseconds: never jumps, counts while the host sleeps.
int64_t host_clock_steady_us();
// Wall clock as local time (zone offset applied), microseconds since 1970-01-01 00:00.
int64_t host_clock_local_us();
// A moment (seconds since 1970-01-01 00:00 UTC) in local time, as strftime
// writes it in the format.
std::string host_clock_local_text(int64_t unix_seconds, const char* format);
