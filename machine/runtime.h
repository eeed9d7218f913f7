// The DOS C run-time that the programs are written against: streams with
// share modes and DOS text mode, files, time, rand, delay, exit handlers,
// standard output and console line input. Paths are DOS paths.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "machine/cpu.h"
#include "machine/host/dos_codes.h"

struct DosFile;

constexpr int dos_eof = -1;

// Modes as in C: "r", "w", "a", "r+", "w+", "a+", each with "t" (text, the
// default) or "b" (binary). Text mode reads CR LF as LF and stops at Ctrl-Z,
// and writes LF as CR LF. nullptr on failure, with dos_errno() set.
DosFile* dos_fopen(const char* path, const char* mode);
DosFile* dos_fsopen(const char* path, const char* mode, int share);
// Opens only when the file does not exist yet (created exclusively).
DosFile* dos_fcreate_new(const char* path, const char* mode, int share);
int dos_fclose(DosFile* f);
int dos_fgetc(DosFile* f);

// The bytes a reading stream holds that need no translation (no CR and no
// Ctrl-Z of a text stream), which getc takes without a call, as a DOS
// compiler's getc macro does. A stream begins with it.
struct DosReadAhead {
    const uint8_t* next;
    const uint8_t* end;
};

inline int dos_getc(DosFile* f)
{
    DosReadAhead* ahead = reinterpret_cast<DosReadAhead*>(f);
    if (f && ahead->next != ahead->end)
        return *ahead->next++;
    return dos_fgetc(f);
}
char* dos_fgets(char* buf, int size, DosFile* f);
int dos_fputc(int c, DosFile* f);
int dos_fputs(const char* s, DosFile* f);
int dos_fprintf(DosFile* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
int dos_vfprintf(DosFile* f, const char* format, va_list args);
size_t dos_fread(void* buf, size_t size, size_t count, DosFile* f);
size_t dos_fwrite(const void* buf, size_t size, size_t count, DosFile* f);
int dos_fseek(DosFile* f, long offset, int whence);
long dos_ftell(DosFile* f);
int dos_feof(DosFile* f);
int dos_fflush(DosFile* f);
int dos_fileno(DosFile* f);  // the DOS handle, for INT 21h calls on the file
// The file cut back (or extended) to size bytes, as chsize does; 0 or -1.
int dos_chsize(DosFile* f, long size);
void dos_fcloseall();

int dos_errno();  // DOS error code of the last failed run-time call
// What the host said of the last failure answered with this DOS error code,
// by the run-time or by INT 21h, for the sysop ("the file system does not
// answer (Transport endpoint is not connected)"); empty when the code says it
// all (a name that is not there) or the failure was not the host's.
const char* dos_error_cause(int code);

bool dos_file_exists(const char* path);
int dos_remove(const char* path);                     // 0 or -1
int dos_rename(const char* from, const char* to);     // 0 or -1; replaces an existing target
int dos_copy_file(const char* from, const char* to);  // 0 or -1; byte for byte, written beside and renamed
int dos_mkdir(const char* path);                      // 0 or -1; INT 21h/39h
// Calls each with the name of every file in the directory, as a search for
// *.* (INT 21h/4Eh-4Fh) finds them: one reading of the directory, however
// many names. 0, or -1 with dos_errno() set when it cannot be read.
int dos_each_file(const char* dir, void (*each)(const char* name, void* data), void* data);
// Makes a new file name in the current directory and creates the file
// exclusively (empty). Writes the name (at most 12 characters) into name.
bool dos_make_temp(char* name, size_t size);
// As INT 21h/5Ah: creates a file under a name no file has yet in the
// directory dir (a DOS path ending in a separator or a drive, or empty for
// the current directory), exclusively, so that nothing already there, a link
// among them, is ever opened; opens it as a stream in the mode ("w", "wb"...)
// and writes its path (dir and at most 12 characters) into path.
DosFile* dos_fcreate_unique(const char* dir, const char* mode, char* path, size_t size);

// Current drive (0 = A) and directory, through INT 21h.
int dos_getdisk();
void dos_setdisk(int drive);
bool dos_getcwd(char* buf, size_t size);  // "C:\TRIBBS" style
int dos_chdir(const char* path);          // 0 or -1; a drive letter in the path also selects the drive

// Time.
struct DosTm {
    int sec, min, hour;   // 0-59, 0-59, 0-23
    int mday, mon, year;  // 1-31, 0-11, full year
    int wday, yday;       // 0 = Sunday; 0-365
};
long dos_time();  // calendar seconds since 1970, local clock of the machine
DosTm dos_localtime(long t);
struct DosTime {
    uint8_t hour, minute, second, hundredths;
};
struct DosDate {
    uint16_t year;
    uint8_t month, day, weekday;
};
DosTime dos_gettime();  // INT 21h/2Ch
DosDate dos_getdate();  // INT 21h/2Ah
long dos_clock();       // processor ticks since start, 18.2 per second
constexpr double dos_clocks_per_sec = 18.2;
void dos_delay(unsigned milliseconds);  // the machine keeps running meanwhile

// 0-32767.
int dos_rand();
void dos_srand(unsigned seed);

// Interrupt vectors, through INT 21h/35h and 25h.

FarPtr dos_getvect(uint8_t vector);
void dos_setvect(uint8_t vector, FarPtr handler);

int dos_atexit(void (*handler)());
// A section that termination must not cut, as a program holds off Ctrl-Break
// under DOS: a termination signal that comes meanwhile ends the program at
// the first entry point after the release. Holds nest.
void dos_hold_termination();
void dos_release_termination();
[[noreturn]] void dos_exit(int status);

// Standard output: at the cursor on the local screen, as under DOS, and to
// the real standard output once the terminal is given back.
int dos_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int dos_vprintf(const char* format, va_list args);
int dos_putchar(int c);
int dos_fputs_stdout(const char* s);
// Console line input with echo and Backspace editing, up to Enter; the line
// end is removed. nullptr when the console has reached the end of its input.
char* dos_gets(char* buf, size_t size);

// The sysop's interactive shell on the local console; returns its exit status,
// or -1 when it could not be started.
int dos_run_shell();
