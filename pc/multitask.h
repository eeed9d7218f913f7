// Giving idle time back to the multitasking environment the door runs under.
#pragma once
#include <cstdint>

constexpr int16_t multitasker_none = 0;  // plain DOS, or nothing recognised
constexpr int16_t multitasker_desqview = 1;
constexpr int16_t multitasker_windows = 2;  // Windows in enhanced mode
constexpr int16_t multitasker_os2_20 = 3;
constexpr int16_t multitasker_os2_21 = 4;  // OS/2 2.1 or later
constexpr int16_t multitasker_host = 5;    // the Linux host itself

extern int16_t multitasker_kind;

// Tries the environments in the order of their kinds; the kind found, 0 when none.
int16_t multitasker_detect();
// Runs the release routine of multitasker_kind; the caller's registers are untouched.
void multitasker_release();
