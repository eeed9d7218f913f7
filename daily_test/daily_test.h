// The Daily Test: the caller proves who he is by typing his phone number or
// his birth date through a mask, with three tries.
#pragma once
#include <cstdint>

constexpr int daily_text_size = 81;          // 80 characters and the terminating zero
constexpr int daily_config_name_size = 256;  // as long as the door's configuration reader takes
constexpr int daily_entry_size = 20;

struct DailyTest {
    char config_file[daily_config_name_size];
    char node1_dir[daily_text_size];   // configuration line 6
    int16_t conference;                // configuration line 8
    char user_name[daily_text_size];   // TRIBBS.SYS line 2
    char birth_date[daily_text_size];  // TRIBBS.SYS line 10, as read
    char entry[daily_entry_size];      // the caller's answer
};

extern DailyTest daily_test;

// Configuration lines 2, 6 and 8 as the daily test reads them (80 characters
// per line; fields of missing lines stay empty).
struct DailyConfig {
    char node_dir[daily_text_size];   // line 2, where TRIBBS.SYS lies
    char node1_dir[daily_text_size];  // line 6
    int16_t conference;               // line 8
};

// False when the file cannot be opened.
bool daily_config_read(const char* path, DailyConfig& config);

// Fills DailyTest from the configuration and a copy of TRIBBS.SYS; every
// failure ends the program through test_outcome.
void load_caller_data(const char* config_file);

void show_title_screen();
[[noreturn]] void run_daily_test();
// Reads one answer of length characters into DailyTest.entry, typing the
// separator for the caller at its two positions.
void masked_entry(int16_t length, char separator, int16_t first_separator, int16_t second_separator);

// Outcome codes.
constexpr int16_t outcome_phone_failed = 1;
constexpr int16_t outcome_birth_date_failed = 2;
constexpr int16_t outcome_config_unreadable = 3;
constexpr int16_t outcome_dropfile_unreadable = 4;
constexpr int16_t outcome_passed = 5;
constexpr int16_t outcome_copy_not_deleted = 99;

// Shows the outcome, logs it to kelv.log, posts the warning after a failed
// test, and ends the program with status 0.
[[noreturn]] void test_outcome(int16_t code);
