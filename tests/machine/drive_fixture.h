// A fresh scratch directory as drive C:, current for the test.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "machine/runtime.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"

class DriveCTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::filesystem::canonical(scratch.path).string();
        machine_test_reset({{"KELV_DRIVE_C", root.c_str()}});
    }

    void TearDown() override { dos_fcloseall(); }

    // A host path below the root of drive C:.
    std::string host(const std::string& relative) const { return root + "/" + relative; }

    void make_dir(const std::string& relative) const { std::filesystem::create_directories(host(relative)); }

    ScratchDir scratch;
    std::string root;
};
