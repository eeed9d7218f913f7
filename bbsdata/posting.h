// Posting the warning message of a failed test into the TriBBS message base.
#pragma once
#include <cstdint>

struct WarningMessage {
    const char* node1_dir;    // TriBBS directory (configuration line 6)
    int16_t conference;       // configuration line 8
    const char* caller_name;  // recipient, as the caller logged on
    const char* sysop_name;   // sender
};

// Prints "Warning Inserted into Message Base!\n" and returns; fatal
// conditions end the program with status 1.
void post_warning_message(const WarningMessage& message);
