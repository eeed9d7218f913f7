// DOS error codes of the file services besides those in runtime.h, and the
// run-time's last error, set by its file services.
#pragma once

constexpr int dos_error_invalid_function = 1;
constexpr int dos_error_too_many_open_files = 4;
constexpr int dos_error_invalid_handle = 6;
constexpr int dos_error_insufficient_memory = 8;
constexpr int dos_error_invalid_access = 12;
constexpr int dos_error_not_same_device = 17;
constexpr int dos_error_general_failure = 31;

void dos_set_errno(int code);
