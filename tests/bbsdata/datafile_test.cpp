/*
 * Checks the data file layer against real files in a scratch directory that plays drive C: host()
 * names a file as the test sees it, a DOS path as the layer does. Calls that may end the program
 * go through machine_test_run, which hands back the exit status, or -1 when the function simply
 * returns, and what was printed is then compared. Waiting runs on a virtual clock, so retries are
 * measured without real delay. Tests that count lock requests call share_detect, open the file and
 * clear the logs first, which leaves only the calls of the transfers to be counted.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "bbsdata/datafile.h"
#include "tests/bbsdata/bbs_test.h"

namespace {

class DatafileTest : public BbsTest {
protected:
    void SetUp() override
    {
        // Must come first: the reset in it empties bbs_main_dir, so a directory set earlier would
        // be lost.
        BbsTest::SetUp();
        // Opening creates a missing file but not a missing directory, so MWORK has to be there
        // beforehand.
        std::filesystem::create_directories(host("BBS/MWORK"));
        bbs_main_dir = "C:\\BBS";
    }

    // USERS.DAT of count records, record n filled with the byte n.
    void write_users(int count)
    {
        std::string bytes;
        // Records are 1024 bytes long. Filling each with its own number shows which one a read
        // returned: record 2 is 1024 bytes of value 2.
        for (int n = 1; n <= count; ++n)
            bytes += std::string(1024, char(n));
        write_file(host("BBS/MWORK/USERS.DAT"), bytes);
    }
};

TEST_F(DatafileTest, CountsWholeRecordsOnly)
{
    struct Case {
        size_t bytes;
        int32_t records;
    };
    // A record of SYSDAT1.DAT takes 4096 bytes and an incomplete one at the end does not count:
    // 4095 bytes give 0, and 3 * 4096 + 1 = 12289 bytes give 3.
    for (Case c : {Case{0, 0}, Case{4095, 0}, Case{4096, 1}, Case{4097, 1}, Case{3 * 4096 + 1, 3}}) {
        write_file(host("BBS/SYSDAT1.DAT"), std::string(c.bytes, 'x'));
        datafile_open_named(bbs_sysdat1);
        EXPECT_EQ(datafile_count(bbs_sysdat1), c.records) << c.bytes << " bytes";
        datafile_close(bbs_sysdat1);
    }
    // The file still holds three whole records here, so the 0 comes from the handle being closed.
    EXPECT_EQ(datafile_count(bbs_sysdat1), 0) << "a closed handle";
}

TEST_F(DatafileTest, CountLeavesThePositionAlone)
{
    write_users(3);
    datafile_open_named(bbs_users);
    // Offset 1500 lies inside record 2 (1024 to 2047), so a count that left the position at the
    // end, or put it back on a record boundary, would be noticed.
    ASSERT_EQ(dos_fseek(bbs_users.stream, 1500, dos_seek_set), 0);
    EXPECT_EQ(datafile_count(bbs_users), 3);
    EXPECT_EQ(dos_ftell(bbs_users.stream), 1500);
}

TEST_F(DatafileTest, OpenersJoinTheirRootAndUpperCaseThePath)
{
    // One root ends in a separator and the other does not; both must come out with exactly one
    // before the file name.
    bbs_main_dir = "c:\\bbs\\";
    bbs_node_dir = "C:\\Node1";
    std::filesystem::create_directories(host("Node1/NWORK"));
    datafile_open_named(bbs_users);
    datafile_open_named(bbs_sysdat2);
    datafile_open_nwork("door.tmp");
    EXPECT_EQ(bbs_users.path, "C:\\BBS\\MWORK\\USERS.DAT");
    EXPECT_EQ(bbs_sysdat2.path, "C:\\NODE1\\SYSDAT2.DAT");
    EXPECT_EQ(bbs_nwork.path, "C:\\NODE1\\NWORK\\DOOR.TMP");
    // None of the three existed before. They appear under the host's mixed-case Node1 although the
    // DOS path says NODE1, so directories are found regardless of case.
    EXPECT_TRUE(std::filesystem::exists(host("BBS/MWORK/USERS.DAT")));
    EXPECT_TRUE(std::filesystem::exists(host("Node1/SYSDAT2.DAT")));
    EXPECT_TRUE(std::filesystem::exists(host("Node1/NWORK/DOOR.TMP")));
}

TEST_F(DatafileTest, AnExistingFileIsOpenedForUpdateAndKeepsItsBytes)
{
    write_users(2);
    datafile_open_named(bbs_users);
    EXPECT_EQ(bbs_users.is_open, 1);
    EXPECT_EQ(datafile_count(bbs_users), 2);
    datafile_close(bbs_users);
    EXPECT_EQ(bbs_users.is_open, 0);
    EXPECT_EQ(std::filesystem::file_size(host("BBS/MWORK/USERS.DAT")), 2048u);
}

TEST_F(DatafileTest, TheCreatingOpenNeverEmptiesAnExistingFile)
{
    write_users(1);
    // An ordinary "w+b" open would cut the file to nothing; this one has to refuse a name that
    // already exists.
    EXPECT_EQ(shared_fopen("C:\\BBS\\MWORK\\USERS.DAT", "w+b", dos_share_deny_none), nullptr);
    EXPECT_EQ(read_file(host("BBS/MWORK/USERS.DAT")), std::string(1024, '\1'));
    EXPECT_EQ(machine_test_now_ms(), 0) << "no retries for a file that exists";
}

TEST_F(DatafileTest, AMissingFileIsCreatedEmptyAndCaughtByRequire)
{
    int status = machine_test_run([] {
        datafile_open_named(bbs_sysdat1);
        // The open has just created the file with 0 records, fewer than the 1 required, so the
        // program ends with status 1.
        datafile_require(bbs_sysdat1, 1);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(machine_test_stdout(), "Possibly Corrupted Data File: C:\\BBS\\SYSDAT1.DAT");
    ASSERT_TRUE(std::filesystem::exists(host("BBS/SYSDAT1.DAT")));
    EXPECT_EQ(std::filesystem::file_size(host("BBS/SYSDAT1.DAT")), 0u);
    EXPECT_EQ(bbs_sysdat1.is_open, 0) << "closed at exit";
}

TEST_F(DatafileTest, RequirePassesAClosedHandleAndEnoughRecords)
{
    write_users(2);
    EXPECT_EQ(machine_test_run([] {
                  // The handle is still closed, so even a demand for 5 records passes; the check
                  // after the open sits on the boundary, 2 required of 2 present.
                  datafile_require(bbs_users, 5);
                  datafile_open_named(bbs_users);
                  datafile_require(bbs_users, 2);
              }),
              -1);
}

TEST_F(DatafileTest, AFileThatCannotBeCreatedIsFatalAtOnce)
{
    bbs_main_dir = "C:\\NOPE";
    EXPECT_EQ(machine_test_run([] { datafile_open_named(bbs_sysdat1); }), 1);
    EXPECT_EQ(machine_test_stdout(), "Unable to open: C:\\NOPE\\SYSDAT1.DAT");
    EXPECT_EQ(machine_test_now_ms(), 0);
    EXPECT_FALSE(std::filesystem::exists(host("NOPE")));
}

TEST_F(DatafileTest, AFileThatMustExistWhereItsDirectoryIsMissingCannotBeOpened)
{
    bbs_main_dir = "C:\\NOWHERE";
    EXPECT_EQ(machine_test_run([] { datafile_open_existing(bbs_sysdat1); }), 1);
    EXPECT_EQ(machine_test_stdout(), "Unable to open: C:\\NOWHERE\\SYSDAT1.DAT");
    EXPECT_EQ(machine_test_now_ms(), 0);
}

TEST_F(DatafileTest, AFileHeldByAnotherOpenIsTriedSixtyTimesASecondApart)
{
    write_users(1);
    // The holder is a second open in the same process that denies all sharing, which makes each
    // further open a sharing violation, the kind of failure that is retried.
    DosFile* holder = dos_fsopen("C:\\BBS\\MWORK\\USERS.DAT", "r+b", dos_share_deny_all);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(shared_fopen("C:\\BBS\\MWORK\\USERS.DAT", "r+b", dos_share_deny_all), nullptr);
    EXPECT_EQ(dos_errno(), dos_error_sharing_violation);
    EXPECT_EQ(machine_test_now_ms(), 60 * 1000);
    dos_fclose(holder);
}

// What no waiting mends fails at once: a name that is no file, or a process
// out of descriptors.
TEST_F(DatafileTest, ANameThatIsNoFileFailsAtOnceAndSaysSo)
{
    namespace fs = std::filesystem;
    const std::string users = host("BBS/MWORK/USERS.DAT");
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"directory", [&] { fs::create_directories(users); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(users.c_str(), 0600), 0); }},
        {"device", [&] { fs::create_symlink("/dev/null", users); }},
        {"link loop", [&] { fs::create_symlink(users, users); }},
    };
    for (const auto& [kind, make] : kinds) {
        // Each kind needs a fresh run, with the clock at 0 and no earlier output. The reset also
        // clears bbs_main_dir, hence the assignment after it.
        reset();
        bbs_main_dir = "C:\\BBS";
        // Removes what the previous turn left under the name; for a symbolic link that is the link
        // itself, not its target.
        fs::remove_all(users);
        make();
        EXPECT_EQ(machine_test_run([] { datafile_open_named(bbs_users); }), 1) << kind;
        EXPECT_EQ(machine_test_stdout(), "Unable to open: C:\\BBS\\MWORK\\USERS.DAT: not a regular file") << kind;
        EXPECT_EQ(machine_test_now_ms(), 0) << kind;
    }
}

TEST_F(DatafileTest, AProcessOutOfDescriptorsFailsAtOnce)
{
    write_users(1);
    // The descriptor limit is lowered in a child, so the test process keeps its own. A failed
    // expectation there would not reach the parent, so the result travels as an exit status: 3
    // when the limit could not be set, 4 when the outcome was wrong.
    pid_t pid = fork();
    if (pid == 0) {
        // open returns the lowest free number, so every number below it is in use. With 5 returned
        // and the limit set to 5, only 0 to 4 are allowed and the next open fails, while
        // descriptors already open go on working.
        int lowest_free = open("/dev/null", O_RDONLY);
        rlimit none_left{rlim_t(lowest_free), rlim_t(lowest_free)};
        close(lowest_free);
        if (setrlimit(RLIMIT_NOFILE, &none_left) != 0)
            _exit(3);
        int status = machine_test_run([] { datafile_open_named(bbs_users); });
        bool at_once = machine_test_now_ms() == 0;
        bool said = machine_test_stdout() == "Unable to open: C:\\BBS\\MWORK\\USERS.DAT: Too many open files";
        _exit(status == 1 && at_once && said ? 0 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(DatafileTest, ReadsAndWritesRecordsAtTheirOffsets)
{
    write_users(3);
    datafile_open_named(bbs_users);
    datafile_read(bbs_users, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bbs_users.record), 1024), std::string(1024, '\2'));
    std::memset(bbs_users.record, 'w', 1024);
    datafile_write(bbs_users, 3);
    datafile_write(bbs_users, 4);  // an append is a write of count + 1
    // The bytes are in the file before the region is free again.
    std::string file = read_file(host("BBS/MWORK/USERS.DAT"));
    // Record 3 overwritten and record 4 appended make the last 2048 bytes; the stream is still
    // open when the file is read.
    EXPECT_EQ(file, std::string(1024, '\1') + std::string(1024, '\2') + std::string(2048, 'w'));
}

TEST_F(DatafileTest, ARecordBeyondTheEndIsFatal)
{
    write_users(2);
    EXPECT_EQ(machine_test_run([] {
                  datafile_open_named(bbs_users);
                  // Record 3 would start at 2 * 1024 = 2048, exactly the end of the file, so there
                  // is nothing to read.
                  datafile_read(bbs_users, 3);
              }),
              1);
    EXPECT_EQ(machine_test_stdout(), "Possibly Corrupted Data File: C:\\BBS\\MWORK\\USERS.DAT");
}

TEST_F(DatafileTest, ARecordNumberBelowOneIsFatal)
{
    write_users(2);
    EXPECT_EQ(machine_test_run([] {
                  datafile_open_named(bbs_users);
                  datafile_write(bbs_users, 0);
              }),
              1);
    EXPECT_EQ(machine_test_stdout(), "Possibly Corrupted Data File: C:\\BBS\\MWORK\\USERS.DAT");
    // Record 0 would lie 1024 bytes before the start; the unchanged size shows that nothing was
    // appended instead.
    EXPECT_EQ(read_file(host("BBS/MWORK/USERS.DAT")).size(), 2048u);
}

TEST_F(DatafileTest, JoinPath)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    };
    for (Case c :
         {Case{"C:\\TRIBBS\\", "SYSDAT1.DAT", "C:\\TRIBBS\\SYSDAT1.DAT"},
          Case{"C:\\TRIBBS", "SYSDAT1.DAT", "C:\\TRIBBS\\SYSDAT1.DAT"}, Case{"", "SYSDAT1.DAT", "\\SYSDAT1.DAT"},
          Case{"C:\\TRIBBS", "MWORK\\M0001.HDR", "C:\\TRIBBS\\MWORK\\M0001.HDR"}}) {
        EXPECT_EQ(join_path(c.dir, c.name), c.joined);
    }
    // The joined path has 3 + 90 + 1 + 11 = 105 characters.
    std::string deep = "C:\\" + std::string(90, 'D');
    EXPECT_EQ(join_path(deep, "SYSDAT1.DAT"), deep + "\\SYSDAT1.DAT") << "no cut at 80 characters";
}

TEST(NameHash, WorkedExamples)
{
    struct Case {
        const char* name;
        int32_t hash;
    };
    // Each upper-cased character is added to 256 times the hash so far, modulo 65521: "AB" gives
    // 65 * 256 + 66 = 16706. Byte 0xFF counts as -1 while 0x81 counts as 129, and a negative
    // result keeps its sign: two 0xFF bytes give -1 * 256 - 1 = -257.
    for (Case c : {Case{"", 0}, Case{"a", 65}, Case{"A", 65}, Case{"AB", 16706}, Case{"John Doe", 42123},
                   Case{"JOHN DOE", 42123}, Case{"john doe", 42123}, Case{"\x81", 0x81}, Case{"\xFF", -1},
                   Case{"A\xFF", (65 * 256 - 1) % 65521}, Case{"\xFF\xFF", -257}}) {
        EXPECT_EQ(name_hash(c.name), c.hash) << c.name;
    }
}

TEST(ClearBits, ClearsFromTheFirstBitToTheEnd)
{
    uint8_t area[10];
    std::memset(area, 0xFF, sizeof area);
    // The second argument is a bit number, the third the size of the area in bytes. Bit 8 is the
    // first bit of byte 1, so byte 0 stays whole.
    clear_bits(area, 8, 10);
    EXPECT_EQ(area[0], 0xFF);
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(area[i], 0) << i;

    uint8_t flag = 0xFF;
    clear_bits(&flag, 2, 1);
    EXPECT_EQ(flag, 0x03);

    std::memset(area, 0xFF, sizeof area);
    // Bits are numbered from the low end of each byte: bit 19 is bit 3 of byte 2, so that byte
    // keeps bits 0 to 2, which is 0x07.
    clear_bits(area, 19, 10);
    EXPECT_EQ(area[1], 0xFF);
    EXPECT_EQ(area[2], 0x07);
    EXPECT_EQ(area[3], 0);
}

TEST_F(DatafileTest, DefaultFatalWritesTheMessageVerbatimAndRunsTheExitRoutines)
{
    write_users(1);
    std::string long_name(2000, 'x');
    int status = machine_test_run([&] {
        datafile_open_named(bbs_users);
        bbs_fatal("Unable to open: %s", long_name.c_str());
    });
    EXPECT_EQ(status, 1);
    // The message is cut at 1023 characters: the 16 of "Unable to open: " and 1007 of the 2000 in
    // the name.
    EXPECT_EQ(machine_test_stdout(), ("Unable to open: " + long_name).substr(0, 1023));
    EXPECT_EQ(bbs_users.is_open, 0);
}

// Lock requests.

TEST_F(DatafileTest, WithoutShareNoLockIsRequested)
{
    reset(false);
    bbs_main_dir = "C:\\BBS";
    write_users(3);
    share_detect();
    EXPECT_FALSE(share_present);
    datafile_open_named(bbs_users);
    machine_test_clear_logs();
    datafile_read(bbs_users, 2);
    // Even a request to hold the lock must not lead to a lock call when SHARE is absent.
    hold_lock = true;
    datafile_read(bbs_users, 2);
    datafile_write(bbs_users, 2);
    EXPECT_TRUE(lock_calls().empty());
}

TEST_F(DatafileTest, EachTransferLocksExactlyItsRecord)
{
    write_users(3);
    share_detect();
    ASSERT_TRUE(share_present);
    datafile_open_named(bbs_users);
    machine_test_clear_logs();
    datafile_read(bbs_users, 3);
    datafile_write(bbs_users, 3);
    std::vector<LockCall> calls = lock_calls();
    ASSERT_EQ(calls.size(), 4u);
    // The order is lock, unlock for the read and again for the write. Record 3 starts at 2 * 1024
    // = 2048.
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].lock, i % 2 == 0) << i;
        EXPECT_EQ(calls[i].offset, 2048u);
        EXPECT_EQ(calls[i].length, 1024u);
    }
}

TEST_F(DatafileTest, HoldLockKeepsOneLockFromTheReadToTheWrite)
{
    write_users(3);
    share_detect();
    datafile_open_named(bbs_users);
    machine_test_clear_logs();
    // Set before the read, the flag makes it leave its region locked; the write then works under
    // that lock, releases it and clears the flag. Without it the pair would make four calls
    // instead of two.
    hold_lock = true;
    datafile_read(bbs_users, 2);
    EXPECT_TRUE(hold_lock) << "the read leaves the flag";
    datafile_write(bbs_users, 2);
    EXPECT_FALSE(hold_lock);
    std::vector<LockCall> calls = lock_calls();
    EXPECT_EQ(count_locks(calls, true), 1u);
    EXPECT_EQ(count_locks(calls, false), 1u);
}

TEST_F(DatafileTest, ATransferOfLengthZeroIsNotLocked)
{
    write_users(1);
    share_detect();
    datafile_open_named(bbs_users);
    machine_test_clear_logs();
    char byte = 0;
    EXPECT_EQ(locked_fread(&byte, 1, 0, bbs_users.stream), 0u);
    EXPECT_EQ(locked_fwrite(&byte, 0, 1, bbs_users.stream), 0u);
    EXPECT_TRUE(lock_calls().empty());
}

TEST_F(DatafileTest, ANewRecordIsLockedAtTheEndAndWrittenUnderThatLock)
{
    write_users(2);
    share_detect();
    datafile_open_named(bbs_users);
    machine_test_clear_logs();
    int32_t n = datafile_lock_new_record(bbs_users);
    EXPECT_EQ(n, 3);
    std::memset(bbs_users.record, 'n', 1024);
    // Tells the write that the region is already locked, so it asks for no second lock and only
    // releases the one taken above.
    hold_lock = true;
    datafile_write(bbs_users, n);
    std::vector<LockCall> calls = lock_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].lock);
    EXPECT_FALSE(calls[1].lock);
    EXPECT_EQ(calls[0].offset, 2048u);
    EXPECT_EQ(calls[1].offset, 2048u);
    EXPECT_EQ(read_file(host("BBS/MWORK/USERS.DAT")).substr(2048), std::string(1024, 'n'));
}

TEST_F(DatafileTest, AnAppendLocksItsBytesAtTheEnd)
{
    write_file(host("BBS/MWORK/M0001.TXT"), "old");
    share_detect();
    DosFile* stream = datafile_open_stream("C:\\BBS\\MWORK\\M0001.TXT");
    ASSERT_NE(stream, nullptr);
    machine_test_clear_logs();
    // The 4 bytes include the terminating zero of "new"; the offset returned is the old length, 3.
    EXPECT_EQ(locked_append(stream, "new", 4, "C:\\BBS\\MWORK\\M0001.TXT").offset, 3);
    dos_fclose(stream);
    std::vector<LockCall> calls = lock_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].lock);
    EXPECT_EQ(calls[0].offset, 3u);
    EXPECT_EQ(calls[0].length, 4u);
    EXPECT_FALSE(calls[1].lock);
    // The explicit length of 7 keeps the final zero in the comparison, where a plain C string
    // would stop before it.
    EXPECT_EQ(read_file(host("BBS/MWORK/M0001.TXT")), std::string("oldnew\0", 7));
}

// Two waits of a minute on the file opened afresh, the sysop told after a
// few seconds, then the end, saying why: a node that holds a record for ever
// holds no other node with it.
TEST_F(DatafileTest, ARecordHeldByAnotherProcessForEverEndsTheWaitInVirtualTime)
{
    write_users(3);
    // Bytes 1024 to 2047 are record 2, the one read below.
    pid_t holder = hold_region_elsewhere(host("BBS/MWORK/USERS.DAT"), 1024, 1024);
    // Stops here when the helper failed and returned -1, since kill with -1 would signal every
    // process it is permitted to reach.
    ASSERT_GT(holder, 0);
    share_detect();
    int status = machine_test_run([] {
        datafile_open_named(bbs_users);
        datafile_read(bbs_users, 2);
    });
    // The holder never ends by itself, so it is killed and reaped before any result is checked.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(status, 1);
    const std::string note = "\nwaiting for C:\\BBS\\MWORK\\USERS.DAT (held by another node)\n";
    // The note is printed once in each of the two waits, then the fatal message follows.
    EXPECT_EQ(machine_test_stdout(), note + note + "Record locked by another node: C:\\BBS\\MWORK\\USERS.DAT");
    EXPECT_EQ(machine_test_now_ms(), 2 * 60 * 1000) << "60 refused attempts a second apart, twice";
}

}  // namespace
