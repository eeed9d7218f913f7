#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/cpu.h"
#include "machine/dos/errors.h"
#include "machine/host/files.h"
#include "machine/runtime.h"

namespace {

constexpr int max_temp_number = 99999;  // "TMP99999.$$$" is 12 characters
constexpr size_t temp_name_size = 13;

// The run-time's transfer area in conventional memory, for the paths that
// INT 21h/3Bh and 47h take and give through DS.
constexpr uint16_t transfer_segment = 0x1000;
constexpr size_t transfer_size = 4096;

constexpr uint8_t int_dos = 0x21;

bool failed(int result)
{
    if (result >= 0)
        return false;
    dos_set_errno(-result);
    return true;
}

// Names "TMPn.$$$" in the directory prefix (a DOS path ending in a
// separator or a drive, or empty for the current directory), the lowest n
// first, until create(path) gives something other than "file exists": its
// result (>= 0, or minus a DOS error code).
template <typename Create> int create_unique(const std::string& prefix, char (&name)[temp_name_size], Create create)
{
    for (int n = 1; n <= max_temp_number; ++n) {
        std::snprintf(name, sizeof name, "TMP%d.$$$", n);
        int result = create((prefix + name).c_str());
        if (result != -dos_error_file_exists)
            return result;
    }
    return -dos_error_file_exists;
}

// Creates "TMPn.$$$" exclusively; the open handle, or minus a DOS error code.
int create_temp(const std::string& prefix, char (&name)[temp_name_size])
{
    FilesOpenMode mode{};
    mode.write = mode.create = mode.exclusive = true;
    return create_unique(prefix, name, [&](const char* path) { return files_open(path, mode, dos_share_deny_none); });
}

std::string directory_prefix(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    }
    return std::string(path, name);
}

// Copies every byte; 0, or minus a DOS error code. A termination signal
// stops it between two blocks.
int copy_bytes(int from, int to)
{
    std::array<uint8_t, 32768> block;
    for (;;) {
        if (machine_board.termination_due())
            return -dos_error_general_failure;
        long n = files_read(from, block.data(), block.size());
        if (n <= 0)
            return int(n);
        long written = files_write(to, block.data(), size_t(n));
        if (written < 0)
            return int(written);
        if (written < n)
            return -dos_error_disk_full;
    }
}

}  // namespace

bool dos_file_exists(const char* path)
{
    return files_exists(path);
}

int dos_remove(const char* path)
{
    return failed(files_remove(path)) ? -1 : 0;
}

int dos_rename(const char* from, const char* to)
{
    return failed(files_rename(from, to)) ? -1 : 0;
}

int dos_copy_file(const char* from, const char* to)
{
    FilesOpenMode read{};
    read.read = true;
    int source = files_open(from, read, dos_share_deny_none);
    if (failed(source))
        return -1;
    char temp_name[temp_name_size];
    std::string temp = directory_prefix(to);
    int target = create_temp(temp, temp_name);
    if (failed(target)) {
        files_close(source);
        return -1;
    }
    temp += temp_name;
    int result = copy_bytes(source, target);
    int closed = files_close(target);
    files_close(source);
    if (result == 0)
        result = closed;
    if (result == 0)
        result = files_rename(temp.c_str(), to);
    if (failed(result)) {
        files_remove(temp.c_str());
        machine_board.service();  // a termination signal that stopped the copy ends the program here
        return -1;
    }
    return 0;
}

bool dos_make_temp(char* name, size_t size)
{
    char temp_name[temp_name_size];
    int handle = create_temp("", temp_name);
    if (failed(handle))
        return false;
    files_close(handle);
    size_t length = std::strlen(temp_name);
    if (!name || length >= size) {
        files_remove(temp_name);
        return false;
    }
    std::memcpy(name, temp_name, length + 1);
    return true;
}

DosFile* dos_fcreate_unique(const char* dir, const char* mode, char* path, size_t size)
{
    char name[temp_name_size];
    DosFile* f = nullptr;
    int result = create_unique(dir, name, [&](const char* candidate) {
        f = dos_fcreate_new(candidate, mode, dos_share_deny_none);
        return f ? 0 : -dos_errno();
    });
    if (failed(result))
        return nullptr;
    std::string made = std::string(dir) + name;
    if (!path || made.size() >= size) {
        dos_fclose(f);
        dos_remove(made.c_str());
        dos_set_errno(dos_error_invalid_function);
        return nullptr;
    }
    std::memcpy(path, made.c_str(), made.size() + 1);
    return f;
}

int dos_getdisk()
{
    CpuRegs regs{};
    regs.ax = reg_pair(0x19, 0);
    cpu_int(int_dos, regs);
    return reg_low(regs.ax);
}

void dos_setdisk(int drive)
{
    CpuRegs regs{};
    regs.ax = reg_pair(0x0E, 0);
    regs.dx = uint16_t(drive & 0xFF);
    cpu_int(int_dos, regs);
}

bool dos_getcwd(char* buf, size_t size)
{
    int drive = dos_getdisk();
    char* area = reinterpret_cast<char*>(mem_far(transfer_segment, 0));
    std::memset(area, 0, transfer_size);
    CpuRegs regs{};
    regs.ax = reg_pair(0x47, 0);
    regs.dx = 0;  // the current drive
    regs.ds = transfer_segment;
    regs.si = 0;
    cpu_int(int_dos, regs);
    if (regs.flags & cpu_flag_carry) {
        dos_set_errno(regs.ax);
        return false;
    }
    const void* end = std::memchr(area, '\0', transfer_size);
    size_t length = end ? size_t(static_cast<const char*>(end) - area) : transfer_size;
    if (!buf || length + 3 >= size)
        return false;
    buf[0] = char('A' + drive);
    buf[1] = ':';
    buf[2] = '\\';
    std::memcpy(buf + 3, area, length);
    buf[length + 3] = '\0';
    return true;
}

int dos_chdir(const char* path)
{
    size_t length = path ? std::strlen(path) : 0;
    if (length == 0 || length >= transfer_size) {
        dos_set_errno(dos_error_path_not_found);
        return -1;
    }
    std::memcpy(mem_far(transfer_segment, 0), path, length + 1);
    CpuRegs regs{};
    regs.ax = reg_pair(0x3B, 0);
    regs.ds = transfer_segment;
    regs.dx = 0;
    cpu_int(int_dos, regs);
    if (regs.flags & cpu_flag_carry) {
        dos_set_errno(regs.ax);
        return -1;
    }
    return 0;
}

// As INT 21h/39h: an existing name is access denied, a missing parent a
// missing path.
int dos_mkdir(const char* path)
{
    int error = path ? files_make_dir(path) : dos_error_path_not_found;
    if (error == 0)
        return 0;
    dos_set_errno(error);
    return -1;
}

int dos_each_file(const char* dir, void (*each)(const char* name, void* data), void* data)
{
    std::vector<std::string> names;
    int error = files_list(dir, names);
    if (error != 0) {
        dos_set_errno(error);
        return -1;
    }
    for (const std::string& name : names)
        each(name.c_str(), data);
    return 0;
}
