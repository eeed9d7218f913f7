// The local console with the interpreter's colour and saved position back at
// their start values, for tests that look at cells and attributes.
#pragma once
#include "local_console.h"

class DoorScreenTest : public LocalConsoleTest {
protected:
    void SetUp() override
    {
        LocalConsoleTest::SetUp();
        local_fg = 7;
        local_bg = 0;
        ansi_saved_row = 1;
        ansi_saved_col = 1;
    }

    static void feed(const std::string& bytes)
    {
        for (char c : bytes)
            ansi_local_putc(uint8_t(c));
    }
};
