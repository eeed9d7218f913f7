// A local door session on the machine's test mode, in a directory of its own
// that is also drive C:, with the daily test's record empty.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daily_test/daily_test.h"
#include "door/ansi.h"
#include "door/session.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "pc/multitask.h"
#include "pc/video.h"
#include "tests/support/scratch_dir.h"

class DailyFixture : public ::testing::Test {
protected:
    ScratchDir dir;

    void SetUp() override
    {
        machine_test_reset({{"KELV_DRIVE_C", dir.path.c_str()}});
        multitasker_kind = multitasker_none;
        video_init();
        ansi_state = 0;
        ansi_saved_row = 1;
        ansi_saved_col = 1;
        local_fg = 7;
        local_bg = 0;
        status_help_shown = 0;
        door_session = door_session_defaults();
        std::strcpy(door_session.caller_name, "John Doe");
        std::strcpy(door_session.sysop_name, "Joe Sysop");
        std::strcpy(door_session.bbs_name, "The BBS");
        DosTime now = dos_gettime();
        door_session.start_time = {now.hour, now.minute, now.second};
        daily_test = {};
        std::strcpy(daily_test.config_file, "KELV.CFG");
        std::strcpy(daily_test.user_name, "JOHN DOE");
        video_fill(1, 1, video_rows, video_columns, ' ', 7);
        video_cursor_move(1, 1);
    }

    // F9 after the scripted keys: the sysop ends the door with status 0 where
    // the program waits for the next key.
    static void sysop_quits() { machine_test_extended_key(67); }

    // The row that shows the text, 0 when none does.
    static int row_of(const std::string& text)
    {
        for (int row = 1; row <= video_rows; ++row)
            if (machine_test_row_text(row).find(text) != std::string::npos)
                return row;
        return 0;
    }

    static int col_of(const std::string& text)
    {
        int row = row_of(text);
        return row == 0 ? 0 : int(machine_test_row_text(row).find(text)) + 1;
    }

    static int count_rows_with(const std::string& text)
    {
        int count = 0;
        for (int row = 1; row <= video_rows; ++row)
            count += machine_test_row_text(row).find(text) != std::string::npos;
        return count;
    }

    // A TriBBS directory without its files: the posting of a warning stops there.
    std::string empty_tribbs_dir()
    {
        std::filesystem::create_directory(dir.path + "/tribbs");
        return dir.path + "/tribbs";
    }
};
