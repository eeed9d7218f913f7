// A test of the data files: a scratch directory that is drive C, the
// machine in test mode, and the layer's process-wide state put back after.
#pragma once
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
