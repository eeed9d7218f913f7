/*
 * Tests DOS byte-range locks on a shared data file, first between two handles of one process and
 * then against a child process. The fixture opens the file twice, and the tests lock through one
 * handle and probe through the other for success or a lock violation. The child takes its locks
 * straight from the system on a descriptor of its own, which shows that the locks here and those
 * of other processes keep each other out.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "machine/host/files.h"
#include "machine/runtime.h"
#include "tests/machine/drive_fixture.h"

namespace {

// Two streams on one data file: two DOS handles, which conflict as two
// processes would.
class LocksTest : public DriveCTest {
protected:
    // The base class must run first: it sets up drive C: and the root that host() builds on. Both
    // opens deny nothing, so neither handle shuts the other out and only byte locks can conflict.
    void SetUp() override
    {
        DriveCTest::SetUp();
        write_file(host("USERS.DAT"), std::string(4096, 'u'));
        a = dos_fsopen("USERS.DAT", "r+b", dos_share_deny_none);
        b = dos_fsopen("USERS.DAT", "r+b", dos_share_deny_none);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }

    // Returns 0 or a DOS error code. Locking and unlocking are the same call and differ only in
    // the last argument.
    int lock(DosFile* f, uint32_t offset, uint32_t length) { return files_lock(dos_fileno(f), offset, length, true); }
    int unlock(DosFile* f, uint32_t offset, uint32_t length)
    {
        return files_lock(dos_fileno(f), offset, length, false);
    }

    DosFile* a = nullptr;
    DosFile* b = nullptr;
};

struct RegionCase {
    const char* name;
    uint32_t offset, length;  // asked for by the second handle while the first holds [1024, 2048)
    int result;
};

class LockRegionTest : public LocksTest, public ::testing::WithParamInterface<RegionCase> { };

TEST_P(LockRegionTest, ConflictsOnlyOnSharedBytes)
{
    ASSERT_EQ(lock(a, 1024, 1024), 0);
    EXPECT_EQ(lock(b, GetParam().offset, GetParam().length), GetParam().result);
}

// Regions are half open: 1023 with length 2 reaches byte 1024 and conflicts, while 0 with length
// 1024 stops at 1023 and does not. A zero length inside the held region is refused as well.
INSTANTIATE_TEST_SUITE_P(Regions, LockRegionTest,
                         ::testing::Values(RegionCase{"same_region", 1024, 1024, dos_error_lock_violation},
                                           RegionCase{"adjacent_before", 0, 1024, 0},
                                           RegionCase{"adjacent_after", 2048, 1024, 0},
                                           RegionCase{"last_byte", 2047, 1, dos_error_lock_violation},
                                           RegionCase{"first_byte", 1023, 2, dos_error_lock_violation},
                                           RegionCase{"inside", 1500, 10, dos_error_lock_violation},
                                           RegionCase{"around", 0, 4096, dos_error_lock_violation},
                                           RegionCase{"beyond_the_end_of_file", 100000, 10, 0},
                                           RegionCase{"length_zero", 1500, 0, dos_error_lock_violation}),
                         [](const ::testing::TestParamInfo<RegionCase>& info) { return std::string(info.param.name); });

TEST_F(LocksTest, UnlockFreesTheRegionForOthers)
{
    ASSERT_EQ(lock(a, 0, 1024), 0);
    EXPECT_EQ(unlock(a, 0, 1024), 0);
    EXPECT_EQ(lock(b, 0, 1024), 0);
    EXPECT_EQ(unlock(b, 0, 1024), 0);
}

TEST_F(LocksTest, UnlockMustMatchALockedRegion)
{
    ASSERT_EQ(lock(a, 0, 1024), 0);
    // Refused in turn: part of the region, a region nobody locked, the right region through the
    // wrong handle, and a zero length.
    EXPECT_EQ(unlock(a, 0, 512), dos_error_lock_violation);
    EXPECT_EQ(unlock(a, 1024, 1024), dos_error_lock_violation);
    EXPECT_EQ(unlock(b, 0, 1024), dos_error_lock_violation);
    EXPECT_EQ(unlock(a, 0, 0), dos_error_lock_violation);
    // The refused unlocks left the lock in place.
    EXPECT_EQ(lock(b, 100, 1), dos_error_lock_violation);
    EXPECT_EQ(unlock(a, 0, 1024), 0);
    EXPECT_EQ(unlock(a, 0, 1024), dos_error_lock_violation);
}

TEST_F(LocksTest, OneHandleCannotLockOverlappingRegions)
{
    ASSERT_EQ(lock(a, 0, 1024), 0);
    EXPECT_EQ(lock(a, 512, 1024), dos_error_lock_violation);
    // This also shows that the refused lock of [512, 1536) left nothing behind, as its upper half
    // would be in the way here.
    ASSERT_EQ(lock(a, 1024, 1024), 0);
    // Unlocking one leaves the other whole.
    EXPECT_EQ(unlock(a, 0, 1024), 0);
    // Neighbouring locks of one handle must stay separate regions: byte 1024 is still held, byte
    // 1023 is free.
    EXPECT_EQ(lock(b, 1024, 1), dos_error_lock_violation);
    EXPECT_EQ(lock(b, 1023, 1), 0);
}

TEST_F(LocksTest, ClosingAStreamReleasesItsLocks)
{
    ASSERT_EQ(lock(a, 0, 4096), 0);
    dos_fclose(a);
    // Covers the whole file, so it fails if any part of the closed stream's lock is left.
    EXPECT_EQ(lock(b, 0, 4096), 0);
}

TEST_F(LocksTest, ReadOnlyHandlesLockToo)
{
    DosFile* reader = dos_fsopen("USERS.DAT", "rb", dos_share_deny_none);
    ASSERT_NE(reader, nullptr);
    // The system grants no write lock on a descriptor opened only for reading, so a plain
    // exclusive lock would not do for this handle.
    EXPECT_EQ(lock(reader, 0, 65), 0);
    EXPECT_EQ(lock(a, 0, 65), dos_error_lock_violation);
    EXPECT_EQ(unlock(reader, 0, 65), 0);
}

TEST_F(LocksTest, UnknownHandleIsRefused)
{
    // Neither number came from an open in this test, and both get 6 instead of a lock violation.
    EXPECT_EQ(files_lock(99, 0, 1, true), 6);
    EXPECT_EQ(files_lock(2, 0, 1, true), 6);
}

TEST_F(LocksTest, DenyModeDoesNotGetInTheWayOfByteLocks)
{
    DosFile* exclusive = dos_fsopen("USERS.DAT", "r+b", dos_share_deny_write);
    ASSERT_NE(exclusive, nullptr);
    EXPECT_EQ(lock(exclusive, 0, 10), 0);
    EXPECT_EQ(lock(a, 10, 10), 0);
    // Byte 5 is refused because of the lock on [0, 10), not because of the deny mode: the lock on
    // [10, 20) just succeeded under the same mode.
    EXPECT_EQ(lock(b, 5, 1), dos_error_lock_violation);
}

// Another process (a second node) with its own open of the file.
class OtherProcessTest : public LocksTest {
protected:
    // Runs body in a child process with its own descriptor of the file; the
    // child's exit status comes back.
    template <typename Body> int in_child(Body body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // The child opens the file afresh. Locks of this kind belong to the open file
            // description, which fork shares, so an inherited descriptor would count as the same
            // owner and not conflict.
            int fd = open(host("USERS.DAT").c_str(), O_RDWR);
            _exit(fd < 0 ? 99 : body(fd));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // 98 and 99 mark a child that did not exit normally or could not open the file, apart from
        // the small sums a body returns.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    }

    static int try_lock(int fd, off_t start, off_t length, short type = F_WRLCK)
    {
        // Cleared to zero because these locks require l_pid to be 0. The call does not wait: a
        // conflict gives 1 at once.
        struct flock region { };
        region.l_type = type;
        region.l_whence = SEEK_SET;
        region.l_start = start;
        region.l_len = length;
        return fcntl(fd, F_OFD_SETLK, &region) == 0 ? 0 : 1;
    }
};

TEST_F(OtherProcessTest, ItsLockGivesLockViolationHereUntilReleased)
{
    // One pipe tells the parent that the child has tried its lock, the other keeps the child
    // alive, and so its lock held, until the parent has finished probing.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(host("USERS.DAT").c_str(), O_RDWR);
        char c = try_lock(fd, 1024, 1024) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');

    // Bytes 2000 to 2099 overlap the child's region only up to 2047, which is enough. The two
    // locks that succeed below touch it on either side without sharing a byte.
    EXPECT_EQ(lock(a, 2000, 100), dos_error_lock_violation);
    EXPECT_EQ(lock(a, 1024, 1), dos_error_lock_violation);
    EXPECT_EQ(lock(a, 2048, 100), 0);
    EXPECT_EQ(lock(a, 1000, 24), 0);

    char go = 'g';
    ASSERT_EQ(write(done[1], &go, 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child's exit closed its descriptor and freed the lock. The region fits exactly between
    // the two held by the first handle, so it also fails if a refused attempt left anything
    // behind.
    EXPECT_EQ(lock(b, 1024, 1024), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST_F(OtherProcessTest, OurLockKeepsItOutOfExactlyThoseBytes)
{
    ASSERT_EQ(lock(a, 1024, 1024), 0);
    EXPECT_EQ(in_child([](int fd) { return try_lock(fd, 1500, 1); }), 1);
    // A shared lock is refused too, so the lock held here is exclusive.
    EXPECT_EQ(in_child([](int fd) { return try_lock(fd, 1500, 1, F_RDLCK); }), 1);
    // The sum is 0 only if both neighbouring regions could be locked.
    EXPECT_EQ(in_child([](int fd) { return try_lock(fd, 0, 1024) + try_lock(fd, 2048, 1024); }), 0);
    ASSERT_EQ(unlock(a, 1024, 1024), 0);
    EXPECT_EQ(in_child([](int fd) { return try_lock(fd, 1500, 1); }), 0);
}

}  // namespace
