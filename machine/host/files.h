// DOS paths on the host and the DOS file services behind INT 21h and the
// run-time's streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Maps a DOS path (C:\TRIBBS\MWORK\MCONF.DAT, relative, or a native absolute
// path) to a host path: backslash to slash, the drive letter to the directory
// of its KELV_DRIVE_x setting, each component matched without regard to case
// (an exact match first); a missing last component is kept as spelled.
// Empty when the drive is not mapped or ".." leaves the root of the drive.
std::string files_host_path(const char* dos_path);

// Current drive (0 = A) and directory of the DOS model.
int files_current_drive();
// One line for the sysop on where the path's drive (or the current one) is on
// the host, and the setting that maps it.
std::string files_drive_note(const char* dos_path);
bool files_select_drive(int drive);                         // false when not mapped
bool files_current_dir(int drive, char* buf, size_t size);  // without drive and leading backslash, as INT 21h/47h
int files_change_dir(const char* dos_path);                 // 0 or a DOS error code

// DOS handles (5 and up) on host files, the services of INT 21h/3Dh-42h,
// 41h, 56h and 5Bh. Results are >= 0, or minus a DOS error code.
struct FilesOpenMode {
    bool read, write;
    bool create;     // made when missing
    bool exclusive;  // only when missing, else error 80
    bool truncate;
    bool append;  // every write goes to the end
};
int files_open(const char* dos_path, FilesOpenMode mode, int share);  // a DosShare
int files_close(int handle);
long files_read(int handle, void* buf, size_t count);
long files_write(int handle, const void* buf, size_t count);  // all of it, or fewer when the disk is full
long files_seek(int handle, long offset, int whence);         // 0 start, 1 current, 2 end; the new position
int files_truncate(int handle, long size);                    // the file's new length, as a write of 0 bytes sets it
int files_remove(const char* dos_path);                       // files only
int files_rename(const char* from, const char* to);           // replaces an existing target
bool files_exists(const char* dos_path);                      // a file or a directory
// The names of the regular files in a directory, in one reading of it: 0 or a DOS error code.
int files_list(const char* dos_dir, std::vector<std::string>& names);
// A new directory: 0, access denied when the name exists, path not found when its parent is missing.
int files_make_dir(const char* dos_path);

// INT 21h/5Ch on a DOS handle: lock or unlock exactly [offset, offset + length).
// 0, or a DOS error code (33 when another process holds the bytes). Never blocks.
int files_lock(int handle, uint32_t offset, uint32_t length, bool lock);

// What the host said of the failure that was answered with this DOS code, as
// the sysop reads it ("the file system does not answer (Transport endpoint is
// not connected)"); empty when it was some other failure's, or a name that is
// not there, which the code says alone.
std::string files_error_cause(int dos_error);

// Back to power-on (test mode): no open files, the start-up directory.
void files_reset();
