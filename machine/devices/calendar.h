// Dates of the proleptic Gregorian calendar as day numbers since 1970-01-01.
#pragma once
#include <cstdint>

struct CalendarDate {
    int year, month, day;  // month 1-12
};

// Division rounding towards minus infinity, for times before an epoch.
int64_t calendar_floor_div(int64_t a, int64_t b);
int64_t calendar_day_number(CalendarDate date);
CalendarDate calendar_date_of(int64_t day_number);
int calendar_weekday(int64_t day_number);  // 0 = Sunday
int calendar_days_in_month(int year, int month);
bool calendar_valid(CalendarDate date);
// "2026-01-01T23:59:30": local time in microseconds since 1970; false when malformed.
bool calendar_parse_local(const char* text, int64_t& us);
