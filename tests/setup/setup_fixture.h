// kelvcfg's settings on the machine's test mode, in a fresh directory.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/testing.h"
#include "setup/menu.h"
#include "setup/settings.h"
#include "tests/support/scratch_dir.h"

// The eight lines of a new file.
inline std::vector<std::string> default_lines()
{
    return {"TRIBBS", "C:\\TriBBS", "The UnKnown BBS", "Joe Sysop", "38400", "C:\\TriBBS", "0", "1"};
}

// The new file's lines with one line (from 1) changed.
inline std::vector<std::string> lines_with(int line, const std::string& value)
{
    std::vector<std::string> lines = default_lines();
    lines[size_t(line - 1)] = value;
    return lines;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine_test_reset();
        setup_settings = SetupSettings{};
        setup_copy_field(setup_settings.config_file, sizeof setup_settings.config_file, "Kelv.cfg");
    }

    // kelvcfg from the header on, with the keys typed; the status it ended
    // with (machine_test_keys_exhausted when it waits for more).
    static int run_kelvcfg(const char* keys = "")
    {
        machine_test_type(keys);
        return machine_test_run([] {
            setup_draw_header();
            setup_read_config(setup_settings.config_file);
            setup_menu();
        });
    }

    static std::string columns(int row, int col, size_t count)
    {
        return machine_test_row_text(row).substr(size_t(col - 1), count);
    }

    ScratchDir scratch;
};
