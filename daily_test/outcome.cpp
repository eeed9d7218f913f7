#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "bbsdata/datafile.h"
#include "bbsdata/posting.h"
#include "daily_test/daily_test.h"
#include "door/hangup.h"
#include "door/output.h"
#include "door/session.h"
#include "machine/runtime.h"

constexpr int timestamp_size = 32;
constexpr size_t log_path_size = 4096;  // host directories are longer than DOS ones

namespace {

// Whether an entry could not be written: the run then ends with status 1.
bool log_failed = false;

// "Wed Mar 06 14:05:09 1996" and its line end.
void take_timestamp(char* out)
{
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    DosTm t = dos_localtime(dos_time());
    std::snprintf(out, timestamp_size, "%s %s %02d %02d:%02d:%02d %4d\n", weekdays[t.wday], months[t.mon], t.mday,
                  t.hour, t.min, t.sec, t.year);
}

// One entry of the log at path. When the log cannot be written (a full disk)
// the sysop is told why, the outcome goes on, and the run ends with status 1.
void log_entry_in(const char* path, const char* format, va_list args)
{
    DosFile* log = dos_fopen(path, "at");
    bool written = log && dos_vfprintf(log, format, args) >= 0;
    if (log && dos_fclose(log) != 0)
        written = false;
    if (written)
        return;
    log_failed = true;
    int error = dos_errno();
    const char* cause = error == dos_error_disk_full ? "Disk full" : dos_error_cause(error);
    dos_printf("\nUnable to write kelv.log!%s%s\n", *cause ? " " : "", cause);
}

__attribute__((format(printf, 1, 2))) void log_entry(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_entry_in("kelv.log", format, args);
    va_end(args);
}

__attribute__((format(printf, 2, 3))) void log_entry_at(const char* path, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_entry_in(path, format, args);
    va_end(args);
}

// The log by its full name, for the posting changes the current directory.
char log_path[log_path_size];

// A posting that ended the program before its message was in says so in the
// log, with the time, the caller and what stopped it.
void log_lost_warning()
{
    if (!log_path[0] || posting_message_in_base())
        return;
    std::string cause = bbs_fatal_text.empty() ? "the door was stopped" : bbs_fatal_text;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r'))
        cause.pop_back();
    for (char& c : cause)
        if (c == '\n' || c == '\r')
            c = ' ';
    char stamp[timestamp_size];
    take_timestamp(stamp);
    log_entry_at(log_path, "%s\n The warning message to %s was not posted: %s\n\n", stamp, daily_test.user_name,
                 cause.c_str());
}

void post_warning()
{
    if (dos_getcwd(log_path, sizeof log_path - sizeof "\\kelv.log"))
        std::strcat(log_path, "\\kelv.log");
    dos_atexit(log_lost_warning);
    post_warning_message(
        {daily_test.node1_dir, daily_test.conference, door_session.caller_name, door_session.sysop_name});
    log_path[0] = '\0';
}

void show_success()
{
    static const char* const banner_rows[] = {
        "                                                      \n",
        "                                                      \n",
        "                   You are Correct!!!                 \n",
        "                                                      \n",
        "                                                      \n",
    };
    door_cls();
    door_printf("\n\n\n\n");
    // The indent is written in colour 0 on 0, so that background 1 lies behind the banner text
    // only and not behind the left margin.
    for (const char* row : banner_rows) {
        door_set_color(0, 0);
        door_printf("             ");
        door_set_color(15, 1);
        door_printf("%s", row);
    }
    door_set_color(4, 0);
    door_printf("\n\n             Returning you to: %s\n", door_session.bbs_name);
}

}  // namespace

void test_outcome(int16_t code)
{
    char stamp[timestamp_size];
    take_timestamp(stamp);
    log_failed = false;
    log_path[0] = '\0';
    switch (code) {
    case outcome_phone_failed:
        door_hangup();
        log_entry("%s\n %s failed to know his Phone Number.\n\n", stamp, daily_test.user_name);
        post_warning();
        break;
    case outcome_birth_date_failed:
        door_hangup();
        log_entry("\n%s\n %s failed to know his Date of Birth.\n\n", stamp, daily_test.user_name);
        post_warning();
        break;
    case outcome_config_unreadable:
        door_printf("Error Opening Configuration file: %s", daily_test.config_file);
        log_entry("\n%s\nError opening configuration file: %s.\n\n", stamp, daily_test.config_file);
        break;
    case outcome_dropfile_unreadable:
        door_printf("Error Opening file: TriBBS.Sys");
        log_entry("\n%s\nError opening file: TriBBS.Sys", stamp);
        break;
    case outcome_passed: show_success(); break;
    default:
        door_printf("General Error %d", code);
        log_entry("%s\nGeneral Error %d", stamp, code);
        break;
    }
    dos_exit(log_failed ? 1 : 0);
}
