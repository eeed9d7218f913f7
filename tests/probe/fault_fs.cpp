// A FUSE file system for the tests of a network file system that falters: it
// shows the directory BACKING at MOUNTPOINT as it is, except for the file
// NAME (any case):
//
//   fault_fs BACKING MOUNTPOINT NAME COUNT
//     after NAME was made or renamed onto, its next COUNT look-ups, its next
//     COUNT opens and its next COUNT reads each report a stale handle
//     (ESTALE), as a network file system does to a host that had looked the
//     old file up;
//   fault_fs BACKING MOUNTPOINT NAME COUNT ERROR [lookups]
//     from the start, its next COUNT opens (or look-ups) fail with ERROR
//     (ENOTCONN, EIO, ETIMEDOUT...), as they do while the server is away.
//
// COUNT -1: every time. Nothing is cached in the kernel, so every access
// reaches this program. Prints "mounted" once it serves, and "refused" each
// time it refuses an open.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string backing;
std::string stale_name;
int stale_count = 0;
int open_error = ESTALE;
bool refusing_from_start = false;  // the ERROR form: opens only, from the mount on

// The stale reports still due for each kind of access.
struct Due {
    int lookups = 0, opens = 0, reads = 0;
} due;

std::string real(const char* path)
{
    return backing + path;
}

bool is_stale_name(const char* path)
{
    const char* name = std::strrchr(path, '/');
    return strcasecmp(name ? name + 1 : path, stale_name.c_str()) == 0;
}

void replaced(const char* path)
{
    if (is_stale_name(path) && !refusing_from_start)
        due = {stale_count, stale_count, stale_count};
}

// Whether this access of the name reports ESTALE.
bool stale(const char* path, int& left)
{
    if (!is_stale_name(path) || left == 0)
        return false;
    if (left > 0)
        --left;
    return true;
}

int result(int r)
{
    return r < 0 ? -errno : r;
}

void* fs_init(fuse_conn_info*, fuse_config* config)
{
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->hard_remove = 1;
    config->use_ino = 1;
    std::printf("mounted\n");
    std::fflush(stdout);
    return nullptr;
}

// Says so on standard output, for the test that counts the refusals.
int refused(int error)
{
    std::printf("refused\n");
    std::fflush(stdout);
    return -error;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (stale(path, due.lookups))
        return refused(open_error);
    return result(fi ? fstat(int(fi->fh), st) : lstat(real(path).c_str(), st));
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    DIR* dir = opendir(real(path).c_str());
    if (!dir)
        return -errno;
    while (const dirent* entry = readdir(dir)) {
        struct stat st { };
        st.st_ino = entry->d_ino;
        st.st_mode = mode_t(DTTOIF(entry->d_type));
        fill(buf, entry->d_name, &st, 0, fuse_fill_dir_flags(0));
    }
    closedir(dir);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi)
{
    if (stale(path, due.opens))
        return refused(open_error);
    int fd = open(real(path).c_str(), fi->flags);
    if (fd < 0)
        return -errno;
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    return 0;
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi)
{
    int fd = open(real(path).c_str(), fi->flags, mode);
    if (fd < 0)
        return -errno;
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    replaced(path);
    return 0;
}

int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (stale(path, due.reads))
        return -ESTALE;
    return result(int(pread(int(fi->fh), buf, size, offset)));
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    return result(int(pwrite(int(fi->fh), buf, size, offset)));
}

int fs_release(const char*, fuse_file_info* fi)
{
    close(int(fi->fh));
    return 0;
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    int r = rename(real(from).c_str(), real(to).c_str());
    if (r == 0)
        replaced(to);
    return result(r);
}

int fs_unlink(const char* path)
{
    return result(unlink(real(path).c_str()));
}

int fs_mkdir(const char* path, mode_t mode)
{
    return result(mkdir(real(path).c_str(), mode));
}

int fs_rmdir(const char* path)
{
    return result(rmdir(real(path).c_str()));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    return result(fi ? ftruncate(int(fi->fh), size) : truncate(real(path).c_str(), size));
}

int fs_utimens(const char* path, const timespec times[2], fuse_file_info*)
{
    return result(utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info*)
{
    return result(chmod(real(path).c_str(), mode));
}

int fs_statfs(const char* path, struct statvfs* st)
{
    return result(statvfs(real(path).c_str(), st));
}

}  // namespace

// The errors a faltering network file system gives.
int error_named(const std::string& name)
{
    static const struct {
        const char* name;
        int error;
    } errors[] = {{"ENOTCONN", ENOTCONN},       {"EIO", EIO},       {"ETIMEDOUT", ETIMEDOUT}, {"EHOSTDOWN", EHOSTDOWN},
                  {"ENETUNREACH", ENETUNREACH}, {"ESTALE", ESTALE}, {"EBUSY", EBUSY}};
    for (const auto& e : errors)
        if (name == e.name)
            return e.error;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 5 || argc > 7 || (argc == 7 && std::strcmp(argv[6], "lookups") != 0)) {
        std::fprintf(stderr, "usage: fault_fs BACKING MOUNTPOINT NAME COUNT [ERROR [lookups]]\n");
        return 2;
    }
    backing = argv[1];
    stale_name = argv[3];
    stale_count = std::atoi(argv[4]);
    if (argc >= 6) {
        open_error = error_named(argv[5]);
        if (open_error == 0) {
            std::fprintf(stderr, "fault_fs: unknown error %s\n", argv[5]);
            return 2;
        }
        refusing_from_start = true;
        (argc == 7 ? due.lookups : due.opens) = stale_count;
    }
    fuse_operations ops{};
    ops.init = fs_init;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.create = fs_create;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.release = fs_release;
    ops.rename = fs_rename;
    ops.unlink = fs_unlink;
    ops.mkdir = fs_mkdir;
    ops.rmdir = fs_rmdir;
    ops.truncate = fs_truncate;
    ops.utimens = fs_utimens;
    ops.chmod = fs_chmod;
    ops.statfs = fs_statfs;
    // Foreground, one thread: the counts above need no lock.
    char* args[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"), nullptr};
    return fuse_main(4, args, &ops, nullptr);
}
