/*
 * Holds the one session record and derives the caller's minutes from the time of day. Time left
 * follows from start_time and minutes_allowed at each call, so a change to either counts at once.
 */
#include "door/session.h"

#include "machine/runtime.h"

DoorSession door_session_defaults()
{
    DoorSession s{};
    s.ansi_enabled = 1;
    s.minutes_allowed = 60;
    s.node_number = 1;
    return s;
}

DoorSession door_session = door_session_defaults();

namespace {

int32_t seconds_of_day(int32_t hour, int32_t minute, int32_t second)
{
    return hour * 3600 + minute * 60 + second;
}

}  // namespace

int16_t door_time_on()
{
    DosTime now_time = dos_gettime();
    int32_t start =
        seconds_of_day(door_session.start_time.hour, door_session.start_time.minute, door_session.start_time.second);
    int32_t now = seconds_of_day(now_time.hour, now_time.minute, now_time.second);
    // From 23:50 (85800) to 00:10 (600) this gives 87000 - 85800 = 1200 seconds, 20 minutes.
    if (now < start)
        now += 86400;  // the clock passed midnight
    return int16_t((now - start) / 60);
}

int16_t door_time_left()
{
    // Goes below zero once the time is overrun; door_getc ends the session at anything under 1.
    return int16_t(door_session.minutes_allowed - door_time_on());
}
