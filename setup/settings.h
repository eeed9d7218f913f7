// The settings kelvcfg edits, and the configuration file that holds them.
#pragma once
#include <cstddef>
#include <cstdint>

struct SetupSettings {
    char this_node_dir[80];  // line 2
    char bbs_name[80];       // line 3
    char sysop_name[80];     // line 4
    char locked_baud[20];    // line 5
    char node1_dir[80];      // line 6
    uint16_t reserved;       // line 7
    int16_t conference;      // line 8
    char config_file[20];
};

extern SetupSettings setup_settings;

// Loads the file into setup_settings; a file that cannot be opened gets the
// defaults, written at once.
void setup_read_config(const char* name);
// Writes all eight lines; the old file stays whole until the new one is.
void setup_write_config(const char* name);

// Copies src into a field of the given size, shortened to fit.
void setup_copy_field(char* field, size_t size, const char* src);
// A decimal number in 16 bits: leading white space, a sign, the digits up to
// the first other character; none gives 0.
uint16_t setup_decimal(const char* text);
