#include "pc/command.h"

#include <cstring>
#include <string>

#include "machine/runtime.h"

namespace {

bool ends_in_separator(const char* path)
{
    size_t n = std::strlen(path);
    return n > 0 && (path[n - 1] == '\\' || path[n - 1] == '/' || path[n - 1] == ':');
}

// Whether the path names an existing directory: the run-time can change into
// it. The current drive and directory are put back.
bool names_directory(const char* path)
{
    if (path[0] == '\0')
        return false;
    if (ends_in_separator(path))
        return true;
    char cwd[260];
    if (!dos_getcwd(cwd, sizeof cwd))
        return false;
    int drive = dos_getdisk();
    if (dos_chdir(path) != 0)
        return false;
    dos_setdisk(drive);
    dos_chdir(cwd);
    return true;
}

const char* last_component(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    }
    return name;
}

}  // namespace

// As COPY does: a target that is a directory receives the file under its own name.
int command_copy(const char* from, const char* to)
{
    if (!names_directory(to))
        return dos_copy_file(from, to);
    std::string target = to;
    if (!ends_in_separator(to))
        target += '\\';
    target += last_component(from);
    return dos_copy_file(from, target.c_str());
}

int command_copy_into(const char* from, const char* dir)
{
    std::string target = dir;
    if (!target.empty() && !ends_in_separator(dir))
        target += '\\';
    return command_copy(from, target.c_str());
}

int command_change_dir(const char* path)
{
    return dos_chdir(path);
}

int command_shell()
{
    return dos_run_shell();
}
