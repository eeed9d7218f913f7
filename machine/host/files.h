// DOS paths on the host and the DOS file services behind INT 21h and the
// run-time's streams.
#pragma once
#include <cstdint>
#include <string>

// Maps a DOS path (C:\TRIBBS\MWORK\MCONF.DAT, relative, or a native absolute
// path) to a host path: backslash to slash, the drive letter to the directory
// of its KELV_DRIVE_x setting, each component matched without regard to case
// (an exact match first); a missing last component is kept as spelled.
// Empty when the drive is not mapped.
std::string files_host_path(const char* dos_path);

// Current drive (0 = A) and directory of the DOS model.
int files_current_drive();
bool files_select_drive(int drive);                      // false when not mapped
bool files_current_dir(int drive, char* buf, size_t size); // without drive and leading backslash, as INT 21h/47h
int files_change_dir(const char* dos_path);              // 0 or a DOS error code

// INT 21h/5Ch on a DOS handle: lock or unlock exactly [offset, offset + length).
// 0, or a DOS error code (33 when another process holds the bytes). Never blocks.
int files_lock(int handle, uint32_t offset, uint32_t length, bool lock);

// Back to power-on (test mode): no open files, the start-up directory.
void files_reset();
