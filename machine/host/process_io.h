// The process's own standard streams and its end.
#pragma once
#include <cstddef>
#include <string>

// The program's CP437 text; shown as UTF-8 on a terminal of a UTF-8 locale.
void process_write_stdout(const char* bytes, size_t count);
void process_write_stderr(const char* bytes, size_t count);
void process_report(const std::string& line);  // one line on standard error
// Standard output (1) or error (2) is the caller's line: nothing the process
// writes of its own goes there from now on.
void process_keep_off(int stream);
constexpr int process_input_end = -1;
constexpr int process_input_interrupted = -2;
// One byte of standard input, unbuffered: 0-255, or one of the two above.
int process_read_stdin_byte();
[[noreturn]] void process_exit(int status);
