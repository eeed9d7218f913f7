// Host failures as DOS error codes, and the host's own word on the last one
// for the sysop.
#include "machine/host/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "machine/host/dos_codes.h"
#include "machine/host/files_internal.h"

namespace {

// The host error behind the last DOS error answered, for the sysop's message.
struct HostFailure {
    int dos_error = 0;
    int host_error = 0;
} last_failure;

// The path matters only for ENOENT; callers that work on an open handle pass an empty one.
int dos_error_of(int error, const std::string& host_path)
{
    // Tested before the switch, so EIO and ESTALE become a general failure and the other errors of
    // that group a network error.
    if (file_system_away(error))
        return error == EIO || error == ESTALE ? dos_error_general_failure : dos_error_network;
    switch (error) {
    case ENOENT: {
        // Keeps the slash: "/a/b.txt" gives "/a/", and "/b.txt" gives "/". Without a slash, npos +
        // 1 wraps to 0, the parent is empty and the current directory is checked instead.
        std::string parent = host_path.substr(0, host_path.rfind('/') + 1);
        struct stat st;
        bool parent_is_dir = stat(parent.empty() ? "." : parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        return parent_is_dir ? dos_error_file_not_found : dos_error_path_not_found;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return dos_error_path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
    case ENOTEMPTY:
    case ENXIO:  // a FIFO nobody reads, a device that is not there
        return dos_error_access_denied;
    case EEXIST: return dos_error_file_exists;
    case EMFILE:
    case ENFILE: return dos_error_too_many_open_files;
    case ENOMEM: return dos_error_insufficient_memory;
    case EBADF: return dos_error_invalid_handle;
    case EXDEV: return dos_error_not_same_device;
    case ENOSPC:
    case EDQUOT: return dos_error_disk_full;
    case EINVAL: return dos_error_invalid_function;
    case EBADFD:
    case ENOLCK: return dos_error_lock_lost;
    default: return dos_error_general_failure;
    }
}

}  // namespace

bool file_system_away(int error)
{
    switch (error) {
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOLINK:
    case EIO:
    case ESTALE: return true;
    default: return false;
    }
}

// Overwrites the remembered pair at each call, so files_error_cause can explain only the latest
// failure translated here.
int dos_error_from_host(int error, const std::string& host_path)
{
    last_failure = {dos_error_of(error, host_path), error};
    return last_failure.dos_error;
}

// The three codes answered directly leave last_failure as it was. dos_error_of never yields
// dos_error_not_regular_file, so files_error_cause has no text for it.
int open_error_from_host(int error, const std::string& host_path)
{
    switch (error) {
    case EISDIR:
    case ENXIO:
    case ELOOP: return dos_error_not_regular_file;
    default: return dos_error_from_host(error, host_path);
    }
}

std::string files_error_cause(int dos_error)
{
    // A code that did not come from the last translated failure, such as a sharing violation found
    // by flock, gets an empty answer rather than an unrelated host error.
    if (dos_error == 0 || last_failure.dos_error != dos_error)
        return {};
    int error = last_failure.host_error;
    // A name that is not there says so in the DOS code alone.
    if (error == ENOENT || error == ENOTDIR)
        return {};
    std::string why = std::strerror(error);
    if (file_system_away(error))
        return "the file system does not answer (" + why + ")";
    if (dos_error == dos_error_lock_lost)
        return "the file system lost the lock (" + why + ")";
    return why;
}

void file_errors_reset()
{
    // Both fields return to 0, which files_error_cause answers with an empty string; files_reset
    // calls this after closing the handles.
    last_failure = {};
}
