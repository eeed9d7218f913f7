#include "machine/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "machine/host/settings.h"
#include "machine/host/dos_codes.h"

namespace {

constexpr int drive_count = 26;
constexpr int drive_c = 2;
constexpr int first_handle = 5;  // after the five standard handles

// A name that another host replaced on a network file system shows as a
// stale handle (ESTALE) to a look-up or a descriptor made before; the name
// is looked up again this many times before the failure stands.
constexpr int stale_attempts = 8;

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
    // Directories of DOS paths as matched on the host: (host parent, "/",
    // DOS name) to the entry's host name. Forgotten when an access meets a
    // name gone or stale, so that a changed tree is matched afresh.
    std::unordered_map<std::string, std::string> matched_dirs;
    // Directories that files were opened in, kept open (O_PATH) so that the
    // next open looks up the file's own name only: on a network file system
    // every name on the way is a round trip. Let go of with the matches.
    std::unordered_map<std::string, int> dir_fds;
};

FilesState files;

// The host error behind the last DOS error answered, for the sysop's message.
struct HostFailure {
    int dos_error = 0;
    int host_error = 0;
} last_failure;

// What a network file system says while its server is away or its mount is
// dead; a stale handle that stayed stale through the look-ups again.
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

int dos_error_of(int error, const std::string& host_path)
{
    if (file_system_away(error))
        return error == EIO || error == ESTALE ? dos_error_general_failure : dos_error_network;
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
    case EBADFD:
    case ENOLCK: return dos_error_lock_lost;
    default: return dos_error_general_failure;
    }
}

// Host errno to the DOS error a program would have seen, the host's own
// word on it kept for the message.
int dos_error_from_host(int error, const std::string& host_path)
{
    last_failure = {dos_error_of(error, host_path), error};
    return last_failure.dos_error;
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

// Closes the kept directories; the next open finds its directory afresh.
void let_go_of_dirs()
{
    for (const auto& [dir, fd] : files.dir_fds)
        close(fd);
    files.dir_fds.clear();
}

// The kept descriptor of the host path's directory, and the path's last name
// in *name; AT_FDCWD and the whole path where the directory cannot be opened.
int kept_dir(const std::string& host, const char** name)
{
    size_t slash = host.rfind('/');
    std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    *name = host.c_str();
    auto known = files.dir_fds.find(dir);
    if (known != files.dir_fds.end()) {
        *name += slash + 1;
        return known->second;
    }
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return AT_FDCWD;
    files.dir_fds.emplace(dir, fd);
    *name += slash + 1;
    return fd;
}

int open_in_dir(const std::string& host, int flags)
{
    const char* name;
    int dir_fd = kept_dir(host, &name);
    return openat(dir_fd, name, flags, 0666);
}

int lstat_fresh(const std::string& path, struct stat& st)
{
    const char* name;
    int dir_fd = kept_dir(path, &name);
    int result = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
    for (int attempt = 1; result != 0 && errno == ESTALE && attempt < stale_attempts; ++attempt)
        result = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
    return result;
}

int stat_fresh(const std::string& path, struct stat& st)
{
    int result = stat(path.c_str(), &st);
    for (int attempt = 1; result != 0 && errno == ESTALE && attempt < stale_attempts; ++attempt)
        result = stat(path.c_str(), &st);
    return result;
}

// The entry of dir that differs from the DOS name only in case, the first in
// byte order, other than the one named except; empty when there is none.
std::string match_ignoring_case(const std::string& dir, std::string_view name, std::string_view except = {})
{
    std::string found;
    // The entries straight from the kernel: opendir would stat the directory
    // first, one more round trip on a network file system.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return found;
    alignas(dirent64) char buf[32768];
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            at += entry->d_reclen;
            if (same_ignoring_case(entry->d_name, name) && entry->d_name != except &&
                (found.empty() || found > entry->d_name))
                found = entry->d_name;
        }
    }
    close(fd);
    return found;
}

// The entry of dir that the DOS name stands for: an exact match, else the
// first (in byte order) that differs only in case, else the name as spelled.
std::string match_entry(const std::string& dir, std::string_view name)
{
    struct stat st;
    if (lstat_fresh(join(dir, name), st) == 0)
        return std::string(name);
    std::string found = match_ignoring_case(dir, name);
    return found.empty() ? std::string(name) : found;
}

// A directory on the way to a file, matched once and remembered.
std::string match_dir(const std::string& dir, std::string_view name)
{
    std::string key = join(dir, name);
    auto known = files.matched_dirs.find(key);
    if (known != files.matched_dirs.end())
        return known->second;
    struct stat st;
    std::string entry = lstat_fresh(key, st) == 0 ? std::string(name) : match_ignoring_case(dir, name);
    if (entry.empty())
        return std::string(name);  // missing: not remembered
    files.matched_dirs.emplace(std::move(key), entry);
    return entry;
}

// Whether an access that failed so may have gone by a remembered directory
// that is no longer there: then the path is matched again.
bool forget_matches(int error)
{
    // A dead mount leaves the kept descriptors on it dead when the file
    // system is mounted again: the path is looked up afresh.
    if (error != ENOENT && error != ENOTDIR && !file_system_away(error))
        return false;
    if (files.matched_dirs.empty() && files.dir_fds.empty())
        return false;
    files.matched_dirs.clear();
    let_go_of_dirs();
    return true;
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

namespace {

// The last component of a path is matched by the caller (LastName::as_spelled)
// where the access itself tells whether the exact name exists.
enum class LastName { matched, as_spelled };

std::string host_path(const char* dos_path, LastName last)
{
    if (!dos_path || !*dos_path)
        return {};
    std::string_view rest = dos_path;
    std::string root, dir;
    int drive = drive_letter(dos_path);
    if (drive >= 0)
        rest.remove_prefix(2);
    bool from_root = !rest.empty() && is_separator(rest[0]);
    if (drive >= 0 && from_root && !mapped_root(drive).empty()) {
        root = dir = mapped_root(drive);  // no need for the current directory
    } else if (drive >= 0) {
        std::string cwd = host_cwd();
        int current = current_drive_of(cwd);
        root = drive_root(drive, current);
        if (root.empty())
            return {};
        dir = from_root ? root : drive_dir(drive, current, cwd);
    } else if (rest[0] == '/') {
        root = dir = "/";
    } else {
        std::string cwd = host_cwd();
        int current = current_drive_of(cwd);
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
        bool is_last = rest.find_first_not_of("\\/") == std::string_view::npos;
        if (!is_last)
            dir = join(dir, match_dir(dir, name));
        else
            dir = join(dir, last == LastName::matched ? match_entry(dir, name) : std::string(name));
    }
    return dir;
}

}  // namespace

std::string files_host_path(const char* dos_path)
{
    return host_path(dos_path, LastName::matched);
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
    std::string cwd = host_cwd();
    int before = current_drive_of(cwd);
    // The exact name first; the one that differs in case when it is missing.
    int result = -1;
    for (LastName last : {LastName::as_spelled, LastName::matched}) {
        std::string host = host_path(dos_path, last);
        if (host.empty())
            return dos_error_path_not_found;
        result = chdir(host.c_str());
        for (int attempt = 1; result != 0 && errno == ESTALE && attempt < stale_attempts; ++attempt)
            result = chdir(host.c_str());
        if (result == 0 || (errno != ENOENT && !forget_matches(errno)))
            break;
    }
    if (result != 0)
        return errno == EACCES || file_system_away(errno) ? dos_error_from_host(errno, "") : dos_error_path_not_found;
    if (int drive = drive_letter(dos_path); drive >= 0)
        files.selected_drive = drive;
    if (files_current_drive() != before)
        files.left_dir[before] = cwd;
    return 0;
}

namespace {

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
                size_t slash = host.rfind('/');
                std::string other = match_ignoring_case(host.substr(0, slash + 1), host.substr(slash + 1));
                if (!other.empty() && other != host.substr(slash + 1)) {
                    host = host.substr(0, slash + 1) + other;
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

int files_remove(const char* dos_path)
{
    std::string host = files_host_path(dos_path);
    if (host.empty())
        return -dos_error_path_not_found;
    struct stat st;
    if (lstat_fresh(host, st) != 0)
        return -dos_error_from_host(errno, host);
    if (S_ISDIR(st.st_mode))
        return -dos_error_access_denied;
    return unlink(host.c_str()) == 0 ? 0 : -dos_error_from_host(errno, host);
}

int files_rename(const char* from, const char* to)
{
    // The target is matched first, so that a name differing in case is the
    // one replaced; the source is tried as spelled first.
    std::string host_to = files_host_path(to);
    std::string host_from = host_path(from, LastName::as_spelled);
    if (host_from.empty() || host_to.empty())
        return -dos_error_path_not_found;
    const char *name_from, *name_to;
    int dir_to = kept_dir(host_to, &name_to);
    int dir_from = kept_dir(host_from, &name_from);
    if (renameat(dir_from, name_from, dir_to, name_to) == 0)
        return 0;
    if (errno == ENOENT) {
        host_from = files_host_path(from);
        dir_from = kept_dir(host_from, &name_from);
        if (renameat(dir_from, name_from, dir_to, name_to) == 0)
            return 0;
    }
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
    return !host.empty() && stat_fresh(host, st) == 0;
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

std::string files_error_cause(int dos_error)
{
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

void files_reset()
{
    let_go_of_dirs();
    for (OpenHandle& open_handle : files.handles) {
        if (open_handle.fd >= 0)
            close(open_handle.fd);
    }
    files = FilesState{};
    last_failure = {};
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

int files_list(const char* dos_dir, std::vector<std::string>& names)
{
    std::string host = files_host_path(dos_dir);
    if (host.empty())
        return dos_error_path_not_found;
    DIR* dir = opendir(host.c_str());
    if (!dir)
        return errno == ENOENT || errno == ENOTDIR ? dos_error_path_not_found : dos_error_access_denied;
    while (dirent* entry = readdir(dir)) {
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            regular = fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        if (regular)
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return 0;
}
