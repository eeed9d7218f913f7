/*
 * Reads the kernel's clocks as whole microseconds and turns moments into local time, keeping no
 * state between calls.
 */
#include "machine/host/host_clock.h"

#include <time.h>

namespace {

int64_t microseconds(const timespec& ts)
{
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t host_clock_steady_us()
{
    timespec ts;
    // On Linux, CLOCK_MONOTONIC would stand still during suspend.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return microseconds(ts);
}

int64_t host_clock_local_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    // The offset is the one in force at that moment; two hours east adds 7,200,000,000.
    return microseconds(ts) + int64_t(local.tm_gmtoff) * 1000000;
}

std::string host_clock_local_text(int64_t unix_seconds, const char* format)
{
    time_t t = time_t(unix_seconds);
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    // Text that does not fit with its NUL gives 0, hence an empty string.
    size_t n = strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}
