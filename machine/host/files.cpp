#include "machine/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/settings.h"
#include "machine/host/dos_codes.h"

namespace {

constexpr int drive_count = 26;
constexpr int drive_c = 2;
constexpr int first_handle = 5;  // after the five standard handles

struct LockedRegion {
    uint32_t offset, length;
};

struct OpenHandle {
    int fd = -1;
    bool writable = false;
    std::vector<LockedRegion> locks;  // as locked, for exact unlocks
};

// A drive's setting and the canonical directory it named when first seen, so
// that a relative setting does not move with the current directory.
struct DriveRoot {
    std::string setting;
    std::string dir;
};

struct FilesState {
    std::vector<OpenHandle> handles;    // DOS handle = index + first_handle
    int selected_drive = -1;            // decides between drives that all contain the directory
    std::string left_dir[drive_count];  // host directory of each drive when it was left
    DriveRoot roots[drive_count];
};

FilesState files;

// Host errno to the DOS error a program would have seen.
int dos_error_from_host(int error, const std::string& host_path)
{
    switch (error) {
    case ENOENT: {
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
    default: return dos_error_general_failure;
    }
}

// An open that found no file under the name: a directory, a FIFO nobody
// reads or a device that is not there (ENXIO), a link loop.
int open_error_from_host(int error, const std::string& host_path)
{
    switch (error) {
    case EISDIR:
    case ENXIO:
    case ELOOP: return dos_error_not_regular_file;
    default: return dos_error_from_host(error, host_path);
    }
}

std::string host_cwd()
{
    char* dir = getcwd(nullptr, 0);
    if (!dir)
        return {};
    std::string result = dir;
    std::free(dir);
    return result;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_within(const std::string& root, const std::string& path)
{
    if (path.empty() || root.empty())
        return false;
    if (root == "/")
        return path[0] == '/';
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// The canonical host directory of a mapped drive; empty when not mapped.
const std::string& mapped_root(int drive)
{
    char name[] = "KELV_DRIVE_?";
    name[sizeof name - 2] = char('A' + drive);
    const char* setting = setting_get(name);
    DriveRoot& root = files.roots[drive];
    std::string value = setting ? setting : "";
    if (value != root.setting || (root.dir.empty() && !value.empty())) {
        root.setting = value;
        root.dir.clear();
        if (char* real = value.empty() ? nullptr : realpath(value.c_str(), nullptr)) {
            if (is_dir(real))
                root.dir = real;
            std::free(real);
        }
    }
    return root.dir;
}

// When the current directory lies in no mapped drive, the current drive is
// the first unmapped letter from C, standing for the host root. It names the
// root only while it is the current drive or was it earlier in the run (so
// that a saved drive and directory can be restored); otherwise unmapped
// letters do not exist.
int outside_drive()
{
    for (int i = 0; i < drive_count; ++i) {
        int drive = (drive_c + i) % drive_count;
        if (mapped_root(drive).empty())
            return drive;
    }
    return drive_c;  // every letter is mapped: none is left for the host root
}

int current_drive_of(const std::string& cwd)
{
    int selected = files.selected_drive;
    if (selected >= 0 && path_within(mapped_root(selected), cwd))
        return selected;
    int best = -1;
    size_t best_length = 0;
    for (int drive = 0; drive < drive_count; ++drive) {
        const std::string& root = mapped_root(drive);
        if (path_within(root, cwd) && (best < 0 || root.size() > best_length)) {
            best = drive;
            best_length = root.size();
        }
    }
    return best >= 0 ? best : outside_drive();
}

// The host directory that paths on the drive start from; empty when the drive
// does not exist.
std::string drive_root(int drive, int current)
{
    const std::string& root = mapped_root(drive);
    if (!root.empty())
        return root;
    bool outside = drive == outside_drive() && (drive == current || !files.left_dir[drive].empty());
    return outside ? "/" : "";
}

// The drive's current directory on the host.
std::string drive_dir(int drive, int current, const std::string& cwd)
{
    if (drive == current)
        return cwd;
    std::string root = drive_root(drive, current);
    const std::string& left = files.left_dir[drive];
    return path_within(root, left) ? left : root;
}

std::string join(const std::string& dir, std::string_view name)
{
    std::string path = dir;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The entry of dir that the DOS name stands for: an exact match, else the
// first (in byte order) that differs only in case, else the name as spelled.
std::string match_entry(const std::string& dir, std::string_view name)
{
    struct stat st;
    if (lstat(join(dir, name).c_str(), &st) == 0)
        return std::string(name);
    std::string found;
    if (DIR* entries = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(entries)) {
            if (same_ignoring_case(entry->d_name, name) && (found.empty() || found > entry->d_name))
                found = entry->d_name;
        }
        closedir(entries);
    }
    return found.empty() ? std::string(name) : found;
}

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

int drive_letter(const char* dos_path)
{
    if (std::isalpha(static_cast<unsigned char>(dos_path[0])) && dos_path[1] == ':')
        return std::toupper(static_cast<unsigned char>(dos_path[0])) - 'A';
    return -1;
}

OpenHandle* handle_of(int handle)
{
    size_t index = size_t(handle - first_handle);
    if (handle < first_handle || index >= files.handles.size() || files.handles[index].fd < 0)
        return nullptr;
    return &files.handles[index];
}

int add_handle(int fd, bool writable)
{
    size_t index = 0;
    while (index < files.handles.size() && files.handles[index].fd >= 0)
        ++index;
    if (index == files.handles.size())
        files.handles.emplace_back();
    files.handles[index].fd = fd;
    files.handles[index].writable = writable;
    files.handles[index].locks.clear();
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

std::string files_host_path(const char* dos_path)
{
    if (!dos_path || !*dos_path)
        return {};
    std::string cwd = host_cwd();
    int current = current_drive_of(cwd);
    std::string_view rest = dos_path;
    std::string root, dir;
    if (int drive = drive_letter(dos_path); drive >= 0) {
        rest.remove_prefix(2);
        root = drive_root(drive, current);
        if (root.empty())
            return {};
        dir = !rest.empty() && is_separator(rest[0]) ? root : drive_dir(drive, current, cwd);
    } else if (rest[0] == '/') {
        root = dir = "/";
    } else {
        root = drive_root(current, current);
        dir = rest[0] == '\\' ? root : cwd;
    }
    if (dir.empty())
        return {};

    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        std::string_view name = rest.substr(0, end);
        rest.remove_prefix(end < rest.size() ? end + 1 : end);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (dir == root)
                return {};
            dir.erase(dir.rfind('/'));
            if (dir.empty())
                dir = "/";
            continue;
        }
        dir = join(dir, match_entry(dir, name));
    }
    return dir;
}

int files_current_drive()
{
    return current_drive_of(host_cwd());
}

std::string files_drive_note(const char* dos_path)
{
    int drive = drive_letter(dos_path);
    if (drive < 0)
        drive = files_current_drive();
    const std::string letter(1, char('A' + drive));
    const std::string setting = "KELV_DRIVE_" + letter;
    const std::string& root = mapped_root(drive);
    if (!root.empty())
        return "Drive " + letter + ": is " + root + " (" + setting + ").";
    if (drive_root(drive, files_current_drive()) == "/")
        return "Drive " + letter + ": is the host's root directory: set " + setting + " to the BBS's directory.";
    return "Drive " + letter + ": is not mapped: set " + setting + " to the BBS's directory.";
}

bool files_select_drive(int drive)
{
    if (drive < 0 || drive >= drive_count)
        return false;
    std::string cwd = host_cwd();
    int current = current_drive_of(cwd);
    if (drive == current)
        return true;
    std::string root = drive_root(drive, current);
    if (root.empty())
        return false;
    std::string target = drive_dir(drive, current, cwd);
    if (chdir(target.c_str()) != 0 && (target == root || chdir(root.c_str()) != 0))
        return false;
    files.left_dir[current] = cwd;
    files.selected_drive = drive;
    return true;
}

bool files_current_dir(int drive, char* buf, size_t size)
{
    if (drive < 0 || drive >= drive_count || !buf)
        return false;
    std::string cwd = host_cwd();
    int current = current_drive_of(cwd);
    std::string root = drive_root(drive, current);
    if (root.empty())
        return false;
    std::string dir = drive_dir(drive, current, cwd);
    if (!path_within(root, dir))
        return false;
    std::string relative = dir.substr(root == "/" ? 1 : root.size());
    if (!relative.empty() && relative[0] == '/')
        relative.erase(0, 1);
    for (char& c : relative) {
        if (c == '/')
            c = '\\';
    }
    if (relative.size() >= size)
        return false;
    std::memcpy(buf, relative.c_str(), relative.size() + 1);
    return true;
}

int files_change_dir(const char* dos_path)
{
    std::string host = files_host_path(dos_path);
    if (host.empty())
        return dos_error_path_not_found;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return errno == EACCES ? dos_error_access_denied : dos_error_path_not_found;
    if (!S_ISDIR(st.st_mode))
        return dos_error_path_not_found;
    std::string cwd = host_cwd();
    int before = current_drive_of(cwd);
    if (chdir(host.c_str()) != 0)
        return dos_error_from_host(errno, host);
    if (int drive = drive_letter(dos_path); drive >= 0)
        files.selected_drive = drive;
    if (files_current_drive() != before)
        files.left_dir[before] = cwd;
    return 0;
}

int files_open(const char* dos_path, FilesOpenMode mode, int share)
{
    if (!valid_share(share) || (!mode.read && !mode.write))
        return -dos_error_invalid_access;
    std::string host = files_host_path(dos_path);
    if (host.empty())
        return -dos_error_path_not_found;

    // Not blocking: a FIFO or a device must not hold the open up.
    int flags = O_CLOEXEC | O_NONBLOCK | (mode.read && mode.write ? O_RDWR : mode.write ? O_WRONLY : O_RDONLY);
    if (mode.create || mode.exclusive)
        flags |= O_CREAT;
    if (mode.exclusive)
        flags |= O_EXCL;
    if (mode.append)
        flags |= O_APPEND;
    int fd = open(host.c_str(), flags, 0666);
    if (fd < 0)
        return -open_error_from_host(errno, host);

    // The share check comes before truncating, so a denied open changes nothing.
    struct stat st;
    int error = 0;
    int lock = share_lock(share, mode);
    if (fstat(fd, &st) != 0)
        error = dos_error_from_host(errno, host);
    else if (!S_ISREG(st.st_mode))  // a directory, or a FIFO or device that may never end
        error = dos_error_not_regular_file;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = dos_error_from_host(errno, host);
    else if (lock && flock(fd, lock | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? dos_error_sharing_violation : dos_error_from_host(errno, host);
    else if (mode.truncate && ftruncate(fd, 0) != 0)
        error = dos_error_from_host(errno, host);
    if (error) {
        close(fd);
        return -error;
    }
    return add_handle(fd, mode.write);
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

long files_read(int handle, void* buf, size_t count)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    for (;;) {
        ssize_t n = read(open_handle->fd, buf, count);
        if (n >= 0)
            return long(n);
        if (errno != EINTR)
            return -dos_error_from_host(errno, "");
    }
}

long files_write(int handle, const void* buf, size_t count)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    const char* bytes = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(open_handle->fd, bytes + done, count - done);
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
    return long(done);
}

long files_seek(int handle, long offset, int whence)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    int host_whence = whence == dos_seek_set ? SEEK_SET
        : whence == dos_seek_cur             ? SEEK_CUR
        : whence == dos_seek_end             ? SEEK_END
                                             : -1;
    if (host_whence < 0)
        return -dos_error_invalid_function;
    off_t position = lseek(open_handle->fd, offset, host_whence);
    return position < 0 ? -dos_error_from_host(errno, "") : long(position);
}

int files_truncate(int handle, long size)
{
    OpenHandle* open_handle = handle_of(handle);
    if (!open_handle)
        return -dos_error_invalid_handle;
    return ftruncate(open_handle->fd, off_t(size)) == 0 ? 0 : -dos_error_from_host(errno, "");
}

int files_remove(const char* dos_path)
{
    std::string host = files_host_path(dos_path);
    if (host.empty())
        return -dos_error_path_not_found;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return -dos_error_from_host(errno, host);
    if (S_ISDIR(st.st_mode))
        return -dos_error_access_denied;
    return unlink(host.c_str()) == 0 ? 0 : -dos_error_from_host(errno, host);
}

int files_rename(const char* from, const char* to)
{
    std::string host_from = files_host_path(from);
    std::string host_to = files_host_path(to);
    if (host_from.empty() || host_to.empty())
        return -dos_error_path_not_found;
    if (rename(host_from.c_str(), host_to.c_str()) == 0)
        return 0;
    int error = errno;
    struct stat st;
    // Name the side that is missing.
    if (error == ENOENT && lstat(host_from.c_str(), &st) != 0)
        return -dos_error_from_host(error, host_from);
    return -dos_error_from_host(error, host_to);
}

bool files_exists(const char* dos_path)
{
    std::string host = files_host_path(dos_path);
    struct stat st;
    return !host.empty() && stat(host.c_str(), &st) == 0;
}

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

void files_reset()
{
    for (OpenHandle& open_handle : files.handles) {
        if (open_handle.fd >= 0)
            close(open_handle.fd);
    }
    files = FilesState{};
}

int files_make_dir(const char* dos_path)
{
    std::string host = files_host_path(dos_path);
    if (host.empty())
        return dos_error_path_not_found;
    if (mkdir(host.c_str(), 0777) == 0)
        return 0;
    return errno == ENOENT || errno == ENOTDIR ? dos_error_path_not_found : dos_error_access_denied;
}
