/*
 * Builds the directory the demo BBS runs from and writes the drop file for a call. prepare_bbs
 * fills the directory in steps, stopping with a message on stderr at the first failure it checks:
 * door files, socket path length, node directories and configuration, recordings, then the TriBBS
 * tree. It can run again over the same directory, keeping door files and a tree already there but
 * rewriting the configurations. write_dropfile relies on the node directories made there, so it
 * comes after prepare_bbs.
 */
#include "tools/front_door/demo_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tools/front_door/options.h"
#include "tools/front_door/spawn.h"

namespace fs = std::filesystem;

namespace {

// Installed, the demo's files are in share/kelvane beside bin; in the build
// tree, in the sources.
fs::path demo_files_dir()
{
    fs::path installed = fs::path(program_dir()) / KELV_INSTALLED_DEMO_FILES;
    return fs::exists(installed) ? installed : fs::path(KELV_DEMO_FILES);
}

// DOS text lines: each ends in CR LF. Readable by this user only: the drop
// file holds the answers to the caller's quiz.
bool write_dos_text(const fs::path& path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, so the text
    // never lands in a file elsewhere.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // The mode given to open counts only for a file it creates; fchmod brings an older file to
    // 0600 before the text goes in. A short write counts as failure.
    bool written = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close comes first so that the descriptor is released even when the write failed.
    return close(fd) == 0 && written;
}

// The recordings' directory the sysop named, or nullptr.
const char* sysop_recordings()
{
    const char* set = std::getenv("KELV_RECORD");
    // A variable set to nothing counts as unset.
    return set && *set ? set : nullptr;
}

}  // namespace

std::string node_name(int n)
{
    return "NODE" + std::to_string(n);
}

std::string console_socket(const Options& options, int n)
{
    return fs::absolute(fs::path(options.dir) / ("node" + std::to_string(n)) / "console.sock").string();
}

std::string recordings_dir(const Options& options)
{
    const char* set = sysop_recordings();
    return set ? set : fs::absolute(fs::path(options.dir) / "recordings").string();
}

bool prepare_bbs(const Options& options)
{
    std::error_code error;
    fs::create_directories(options.dir, error);
    if (error) {
        std::fprintf(stderr, "front_door: cannot make %s: %s\n", options.dir.c_str(), error.message().c_str());
        return false;
    }
    for (const char* name : {"kelv.cop", "kelv.bop", "kelv.msg"}) {
        fs::path target = fs::path(options.dir) / name;
        // A file already in place is kept, so changes made to it survive the next start.
        if (fs::exists(target))
            continue;
        fs::path source = (options.files.empty() ? demo_files_dir() : fs::path(options.files)) / name;
        if (!fs::copy_file(source, target, error)) {
            std::fprintf(stderr, "front_door: cannot copy %s: %s\n", source.c_str(), error.message().c_str());
            return false;
        }
    }
    // A Unix socket's path has room for 107 bytes.
    if (console_socket(options, options.nodes).size() >= sizeof(sockaddr_un::sun_path)) {
        // The last node's number has the most digits, so if its path fits, the others do too. The
        // comparison is >= because the terminating null needs a byte.
        std::fprintf(stderr, "front_door: %s is too long a path for the consoles' sockets\n",
                     console_socket(options, options.nodes).c_str());
        return false;
    }
    for (int n = 1; n <= options.nodes; ++n) {
        // The door serves its console there: no one else may write it.
        fs::path node_dir = fs::path(options.dir) / ("node" + std::to_string(n));
        fs::create_directories(node_dir);
        // Needed for an older directory too, whose mode create_directories leaves alone.
        fs::permissions(node_dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, error);
        write_dos_text(fs::path(options.dir) / (node_name(n) + ".CFG"),
                       {"TRIBBS", "C:\\" + node_name(n), demo_bbs, demo_sysop, "0", "C:\\TRIBBS\\NODE1", "0", "1"});
    }
    // The calls' recordings hold what the callers typed: no one else may read them.
    if (!sysop_recordings() && mkdir(recordings_dir(options).c_str(), 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "front_door: cannot make %s: %s\n", recordings_dir(options).c_str(), std::strerror(errno));
        return false;
    }
    // This one file stands for the whole tree: while it exists, tribbs_make is not run.
    if (fs::exists(fs::path(options.dir) / "TRIBBS" / "SYSDAT1.DAT"))
        return true;
    std::string drive = "KELV_DRIVE_C=" + fs::absolute(options.dir).string();
    std::string tribbs_make = program_dir() + "/tribbs_make";
    if (!run_and_wait({tribbs_make, "C:\\TRIBBS", "--node", "C:\\TRIBBS\\NODE1", "--user", demo_caller, "--user",
                       demo_sysop, "--sysop", demo_sysop, "--bbs", demo_bbs},
                      {drive, "KELV_CONSOLE=none"})) {
        std::fprintf(stderr, "front_door: %s could not make the TriBBS tree\n", tribbs_make.c_str());
        return false;
    }
    return true;
}

void write_dropfile(const Options& options, int n)
{
    // For node 2 this is node2/TRIBBS.SYS, with "2" as its eleventh line; each call overwrites the
    // last one's.
    write_dos_text(fs::path(options.dir) / ("node" + std::to_string(n)) / "TRIBBS.SYS",
                   {"1", demo_caller, "0", "10", "0", "Y", "60", demo_phone, "0", demo_birth_date, std::to_string(n),
                    demo_port, demo_rate, "0", "0", "N", "0", "0", "Demo"});
}
