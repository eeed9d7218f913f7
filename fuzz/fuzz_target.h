// What the fuzz targets share: a scratch directory for the files they feed
// the readers, made once per process, and the check that stops the run on a
// broken rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

// In memory where the host has a tmpfs: a disk file system writes back a
// file that is rewritten, and the targets rewrite theirs at every input.
struct FuzzDir {
    std::string path;

    FuzzDir()
    {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string name = base + "/kelv-fuzz-XXXXXX";
        path = mkdtemp(name.data());
        std::filesystem::current_path(path);
    }
    ~FuzzDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline const std::string& fuzz_dir()
{
    static FuzzDir dir;
    return dir.path;
}

// The file below the scratch directory, holding exactly the bytes.
inline void fuzz_write(const std::string& name, const uint8_t* data, size_t size)
{
    write_file(fuzz_dir() + "/" + name, std::string(reinterpret_cast<const char*>(data), size));
}

inline void fuzz_check(bool holds, const char* rule)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken: %s\n", rule);
    std::abort();
}
