// Byte-range locks on DOS handles (INT 21h/5Ch): exactly the regions locked,
// as open-file-description locks of the handle's descriptor.
#include "machine/host/files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "machine/host/dos_codes.h"
#include "machine/host/files_internal.h"

namespace {

bool overlaps(const LockedRegion& r, uint32_t offset, uint32_t length)
{
    return offset < uint64_t(r.offset) + r.length && r.offset < uint64_t(offset) + length;
}

int set_region(int fd, short type, uint32_t offset, uint32_t length)
{
    struct flock region { };
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = off_t(offset);
    region.l_len = off_t(length);
    if (fcntl(fd, F_OFD_SETLK, &region) == 0)
        return 0;
    return errno == EAGAIN || errno == EACCES ? dos_error_lock_violation : dos_error_from_host(errno, "");
}

// DOS refuses a lock that overlaps one of the handle's own; fcntl would merge them.
int lock_region(OpenHandle& h, uint32_t offset, uint32_t length)
{
    for (const LockedRegion& r : h.locks) {
        if (overlaps(r, offset, length))
            return dos_error_lock_violation;
    }
    int error = set_region(h.fd, h.writable ? F_WRLCK : F_RDLCK, offset, length);
    if (error == 0)
        h.locks.push_back({offset, length});
    return error;
}

// Only exactly a region that the handle locked can be unlocked.
int unlock_region(OpenHandle& h, uint32_t offset, uint32_t length)
{
    auto found = std::find_if(h.locks.begin(), h.locks.end(),
                              [&](const LockedRegion& r) { return r.offset == offset && r.length == length; });
    if (found == h.locks.end())
        return dos_error_lock_violation;
    int error = set_region(h.fd, F_UNLCK, offset, length);
    if (error == 0)
        h.locks.erase(found);
    return error;
}

}  // namespace

// Open-file-description locks belong to the handle, as DOS locks do under
// SHARE: two handles of one process conflict like two processes. A handle
// opened for reading only can take a read lock only, which other handles
// without write access do not see.
int files_lock(int handle, uint32_t offset, uint32_t length, bool lock)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return dos_error_invalid_handle;
    if (length == 0)
        return dos_error_lock_violation;
    return lock ? lock_region(*open_handle, offset, length) : unlock_region(*open_handle, offset, length);
}
