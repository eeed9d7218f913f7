// Drives and DOS paths on the host: the drive letters' directories, the
// current drive and directory, the matching of each name without regard to
// case, and the services on names (remove, rename, exists, list, make).
#include "machine/host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "machine/host/dos_codes.h"
#include "machine/host/files_internal.h"
#include "machine/host/settings.h"

namespace {

constexpr int drive_count = 26;
constexpr int drive_c = 2;

// A drive's setting and the canonical directory it named when first seen, so
// that a relative setting does not move with the current directory.
struct DriveRoot {
    std::string setting;
    std::string dir;
};

struct PathsState {
    int selected_drive = -1;            // decides between drives that all contain the directory
    std::string left_dir[drive_count];  // host directory of each drive when it was left
    DriveRoot roots[drive_count];
    // The settings' generation the roots' settings were read in.
    bool settings_read = false;
    unsigned settings_seen = 0;
    // Directories of DOS paths as matched on the host: (host parent, "/",
    // DOS name) to the entry's host name. Forgotten when an access meets a
    // name gone or stale, so that a changed tree is matched afresh.
    std::unordered_map<std::string, std::string> matched_dirs;
    // Directories that files were opened in, kept open (O_PATH) so that the
    // next open looks up the file's own name only: on a network file system
    // every name on the way is a round trip. Let go of with the matches.
    std::unordered_map<std::string, int> dir_fds;
};

PathsState paths;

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

// Each drive's setting, read again only when the settings were given afresh
// (every path looks at all 26 letters); a drive whose setting changed is
// found afresh.
void read_drive_settings()
{
    if (paths.settings_read && paths.settings_seen == settings_generation())
        return;
    paths.settings_read = true;
    paths.settings_seen = settings_generation();
    for (int drive = 0; drive < drive_count; ++drive) {
        char name[] = "KELV_DRIVE_?";
        name[sizeof name - 2] = char('A' + drive);
        const char* setting = setting_get(name);
        DriveRoot& root = paths.roots[drive];
        if (root.setting != (setting ? setting : "")) {
            root.setting = setting ? setting : "";
            root.dir.clear();
        }
    }
}

// The canonical host directory of a mapped drive; empty when not mapped.
// A setting that names no directory yet is looked at again each time.
const std::string& mapped_root(int drive)
{
    read_drive_settings();
    DriveRoot& root = paths.roots[drive];
    if (root.dir.empty() && !root.setting.empty()) {
        if (char* real = realpath(root.setting.c_str(), nullptr)) {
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
    int selected = paths.selected_drive;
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
    bool outside = drive == outside_drive() && (drive == current || !paths.left_dir[drive].empty());
    return outside ? "/" : "";
}

// The drive's current directory on the host.
std::string drive_dir(int drive, int current, const std::string& cwd)
{
    if (drive == current)
        return cwd;
    std::string root = drive_root(drive, current);
    const std::string& left = paths.left_dir[drive];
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
    for (const auto& [dir, fd] : paths.dir_fds)
        close(fd);
    paths.dir_fds.clear();
}

// The kept descriptor of the host path's directory, and the path's last name
// in *name; AT_FDCWD and the whole path where the directory cannot be opened.
int kept_dir(const std::string& host, const char** name)
{
    size_t slash = host.rfind('/');
    std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    *name = host.c_str();
    auto known = paths.dir_fds.find(dir);
    if (known != paths.dir_fds.end()) {
        *name += slash + 1;
        return known->second;
    }
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return AT_FDCWD;
    paths.dir_fds.emplace(dir, fd);
    *name += slash + 1;
    return fd;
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
    auto known = paths.matched_dirs.find(key);
    if (known != paths.matched_dirs.end())
        return known->second;
    struct stat st;
    std::string entry = lstat_fresh(key, st) == 0 ? std::string(name) : match_ignoring_case(dir, name);
    if (entry.empty())
        return std::string(name);  // missing: not remembered
    paths.matched_dirs.emplace(std::move(key), entry);
    return entry;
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

}  // namespace

int open_in_dir(const std::string& host, int flags)
{
    const char* name;
    int dir_fd = kept_dir(host, &name);
    return openat(dir_fd, name, flags, 0666);
}

std::string match_ignoring_case(const std::string& dir, std::string_view name, std::string_view except)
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

std::string other_case(const std::string& host)
{
    size_t slash = host.rfind('/');
    std::string dir = host.substr(0, slash + 1);
    std::string name = host.substr(slash + 1);
    std::string other = match_ignoring_case(dir, name, name);
    return other.empty() ? other : dir + other;
}

bool forget_matches(int error)
{
    // A dead mount leaves the kept descriptors on it dead when the file
    // system is mounted again: the path is looked up afresh.
    if (error != ENOENT && error != ENOTDIR && !file_system_away(error))
        return false;
    if (paths.matched_dirs.empty() && paths.dir_fds.empty())
        return false;
    paths.matched_dirs.clear();
    let_go_of_dirs();
    return true;
}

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

void file_paths_reset()
{
    let_go_of_dirs();
    paths = PathsState{};
}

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
    paths.left_dir[current] = cwd;
    paths.selected_drive = drive;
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
        if (result == 0)
            break;
        // A name that is there but is no directory fails on its own: the
        // remembered way to it still holds.
        int error = errno;
        struct stat st;
        if (error == ENOTDIR && lstat_fresh(host, st) == 0 && !S_ISDIR(st.st_mode)) {
            errno = error;
            break;
        }
        if (error != ENOENT && !forget_matches(error))
            break;
    }
    if (result != 0)
        return errno == EACCES || file_system_away(errno) ? dos_error_from_host(errno, "") : dos_error_path_not_found;
    if (int drive = drive_letter(dos_path); drive >= 0)
        paths.selected_drive = drive;
    if (files_current_drive() != before)
        paths.left_dir[before] = cwd;
    return 0;
}

int files_remove(const char* dos_path)
{
    // The name as spelled first, one look-up when it is there so; the one
    // that differs in case when it is missing.
    std::string host = host_path(dos_path, LastName::as_spelled);
    if (host.empty())
        return -dos_error_path_not_found;
    struct stat st;
    int found = lstat_fresh(host, st);
    if (found != 0 && errno == ENOENT) {
        std::string other = other_case(host);
        found = other.empty() ? -1 : lstat_fresh(other, st);
        if (found == 0)
            host = other;
        else if (other.empty())
            errno = ENOENT;
    }
    if (found != 0)
        return -dos_error_from_host(errno, host);
    if (S_ISDIR(st.st_mode))
        return -dos_error_access_denied;
    return unlink(host.c_str()) == 0 ? 0 : -dos_error_from_host(errno, host);
}

namespace {

// A rename over an empty file (a name that a temporary file reserved, as a
// copy's target is) done as an exchange of the two names and the empty one
// removed: replacing a file by rename makes the file system write the new
// one's data out at once, so that the old contents are not lost in a crash,
// and there are none to keep. False where it was not done so; a file system
// without the exchange renames as ever.
bool swap_over_empty(int dir_from, const char* name_from, int dir_to, const char* name_to)
{
    struct stat to, from;
    if (fstatat(dir_to, name_to, &to, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(to.st_mode) || to.st_size != 0 ||
        fstatat(dir_from, name_from, &from, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(from.st_mode) ||
        (from.st_dev == to.st_dev && from.st_ino == to.st_ino))
        return false;
    if (renameat2(dir_from, name_from, dir_to, name_to, RENAME_EXCHANGE) != 0)
        return false;
    // The target holds the new file from here on, whatever the removal of
    // the empty one under the source's name says.
    unlinkat(dir_from, name_from, 0);
    return true;
}

}  // namespace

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
    if (swap_over_empty(dir_from, name_from, dir_to, name_to))
        return 0;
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
    // The name as spelled first, one look-up when it is there so.
    std::string host = host_path(dos_path, LastName::as_spelled);
    struct stat st;
    if (host.empty())
        return false;
    if (stat_fresh(host, st) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    std::string other = other_case(host);
    return !other.empty() && stat_fresh(other, st) == 0;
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
