/*
 * Ends the program for every result of the test and every failure to load the caller's data.
 * test_outcome takes the time once, then by its code tells the caller, appends to kelv.log for all
 * but a pass, and after a failed test also hangs up and posts a warning. It reads daily_test and
 * door_session, so the fields a code's text uses must be filled before the call.
 */
#include <cstdarg>
#include <cstdio>

#include "bbsdata/posting.h"
#include "daily_test/daily_test.h"
#include "door/hangup.h"
#include "door/output.h"
#include "door/session.h"
#include "machine/runtime.h"

// With a four-digit year the stamp takes 26 bytes: 24 characters, the line end and the terminating
// zero.
constexpr int timestamp_size = 32;

namespace {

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

// One entry of kelv.log. When the log cannot be written the sysop is told
// and the outcome goes on.
__attribute__((format(printf, 1, 2))) void log_entry(const char* format, ...)
{
    // Append mode keeps the entries of earlier runs.
    DosFile* log = dos_fopen("kelv.log", "at");
    if (!log) {
        dos_printf("\nUnable to write kelv.log!\n");
        return;
    }
    va_list args;
    va_start(args, format);
    dos_vfprintf(log, format, args);
    va_end(args);
    dos_fclose(log);
}

// The warning names the caller as the door session has him, while the log entries use the name
// read from TRIBBS.SYS.
void post_warning()
{
    post_warning_message(
        {daily_test.node1_dir, daily_test.conference, door_session.caller_name, door_session.sysop_name});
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
    switch (code) {
    case outcome_phone_failed:
        // The line is dropped before the log and the message base are written, so anything the
        // caller should read must be sent before this call, as run_quiz does.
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
    // outcome_copy_not_deleted has no case of its own and comes out here as "General Error 99".
    default:
        door_printf("General Error %d", code);
        log_entry("%s\nGeneral Error %d", stamp, code);
        break;
    }
    dos_exit(0);
}
