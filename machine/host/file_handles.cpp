// DOS handles on host files: opening under a share mode, reads and writes at
// the handle's own position, and a new descriptor on the same name for a file
// that another host replaced (the stale reopen).
#include "machine/host/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "machine/host/dos_codes.h"
#include "machine/host/files_internal.h"

namespace {

constexpr int first_handle = 5;  // after the five standard handles

std::vector<OpenHandle> handles;  // DOS handle = index + first_handle

int add_handle(int fd, bool writable)
{
    size_t index = 0;
    while (index < handles.size() && handles[index].fd >= 0)
        ++index;
    if (index == handles.size())
        handles.emplace_back();
    handles[index].fd = fd;
    handles[index].writable = writable;
    handles[index].locks.clear();
    return int(index) + first_handle;
}

// Share modes other than deny-none become whole-file flock locks, which are
// apart from the fcntl byte-range locks of 5Ch on a local file system.
// Deny-none and compatibility opens take none and so share with everything;
// readers that deny writing share with each other.
int share_lock(int share, const FilesOpenMode& mode)
{
    switch (share) {
    case dos_share_deny_all:
    case dos_share_deny_read: return LOCK_EX;
    case dos_share_deny_write: return mode.write ? LOCK_EX : LOCK_SH;
    default: return 0;
    }
}

bool valid_share(int share)
{
    return share == dos_share_compat || share == dos_share_deny_all || share == dos_share_deny_write ||
        share == dos_share_deny_read || share == dos_share_deny_none;
}

// A descriptor on a regular file, not blocking, with the share mode's lock;
// -1 and errno, or minus a DOS error code in *refused when the file was found
// but is not one to open. The open comes first without creating, so that a
// name that differs only in case is found before a file is made under the
// spelling given.
int open_regular(std::string& host, int flags, int lock, int* refused)
{
    int fd = -1;
    for (int attempt = 0; attempt < stale_attempts; ++attempt) {
        if (flags & O_EXCL) {
            // Only a name that no entry has in any case is made: one made
            // beside a name that differs in case goes again.
            fd = open_in_dir(host, flags);
            size_t slash = host.rfind('/');
            std::string name = host.substr(slash + 1);
            if (fd >= 0 && !match_ignoring_case(host.substr(0, slash + 1), name, name).empty()) {
                unlink(host.c_str());
                close(fd);
                errno = EEXIST;
                return -1;
            }
        } else {
            fd = open_in_dir(host, flags & ~O_CREAT);
            if (fd < 0 && errno == ENOENT) {
                std::string other = other_case(host);
                if (!other.empty()) {
                    host = other;
                    fd = open_in_dir(host, flags & ~O_CREAT);
                } else if (flags & O_CREAT) {
                    fd = open_in_dir(host, flags);
                } else {
                    errno = ENOENT;
                }
            }
        }
        if (fd < 0) {
            if (errno == ESTALE)
                continue;
            return -1;
        }
        struct stat st;
        st.st_mode = S_IFREG;  // what an exclusive open has just made
        if (!(flags & O_EXCL) && fstat(fd, &st) != 0) {
            int error = errno;
            close(fd);
            if (error == ESTALE)
                continue;
            errno = error;
            return -1;
        }
        int error = 0;
        if (!S_ISREG(st.st_mode))  // a directory, or a FIFO or device that may never end
            error = dos_error_not_regular_file;
        else if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0)  // blocking from here on
            error = dos_error_from_host(errno, host);
        else if (lock && flock(fd, lock | LOCK_NB) != 0)
            error = errno == EWOULDBLOCK ? dos_error_sharing_violation : dos_error_from_host(errno, host);
        if (error) {
            close(fd);
            *refused = error;
            return -1;
        }
        return fd;
    }
    return -1;  // ESTALE every time
}

// A new descriptor on the handle's name, for a file that another host
// replaced; the handle's position stays. Only a handle without byte-range
// locks moves over: its locks belong to the old descriptor.
bool reopen_fresh(OpenHandle& h)
{
    if (!h.locks.empty() || h.host_path.empty())
        return false;
    int refused = 0;
    std::string path = h.host_path;
    int fd = open_regular(path, h.reopen_flags, h.share_lock, &refused);
    if (fd < 0)
        return false;
    close(h.fd);
    h.fd = fd;
    return true;
}

}  // namespace

OpenHandle* handle_of(int handle)
{
    size_t index = size_t(handle - first_handle);
    if (handle < first_handle || index >= handles.size() || handles[index].fd < 0)
        return nullptr;
    return &handles[index];
}

int files_open(const char* dos_path, FilesOpenMode mode, int share)
{
    if (!valid_share(share) || (!mode.read && !mode.write))
        return -dos_error_invalid_access;

    // Not blocking: a FIFO or a device must not hold the open up.
    int flags = O_CLOEXEC | O_NONBLOCK | (mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY);
    if (mode.create || mode.exclusive)
        flags |= O_CREAT;
    if (mode.exclusive)
        flags |= O_EXCL;
    if (mode.append)
        flags |= O_APPEND;
    int lock = share_lock(share, mode);

    // The share check comes before truncating, so a denied open changes nothing.
    std::string host;
    int fd = -1, refused = 0;
    for (int pass = 0; pass < 2 && fd < 0 && !refused; ++pass) {
        host = host_path(dos_path, LastName::as_spelled);
        if (host.empty())
            return -dos_error_path_not_found;
        fd = open_regular(host, flags, lock, &refused);
        if (fd < 0 && !refused && !forget_matches(errno))
            break;
    }
    if (fd < 0)
        return -(refused ? refused : open_error_from_host(errno, host));
    if (mode.truncate && ftruncate(fd, 0) != 0) {
        int error = dos_error_from_host(errno, host);
        close(fd);
        return -error;
    }
    int handle = add_handle(fd, mode.write);
    OpenHandle& h = *handle_of(handle);
    h.host_path = host;
    h.reopen_flags = flags & ~(O_CREAT | O_EXCL);
    h.share_lock = lock;
    h.position = 0;
    return handle;
}

int files_close(int handle)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    int result = close(open_handle->fd) == 0 || errno == EINTR ? 0 : -dos_error_from_host(errno, "");
    open_handle->fd = -1;
    open_handle->locks.clear();
    return result;
}

namespace {

// Reads and writes go to the handle's own position (pread, pwrite), so that a
// seek is a number kept here and costs the file system nothing. Writes of an
// appending handle go to the end, and its position is asked for afterwards.
bool known_position(OpenHandle& h)
{
    if (h.position < 0)
        h.position = lseek(h.fd, 0, SEEK_CUR);
    return h.position >= 0;
}

}  // namespace

long files_read(int handle, void* buf, size_t count)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    if (!known_position(*open_handle))
        return -dos_error_from_host(errno, "");
    for (int stale = 0;;) {
        ssize_t n = pread(open_handle->fd, buf, count, open_handle->position);
        if (n >= 0) {
            open_handle->position += n;
            return long(n);
        }
        int error = errno;
        if (error == EINTR || (error == ESTALE && ++stale < stale_attempts && reopen_fresh(*open_handle)))
            continue;
        return -dos_error_from_host(error, "");
    }
}

long files_write(int handle, const void* buf, size_t count)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    bool append = open_handle->reopen_flags & O_APPEND;
    if (!append && !known_position(*open_handle))
        return -dos_error_from_host(errno, "");
    const char* bytes = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = append ? write(open_handle->fd, bytes + done, count - done)
                           : pwrite(open_handle->fd, bytes + done, count - done, open_handle->position + off_t(done));
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (done > 0 || n == 0 || errno == ENOSPC || errno == EDQUOT) {
            break;  // a full disk shows as a short write, as under DOS
        } else {
            return -dos_error_from_host(errno, "");
        }
    }
    open_handle->position = append ? -1 : open_handle->position + off_t(done);
    return long(done);
}

long files_seek(int handle, long offset, int whence)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    off_t target = -1;
    if (whence == dos_seek_end) {
        target = lseek(open_handle->fd, offset, SEEK_END);  // the file's length, from the file system
        if (target < 0)
            return -dos_error_from_host(errno, "");
    } else if (whence == dos_seek_set) {
        target = offset;
    } else if (whence == dos_seek_cur) {
        if (!known_position(*open_handle))
            return -dos_error_from_host(errno, "");
        target = open_handle->position + offset;
    } else {
        return -dos_error_invalid_function;
    }
    if (target < 0)
        return -dos_error_invalid_function;
    open_handle->position = target;
    return long(target);
}

int files_truncate(int handle, long size)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    return ftruncate(open_handle->fd, off_t(size)) == 0 ? 0 : -dos_error_from_host(errno, "");
}

void files_reset()
{
    file_paths_reset();
    for (OpenHandle& open_handle : handles) {
        if (open_handle.fd >= 0)
            close(open_handle.fd);
    }
    handles.clear();
    file_errors_reset();
}
