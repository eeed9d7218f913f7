#include <cstdio>
#include <cstring>

#include "bbsdata/strings.h"
#include "daily_test/daily_test.h"
#include "door/session.h"
#include "machine/runtime.h"
#include "pc/command.h"

DailyTest daily_test;

constexpr int dropfile_read_size = daily_text_size;
constexpr int temp_name_size = 16;

namespace {

// Copies TRIBBS.SYS from the node directory into a new file of its own in
// the current directory. Without a copy no file is left, so that the open
// that follows fails.
bool copy_dropfile(const char* node_dir, char* temp_name)
{
    if (!dos_make_temp(temp_name, temp_name_size))
        return false;
    char source[daily_text_size + sizeof "\\tribbs.sys"];
    std::snprintf(source, sizeof source, "%s\\tribbs.sys", node_dir);
    if (command_copy(source, temp_name) != 0) {
        dos_remove(temp_name);
        return false;
    }
    return true;
}

// Lines 1-10 of the copy: the caller's name and birth date.
void read_dropfile_copy(DosFile* file)
{
    char ignored[dropfile_read_size];
    dos_fgets(ignored, dropfile_read_size, file);
    dos_fgets(daily_test.user_name, dropfile_read_size, file);
    strip_newline(daily_test.user_name);
    for (int line = 3; line <= 9; ++line)
        dos_fgets(ignored, dropfile_read_size, file);
    dos_fgets(daily_test.birth_date, dropfile_read_size, file);
}

}  // namespace

void load_caller_data(const char* config_file)
{
    // The configuration file.
    DailyConfig config;
    if (!daily_config_read(config_file, config))
        test_outcome(outcome_config_unreadable);
    std::strcpy(daily_test.node1_dir, config.node1_dir);
    daily_test.conference = config.conference;

    // The names without their padding blanks.
    trim_blanks(door_session.sysop_name);
    trim_blanks(door_session.bbs_name);

    // A copy of TRIBBS.SYS.
    char temp_name[temp_name_size] = "";
    bool copied = copy_dropfile(config.node_dir, temp_name);

    // The caller's lines from the copy.
    DosFile* file = copied ? dos_fopen(temp_name, "rt") : nullptr;
    if (!file)
        test_outcome(outcome_dropfile_unreadable);
    read_dropfile_copy(file);

    // The copy goes.
    dos_fclose(file);
    if (dos_remove(temp_name) != 0)
        test_outcome(outcome_copy_not_deleted);
}
