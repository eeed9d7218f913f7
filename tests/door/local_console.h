// A door session on the machine's test mode with the status line drawn, as
// door_init leaves it, without a configuration or drop file.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "door/ansi.h"
#include "door/session.h"
#include "door/status_line.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "pc/multitask.h"
#include "pc/serial.h"
#include "pc/video.h"

class LocalConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Idle passes give the slice back to the host, which moves the virtual clock on.
    static void start(std::initializer_list<MachineSetting> settings)
    {
        machine_test_reset(settings);
        serial_port = SerialPort{};
        multitasker_kind = multitasker_none;
        multitasker_detect();
        video_init();
        ansi_state = 0;
        status_help_shown = 0;
        door_session = door_session_defaults();
        std::strcpy(door_session.caller_name, "Ann Tester");
        DosTime now = dos_gettime();
        door_session.start_time = {now.hour, now.minute, now.second};
        video_fill(1, 1, video_rows, video_columns, ' ', 7);
        video_cursor_move(1, 1);
        door_status_line();
    }

    static std::string columns(int row, int col, size_t count)
    {
        return machine_test_row_text(row).substr(size_t(col - 1), count);
    }

    // The first row that holds the text, 0 when none does.
    static int row_showing(const std::string& text)
    {
        for (int row = 1; row <= video_rows; ++row)
            if (machine_test_row_text(row).find(text) != std::string::npos)
                return row;
        return 0;
    }

    static bool screen_shows(const std::string& text) { return row_showing(text) != 0; }

    // A text window full of characters and colours that differ from cell to
    // cell, to see a save and repaint put every cell back.
    static uint8_t pattern_char(int row, int col) { return uint8_t('A' + (row * 7 + col) % 26); }
    static uint8_t pattern_attr(int row, int col)
    {
        static const uint8_t attrs[] = {0x07, 0x1E, 0x4F, 0x0A, 0x9C};
        return attrs[(row + col / 9) % 5];
    }

    static void paint_window()
    {
        for (int row = 1; row <= video_window_bottom; ++row)
            for (int col = 1; col <= video_columns; ++col)
                video_put_cell(int16_t(row), int16_t(col), pattern_char(row, col), pattern_attr(row, col));
    }
};
