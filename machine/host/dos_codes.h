// The codes of DOS that its file services answer in, here and on the host:
// share modes, error codes, seek origins.
#pragma once

// DOS share modes (the high bits of the open mode byte of INT 21h/3Dh).
enum DosShare : int {
    dos_share_compat = 0x00,
    dos_share_deny_all = 0x10,
    dos_share_deny_write = 0x20,
    dos_share_deny_read = 0x30,
    dos_share_deny_none = 0x40,
};

// DOS error codes.
constexpr int dos_error_invalid_function = 1;
constexpr int dos_error_file_not_found = 2;
constexpr int dos_error_path_not_found = 3;
constexpr int dos_error_too_many_open_files = 4;
constexpr int dos_error_access_denied = 5;
constexpr int dos_error_invalid_handle = 6;
constexpr int dos_error_insufficient_memory = 8;
constexpr int dos_error_invalid_access = 12;
constexpr int dos_error_not_same_device = 17;
constexpr int dos_error_general_failure = 31;
constexpr int dos_error_sharing_violation = 32;
constexpr int dos_error_lock_violation = 33;
constexpr int dos_error_disk_full = 39;
// Unexpected network error: the file system behind the name does not answer
// (a network file system whose server or client is away, or a dead mount).
constexpr int dos_error_network = 59;
constexpr int dos_error_file_exists = 80;
// The stand-in's own code, beyond DOS's: the name is there but is no file (a
// directory, a FIFO, a device, a link that leads round in a loop), so no
// amount of waiting opens it.
constexpr int dos_error_not_regular_file = 0xF0;
// The stand-in's own code: the file system says the handle's byte-range locks
// are gone (a network file system that gave them to another client while
// this one was cut off), so nothing written under them is safe.
constexpr int dos_error_lock_lost = 0xF1;

// Seek origins, as INT 21h/42h takes them.
constexpr int dos_seek_set = 0, dos_seek_cur = 1, dos_seek_end = 2;
