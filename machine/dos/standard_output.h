// Standard output's bytes: captured in test mode, kept while the terminal is in use.
#pragma once
#include <string>

struct OutputState {
    std::string captured;  // test mode: everything written
    std::string kept;      // for the real standard output once the terminal is back
    bool to_stderr;        // a COM line is the process's standard output: ours goes to standard error
};

extern OutputState standard_output;

void standard_output_power_on(bool stdout_is_line);
// After the terminal is given back: what was kept goes to the real standard output.
void standard_output_release_kept();
// What was kept is no longer on the screen and is not shown again.
void standard_output_forget_kept();
