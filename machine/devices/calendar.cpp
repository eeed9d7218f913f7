/*
 * Converts between calendar dates, day numbers and microsecond times by integer arithmetic,
 * keeping no state. A parsed text passes a layout check, digit reading and calendar_valid before
 * calendar_day_number turns its date into days; calendar_date_of reverses that last step.
 * calendar_floor_div keeps eras and weeks whole when the counts are negative.
 */
#include "machine/devices/calendar.h"

#include "machine/devices/clock.h"

namespace {

// Digits at text[first, first + count); false on anything else.
bool read_number(const char* text, int first, int count, int& value)
{
    value = 0;
    for (int i = first; i < first + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

int64_t calendar_floor_div(int64_t a, int64_t b)
{
    // C++ division truncates towards zero, so an inexact quotient of operands with different signs
    // is one too high: -1 / 7 gives 0 and is corrected to -1. b must not be 0.
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days counted in 400-year eras of 146097 days, years starting in March so
// that the leap day comes last.
int64_t calendar_day_number(CalendarDate date)
{
    int64_t year = date.year - (date.month <= 2 ? 1 : 0);
    int64_t era = calendar_floor_div(year, 400);
    int64_t year_of_era = year - era * 400;
    int64_t month_from_march = (date.month + 9) % 12;
    // Counted from March, the months start at (153 * m + 2) / 5, which gives 0, 31, 61, 92 and so
    // on.
    int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01 the year is 1969, the era 4 and day_of_era 135080; 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + day_of_era - 719468;
}

CalendarDate calendar_date_of(int64_t day_number)
{
    int64_t days = day_number + 719468;
    int64_t era = calendar_floor_div(days, 146097);
    int64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t month_from_march = (5 * day_of_year + 2) / 153;
    int day = int(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    int month = int(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    int year = int(year_of_era + era * 400 + (month <= 2 ? 1 : 0));
    return {year, month, day};
}

int calendar_weekday(int64_t day_number)
{
    return int(day_number - calendar_floor_div(day_number + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
}

int calendar_days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool calendar_valid(CalendarDate date)
{
    // The month is tested first because calendar_days_in_month indexes its table with month - 1.
    return date.month >= 1 && date.month <= 12 && date.day >= 1 &&
        date.day <= calendar_days_in_month(date.year, date.month);
}

bool calendar_parse_local(const char* text, int64_t& us)
{
    static constexpr char layout[] = "0000-00-00T00:00:00";
    for (int i = 0; i < int(sizeof layout - 1); ++i) {
        // Stopping at the terminator keeps a short text from being read past its end, here and in
        // the read_number calls below.
        if (text[i] == '\0' || (layout[i] != '0' && text[i] != layout[i]))
            return false;
    }
    if (text[sizeof layout - 1] != '\0')
        return false;
    CalendarDate date;
    int hour, minute, second;
    if (!read_number(text, 0, 4, date.year) || !read_number(text, 5, 2, date.month) ||
        !read_number(text, 8, 2, date.day) || !read_number(text, 11, 2, hour) || !read_number(text, 14, 2, minute) ||
        !read_number(text, 17, 2, second)) {
        return false;
    }
    if (!calendar_valid(date) || hour > 23 || minute > 59 || second > 59)
        return false;
    us = (calendar_day_number(date) * 86400 + hour * 3600 + minute * 60 + second) * us_per_second;
    return true;
}
