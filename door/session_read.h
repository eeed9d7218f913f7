// Reading the start-up files. The configuration reader and the drop-file
// readers share one open file, one line buffer and the name of the file,
// which the "Error reading file" message shows; only one file is open at a time.
#pragma once

struct DosFile;

constexpr int session_buffer_size = 256;

extern DosFile* session_file;
extern char session_line[session_buffer_size];
extern char session_file_name[session_buffer_size];

// One line of at most size - 1 characters without its line feed; nullptr
// when the file's end was already reached or nothing could be read.
char* file_read_line(DosFile* file, char* buffer, int size);

// The next line of session_file in session_line; ends the program with the
// "Error reading file" message when there is none.
char* session_read_line();

// A start-up error: the message on standard output, exit status 1.
[[noreturn]] void startup_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies a text into a DoorSession text field, cut to 80 characters.
void session_copy_text(char* field, const char* text);
