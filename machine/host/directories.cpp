#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "machine/dos/errors.h"
#include "machine/host/files.h"
#include "machine/runtime.h"

// As INT 21h/39h: an existing name is access denied, a missing parent a
// missing path.
int dos_mkdir(const char* path)
{
    std::string host = path ? files_host_path(path) : std::string();
    if (host.empty()) {
        dos_set_errno(dos_error_path_not_found);
        return -1;
    }
    if (mkdir(host.c_str(), 0777) == 0)
        return 0;
    dos_set_errno(errno == ENOENT || errno == ENOTDIR ? dos_error_path_not_found : dos_error_access_denied);
    return -1;
}
