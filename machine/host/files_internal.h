// What the files of the DOS file services share: file_paths.cpp (drives and
// the matching of DOS paths on the host), file_handles.cpp (DOS handles and
// the stale reopen), file_locks.cpp (byte-range locks) and file_errors.cpp
// (host failures as DOS error codes). Nothing outside them includes it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A name that another host replaced on a network file system shows as a
// stale handle (ESTALE) to a look-up or a descriptor made before; the name
// is looked up again this many times before the failure stands.
constexpr int stale_attempts = 8;

// --- file_errors.cpp

// What a network file system says while its server is away or its mount is
// dead; a stale handle that stayed stale through the look-ups again.
bool file_system_away(int error);
// Host errno to the DOS error a program would have seen, the host's own
// word on it kept for the message.
int dos_error_from_host(int error, const std::string& host_path);
// An open that found no file under the name: a directory, a FIFO nobody
// reads or a device that is not there (ENXIO), a link loop.
int open_error_from_host(int error, const std::string& host_path);
// No failure answered yet.
void file_errors_reset();

// --- file_paths.cpp

// The last component of a path is matched by the caller (LastName::as_spelled)
// where the access itself tells whether the exact name exists.
enum class LastName { matched, as_spelled };
std::string host_path(const char* dos_path, LastName last);
// Whether an access that failed so may have gone by a remembered directory
// that is no longer there: then the path is matched again.
bool forget_matches(int error);
// An openat in the kept descriptor of the host path's directory.
int open_in_dir(const std::string& host, int flags);
// The entry of dir that differs from the DOS name only in case, the first in
// byte order, other than the one named except; empty when there is none.
std::string match_ignoring_case(const std::string& dir, std::string_view name, std::string_view except = {});
// The host path with its last name as the entry of its directory that
// differs from it only in case; empty when there is no other.
std::string other_case(const std::string& host);
// Back to power-on: no drive selected or left, no matches, no kept directories.
void file_paths_reset();

// --- file_handles.cpp

struct LockedRegion {
    uint32_t offset, length;
};

struct OpenHandle {
    int fd = -1;
    bool writable = false;
    std::vector<LockedRegion> locks;  // as locked, for exact unlocks
    // For a new descriptor on the same name when the file was replaced.
    std::string host_path;
    int reopen_flags = 0;
    int share_lock = 0;
    off_t position = 0;  // where the next read or write goes; -1 after an appending write, until asked
};

// The open handle of a DOS handle; nullptr when it is not open.
OpenHandle* handle_of(int handle);
