/*
 * Reads the start-up files line by line and ends the program with status 1 when a line is missing.
 * session_file must be open and session_file_name set before session_read_line is called.
 */
#include "door/session_read.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "door/session.h"
#include "machine/runtime.h"

DosFile* session_file;
char session_line[session_buffer_size];
char session_file_name[session_buffer_size];

void startup_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    dos_vprintf(format, args);
    va_end(args);
    dos_exit(1);
}

char* file_read_line(DosFile* file, char* buffer, int size)
{
    if (dos_feof(file) || !dos_fgets(buffer, size, file))
        return nullptr;
    size_t length = std::strlen(buffer);
    // A last line may come without a line feed; it is then left whole.
    if (length > 0 && buffer[length - 1] == '\n')
        buffer[length - 1] = '\0';
    return buffer;
}

char* session_read_line()
{
    if (!file_read_line(session_file, session_line, session_buffer_size))
        startup_error("\xFE Error reading file: %s!\n\a\a", session_file_name);
    // The next call overwrites this buffer, so a text to be kept must be copied first.
    return session_line;
}

void session_copy_text(char* field, const char* text)
{
    // The field must hold door_text_size bytes: of 100 characters 80 are kept, and the zero goes
    // to field[80].
    size_t length = std::min(std::strlen(text), size_t(door_text_size - 1));
    std::memcpy(field, text, length);
    field[length] = '\0';
}
