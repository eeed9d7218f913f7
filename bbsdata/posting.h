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
// conditions end the program with status 1 (bbs_fatal_text says why), within
// the bounded waits of the data-file layer, after taking back what a message
// that is not whole had put into the base.
void post_warning_message(const WarningMessage& message);
// Whether the message of this run is in the base: its header written, even
// where a counter after it could not be raised.
bool posting_message_in_base();
