// A test of the data files: a scratch directory that is drive C, the
// machine in test mode, and the layer's process-wide state put back after.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bbsdata/datafile.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"

// The INT 21h/5Ch calls made since the logs were cleared.
struct LockCall {
    bool lock;
    uint32_t offset, length;
};

inline std::vector<LockCall> lock_calls()
{
    std::vector<LockCall> calls;
    for (const InterruptCall& call : machine_test_int_log()) {
        if (call.vector == 0x21 && reg_high(call.in.ax) == 0x5C) {
            calls.push_back({reg_low(call.in.ax) == 0, uint32_t(call.in.cx) << 16 | call.in.dx,
                             uint32_t(call.in.si) << 16 | call.in.di});
        }
    }
    return calls;
}

inline size_t count_locks(const std::vector<LockCall>& calls, bool lock)
{
    return size_t(std::count_if(calls.begin(), calls.end(), [&](const LockCall& c) { return c.lock == lock; }));
}

// Another process holds [offset, offset + length) of the file with an
// open-file-description lock, as a node under SHARE does, until it is killed.
inline pid_t hold_region_elsewhere(const std::string& path, off_t offset, off_t length)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock region { };
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = offset;
        region.l_len = length;
        char answer = fd >= 0 && fcntl(fd, F_OFD_SETLK, &region) == 0 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1 || answer != 'y')
            _exit(1);
        for (;;)
            pause();
    }
    char answer = 'n';
    bool held = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
    close(ready[1]);
    return held ? pid : -1;
}

class BbsTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    bool started = false;

    void SetUp() override { reset(); }
    void TearDown() override { end_program(); }

    // A new run of the program on a machine just powered on. share:
    // KELV_SHARE; clock: KELV_CLOCK_START; drive_d: KELV_DRIVE_D (nullptr:
    // not given).
    void reset(bool share = true, const char* clock = nullptr, const char* drive_d = nullptr)
    {
        if (started)
            end_program();
        started = true;
        machine_test_reset({{"KELV_DRIVE_C", scratch.path.c_str()},
                            {"KELV_SHARE", share ? nullptr : "0"},
                            {"KELV_CLOCK_START", clock},
                            {"KELV_DRIVE_D", drive_d}});
        share_present = false;
        hold_lock = false;
        bbs_node_dir.clear();
        bbs_main_dir.clear();
        bbs_fatal_text.clear();
        datafile_away_waits = 0;
    }

    // The program's end, so that the exit routines of the run close what it
    // left open.
    static void end_program()
    {
        machine_test_run([] { dos_exit(0); });
        datafile_close_all();
    }

    std::string host(const std::string& relative) const { return scratch.path + "/" + relative; }
};
