// tribbs_check on TriBBS trees with one fault each: the finding it prints,
// the exit status that tells a leftover from damage, and the tree left as
// it was; files it may not read or that a node keeps locked, hostile trees,
// stop signals, and the sysop's check of a shared file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

constexpr int clean = 0, leftovers = 1, damage = 2, unchecked = 3;
// Offsets in the records, as the BBS lays them out.
constexpr size_t text_offset = 295, text_length = 299, message_number = 303, last_number = 47;

// One fault and what must come of it. The tree is const for the fault because it holds just the
// paths; the fault changes the files behind them.
struct CheckCase {
    const char* name;
    std::function<void(const FixtureTree&)> fault;
    int status;
    std::string finding;  // a line, or part of one, of what it prints
};

// GoogleTest finds this by the type's namespace and names the case in a failure; otherwise it
// would print the bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* out)
{
    *out << c.name;
}

// Patches its own copy of the record, so the caller's string stays as it was.
std::string with_i32(std::string bytes, size_t offset, int32_t value)
{
    fixture_set_i32(bytes, offset, value);
    return bytes;
}

// Record n of the conference's header file with one field changed.
void set_header_field(const FixtureTree& tree, int n, size_t offset, int32_t value)
{
    // Records count from 1 and keep their size, so the file's length does not change. The cases
    // below use offset 295 for where the text begins, 299 for its length with the NUL, and 303 for
    // the message number.
    std::string header = fixture_record(tree.headers(1), fixture_header_size, n);
    fixture_put_record(tree.headers(1), fixture_header_size, n, with_i32(header, offset, value));
}

// The file replaced by something that is no file.
void replace_with(const std::string& path, const std::string& kind)
{
    // The name must be free first: mkfifo and create_symlink both fail on one that exists.
    std::filesystem::remove(path);
    // Each kind would trap a careless open in its own way: a FIFO without a writer blocks a plain
    // open for reading, and a link to itself never resolves. The last branch takes any other kind,
    // here "loop".
    if (kind == "directory")
        std::filesystem::create_directory(path);
    else if (kind == "fifo")
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
        std::filesystem::create_symlink(path, path);
}

// Reads the whole file and writes it back longer, which is fine for the few kilobytes here but not
// for the sparse file of the last case.
void append(const std::string& path, const std::string& bytes)
{
    write_file(path, read_file(path) + bytes);
}

void set_last_number(const FixtureTree& tree, int32_t number)
{
    std::string entry = fixture_record(tree.mconf(), fixture_conference_size, 1);
    fixture_put_record(tree.mconf(), fixture_conference_size, 1, with_i32(entry, last_number, number));
}

// Reads the program's output until it holds the text; false when the
// program ended first.
bool read_until(Child& child, const std::string& text)
{
    for (;;) {
        bool open = child_read(child);
        if (child.output.find(text) != std::string::npos)
            return true;
        if (!open)
            return false;
        pollfd ready{child.out_fd, POLLIN, -1};
        poll(&ready, 1, -1);
    }
}

// A lock that a node holds on bytes of a file, as the door takes it, until
// it lets go or ends.
struct NodeLock {
    int fd = -1;

    NodeLock(const std::string& path, off_t offset, off_t length)
    {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock region { };
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = offset;
        region.l_len = length;
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &region), 0) << path;
    }
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    ~NodeLock() { release(); }
};

// A program run to its end, with the bytes it read and its peak memory.
struct Measured {
    Child run;
    int64_t bytes_read = -1;
    int64_t peak_kib = -1;
};

Measured run_measured(const ChildLaunch& launch)
{
    Measured measured{child_start(launch)};
    Child& run = measured.run;
    while (child_read(run)) {
        pollfd ready{run.out_fd, POLLIN, -1};
        poll(&ready, 1, -1);
    }
    siginfo_t ended{};
    waitid(P_PID, run.pid, &ended, WEXITED | WNOWAIT);  // still there to be looked at
    std::ifstream io("/proc/" + std::to_string(run.pid) + "/io");
    for (std::string name; io >> name >> measured.bytes_read && name != "rchar:";) { }
    int status = 0;
    rusage usage{};
    wait4(run.pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    measured.peak_kib = usage.ru_maxrss;
    return measured;
}

size_t count_lines(const std::string& text)
{
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

class TribbsCheckTest : public ::testing::TestWithParam<CheckCase> {
protected:
    ScratchDir scratch;
    FixtureTree tree;

    void SetUp() override
    {
        // Two conferences and two users, the counts that the expected findings quote. Conference 2
        // gets no messages, so the clean case covers an empty conference too.
        tree = fixture_make_tree(scratch.path + "/BBS", "C:\\BBS", scratch.path + "/NODE1", 2,
                                 {{"The Sysop", ""}, {"John Doe", "JD"}});
        // Leaves conference 1 with 33 bytes of texts and three headers, 3 * 1024 = 3072 bytes; the
        // cases reckon from these sizes.
        fixture_add_messages(tree, 1, 3);  // texts of 11 bytes at 0, 11 and 22
    }

    ChildLaunch launch(const std::string& rate = "1", const std::vector<std::string>& args = {"C:\\BBS"})
    {
        return {KELV_BIN_DIR "/tribbs_check",
                args,
                {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=" + rate},
                scratch.path};
    }
    Child check(const std::string& dir = "C:\\BBS") { return child_run(launch("1", {dir})); }
};

TEST_P(TribbsCheckTest, ReportsTheFault)
{
    const CheckCase& c = GetParam();
    c.fault(tree);
    Child run = check();
    EXPECT_EQ(run.status, c.status) << run.output;
    // Looks for a part of the output, because one fault may bring further findings after it: a
    // missing text file puts the text of every message outside, and the case names the third.
    EXPECT_NE(run.output.find(c.finding), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, TribbsCheckTest,
    ::testing::Values(
        CheckCase{"Clean", [](const FixtureTree&) {}, clean,
                  "Conference 1: 3 messages, last number 3: ok\n"
                  "Conference 2: 0 messages, last number 0: ok\n"
                  "Summary: 2 conferences, 3 messages: no damage, no leftovers\n"},
        CheckCase{"TextOfANodeThatDiedBeforeItsHeader",
                  [](const FixtureTree& t) { append(t.texts(1), std::string("Half a tex", 10)); }, leftovers,
                  "  leftover: 10 bytes at 33 that no header points at\n"},
        CheckCase{"TextOutsideTheTextFile", [](const FixtureTree& t) { set_header_field(t, 2, 295, 30); }, damage,
                  "  damage: message 2 (record 2): text of 11 bytes at 30 outside the 33 bytes of "
                  "MWORK\\M0001.TXT\n"},
        CheckCase{"NegativeTextLength", [](const FixtureTree& t) { set_header_field(t, 1, 299, -5); }, damage,
                  "message 1 (record 1): text of -5 bytes at 0 outside"},
        CheckCase{"TextWithoutItsNul", [](const FixtureTree& t) { set_header_field(t, 1, 299, 10); }, damage,
                  "  damage: message 1 (record 1): its 10 bytes at 0 are not one NUL-terminated text\n"},
        CheckCase{"TwoTextsInOne", [](const FixtureTree& t) { set_header_field(t, 1, 299, 22); }, damage,
                  "message 1 (record 1): its 22 bytes at 0 are not one NUL-terminated text"},
        CheckCase{"TextsOverlap", [](const FixtureTree& t) { set_header_field(t, 3, 295, 11); }, damage,
                  "  damage: messages 2 and 3 (records 2 and 3): their texts overlap\n"},
        CheckCase{"NumberRepeated", [](const FixtureTree& t) { set_header_field(t, 3, 303, 2); }, damage,
                  "  damage: message 2 (record 3): its number is repeated\n"},
        CheckCase{"NumbersOutOfOrder", [](const FixtureTree& t) { set_header_field(t, 2, 303, 7); }, damage,
                  "  damage: message 3 (record 3): out of order after message 7\n"},
        CheckCase{"NumberZero", [](const FixtureTree& t) { set_header_field(t, 1, message_number, 0); }, damage,
                  "  damage: message 0 (record 1): numbers begin at 1\n"},
        CheckCase{"NumberMinusOne", [](const FixtureTree& t) { set_header_field(t, 1, message_number, -1); }, damage,
                  "  damage: message -1 (record 1): numbers begin at 1\n"},
        CheckCase{"NumbersFromZero",
                  [](const FixtureTree& t) {
                      for (int n = 1; n <= 3; ++n)
                          set_header_field(t, n, message_number, n - 1);
                      set_last_number(t, 2);
                  },
                  damage, "  damage: message 0 (record 1): numbers begin at 1\n"},
        CheckCase{"LastNumberBelowTheHighestHeader", [](const FixtureTree& t) { set_last_number(t, 2); }, damage,
                  "  damage: last message number 2 is below the highest header's, 3\n"},
        CheckCase{"IndexNamesAUserBeyondUsersDat",
                  [](const FixtureTree& t) { fixture_index_put(t.users_idx(), 100, "Ghost", 9); }, damage,
                  "  damage: MWORK\\USERS.IDX slot 100 (Ghost) names user 9; USERS.DAT holds 2\n"},
        CheckCase{"AliasIndexNamesUserZero",
                  [](const FixtureTree& t) { fixture_index_put(t.alias_idx(), 7, "Nobody", 0); }, damage,
                  "  damage: MWORK\\ALIAS.IDX slot 7 (Nobody) names user 0; USERS.DAT holds 2\n"},
        CheckCase{"PartialHeaderRecord", [](const FixtureTree& t) { append(t.headers(1), std::string(100, 'x')); },
                  damage, "  damage: MWORK\\M0001.HDR: 3172 bytes, not a whole number of 1024-byte records\n"},
        CheckCase{"PartialUserRecord", [](const FixtureTree& t) { append(t.spm(), "x"); }, damage,
                  "  damage: MWORK\\USERS.SPM: 53 bytes, not a whole number of 13-byte records\n"},
        CheckCase{"ShortSystemRecord", [](const FixtureTree& t) { std::filesystem::resize_file(t.sysdat1(), 4000); },
                  damage,
                  "  damage: SYSDAT1.DAT: 4000 bytes, not a whole number of 4096-byte records\n"
                  "  damage: SYSDAT1.DAT: no whole system record of 4096 bytes\n"},
        CheckCase{"MissingTextFile", [](const FixtureTree& t) { std::filesystem::remove(t.texts(1)); }, damage,
                  "message 3 (record 3): text of 11 bytes at 22 outside the 0 bytes of MWORK\\M0001.TXT"},
        CheckCase{"ConferenceRecordsLostWhileTheirMessagesStay",
                  [](const FixtureTree& t) { std::filesystem::resize_file(t.mconf(), 0); }, damage,
                  "  damage: MWORK\\M0001.HDR: conference 1 has no record in MWORK\\MCONF.DAT\n"
                  "  damage: MWORK\\M0001.TXT: conference 1 has no record in MWORK\\MCONF.DAT\n"},
        CheckCase{"HeadersLostWhileTheLastNumberStays",
                  [](const FixtureTree& t) { std::filesystem::resize_file(t.headers(1), 0); }, damage,
                  "  damage: last message number 3, but no headers\n"},
        CheckCase{"DirectoryInPlaceOfTheHeaders", [](const FixtureTree& t) { replace_with(t.headers(1), "directory"); },
                  damage, "  damage: MWORK\\M0001.HDR: not a regular file\n"},
        CheckCase{"FifoInPlaceOfTheHeaders", [](const FixtureTree& t) { replace_with(t.headers(1), "fifo"); }, damage,
                  "  damage: MWORK\\M0001.HDR: not a regular file\n"},
        CheckCase{"LinkLoopInPlaceOfTheHeaders", [](const FixtureTree& t) { replace_with(t.headers(1), "loop"); },
                  damage, "  damage: MWORK\\M0001.HDR: not a regular file\n"},
        CheckCase{"FifoInPlaceOfTheUserIndex", [](const FixtureTree& t) { replace_with(t.users_idx(), "fifo"); },
                  damage, "  damage: MWORK\\USERS.IDX: not a regular file\n"},
        CheckCase{"EmptyUserIndex", [](const FixtureTree& t) { std::filesystem::resize_file(t.users_idx(), 0); },
                  damage, "  damage: MWORK\\USERS.IDX: empty while USERS.DAT holds 2 users\n"},
        CheckCase{"SparseHeaderFileOf64GiB",
                  [](const FixtureTree& t) { std::filesystem::resize_file(t.headers(1), uintmax_t(64) << 30); }, damage,
                  "  damage: MWORK\\M0001.HDR: 68719476736 bytes, beyond the 2 GiB that any file of a base reaches\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(TribbsCheckTest, ChangesNothing)
{
    // Starts from a tree with something to find, as a check that tidied up would give itself away
    // on leftovers, not on a clean tree.
    append(tree.texts(1), "left over");
    // Path to contents for each regular file. Comparing two such maps shows a file made, removed
    // or altered; directories and file times are not compared.
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path))
        if (entry.is_regular_file())
            before[entry.path()] = read_file(entry.path());
    EXPECT_EQ(check().status, leftovers);
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path))
        if (entry.is_regular_file())
            after[entry.path()] = read_file(entry.path());
    // Compared inside EXPECT_TRUE, so a failure prints this message and not the bytes of the
    // files.
    EXPECT_TRUE(before == after) << "files made, removed or changed";
}

TEST_F(TribbsCheckTest, SaysSoWhereThereIsNoTree)
{
    // NODE1 exists but is no tree. The output must match in full, and SYSDAT1.DAT must still be
    // absent, since a check that opened it for creation would leave one behind.
    Child run = check("C:\\NODE1");
    EXPECT_EQ(run.status, unchecked);
    EXPECT_EQ(run.output, "tribbs_check: no TriBBS tree in C:\\NODE1\n");
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/NODE1/SYSDAT1.DAT"));
}

// The test's files of the sysop's check of a shared file system in dir.
std::vector<std::string> shared_test_files(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().starts_with("KELVSHA"))
            names.push_back(entry.path().filename());
    return names;
}

// A file that this user may not read is not checked, at once, and nothing is
// concluded from it: the check runs as nobody on a tree of root's.
TEST_F(TribbsCheckTest, LeavesAFileItMayNotReadUnchecked)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the check as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/setpriv, to run the check as another user";
    std::filesystem::permissions(scratch.path, std::filesystem::perms(0755));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path))
        std::filesystem::permissions(entry.path(), std::filesystem::perms(entry.is_directory() ? 0755 : 0644));
    for (const std::string& name : {std::string("M0001.HDR"), std::string("M0001.TXT")}) {
        SCOPED_TRACE(name);
        std::string path = tree.main_dir + "/MWORK/" + name;
        std::filesystem::permissions(path, std::filesystem::perms(0600));
        ChildLaunch as_nobody = launch("3600");
        as_nobody.args.insert(as_nobody.args.begin(),
                              {"--reuid=65534", "--regid=65534", "--clear-groups", as_nobody.program});
        as_nobody.program = "/usr/bin/setpriv";
        Child run = child_run(as_nobody);
        EXPECT_EQ(run.status, unchecked) << run.output;
        EXPECT_NE(run.output.find("  not checked: MWORK\\" + name + ": this user may not read it\n"), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("damage:"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("waiting for"), std::string::npos) << run.output;  // as for a node's lock
        std::filesystem::permissions(path, std::filesystem::perms(0644));
    }
}

// Bytes that another node keeps locked are waited for a minute of the
// machine's clock, then not checked, and nothing is concluded from them.
TEST_F(TribbsCheckTest, LeavesWhatANodeKeepsLockedUnchecked)
{
    struct Held {
        std::string path;
        off_t offset, length;
        std::string finding;
    };
    const char* const held = " held locked by another node for over a minute\n";
    for (const Held& c :
         {Held{tree.headers(1), 1024, 1024, std::string("  not checked: MWORK\\M0001.HDR:") + held},
          Held{tree.texts(1), 11, 11, std::string("  not checked: message 2 (record 2): its text:") + held},
          Held{tree.mconf(), 0, 1024, std::string("  not checked: its record in MWORK\\MCONF.DAT:") + held}}) {
        SCOPED_TRACE(c.finding);
        NodeLock node(c.path, c.offset, c.length);
        Child run = child_run(launch("3600"));
        EXPECT_EQ(run.status, unchecked) << run.output;
        EXPECT_NE(run.output.find(c.finding), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("damage:"), std::string::npos) << run.output;
    }
}

TEST_F(TribbsCheckTest, WaitsForARecordThatANodeHoldsForAMoment)
{
    NodeLock node(tree.headers(1), 1024, 1024);
    Child run = child_start(launch("1"));
    ASSERT_TRUE(read_until(run, "(held by another node)")) << run.output;
    node.release();
    child_finish(run);
    EXPECT_EQ(run.status, clean) << run.output;
}

// Past twenty findings in a part the rest are counted, not kept: a sparse
// header file of two million empty headers.
TEST_F(TribbsCheckTest, CountsTheFindingsOfAHostileTreeInBoundedMemory)
{
    std::filesystem::resize_file(tree.headers(1), (uintmax_t(2) << 30) - fixture_header_size);
    Measured measured = run_measured(launch("3600"));
    const std::string& output = measured.run.output;
    EXPECT_EQ(measured.run.status, damage) << output.substr(0, 4096);
    // After the three messages, each header's number below 1 and its text outside the file.
    EXPECT_NE(output.find("  ... and 4194276 more\n"), std::string::npos) << output.substr(0, 4096);
    EXPECT_NE(output.find("Summary: 2 conferences, 2097151 messages: 4194296 cases of damage, no leftovers"),
              std::string::npos)
        << output.substr(0, 4096);
    EXPECT_LT(count_lines(output), size_t(40)) << output.substr(0, 4096);
    EXPECT_LT(measured.peak_kib, 256 * 1024);
}

// Each byte of the text file is read once, however many headers point at it.
TEST_F(TribbsCheckTest, ReadsATextThatManyHeadersShareOnce)
{
    constexpr int headers = 2000;
    constexpr int32_t size = 4 << 20;
    write_file(tree.texts(1), std::string(size_t(size), 'x'));
    std::string all;
    for (int n = 1; n <= headers; ++n) {
        std::string header(fixture_header_size, '\0');
        fixture_set_i32(header, text_length, size);
        fixture_set_i32(header, message_number, n);
        all += header;
    }
    write_file(tree.headers(1), all);
    set_last_number(tree, headers);
    Measured measured = run_measured(launch("3600"));
    EXPECT_EQ(measured.run.status, damage) << measured.run.output;
    // Not one text each, and each overlapping the one before.
    EXPECT_NE(measured.run.output.find("Summary: 2 conferences, 2000 messages: 3999 cases of damage, no leftovers"),
              std::string::npos)
        << measured.run.output;
    EXPECT_LT(measured.bytes_read, int64_t(64) << 20)
        << "the text of " << size << " bytes read " << headers << " times";
}

// A stop signal ends a check with 128 + its number, whatever it was doing:
// waiting for a node's lock in the middle of the tree, or for a second host,
// whose file it then removes, so that a later run finds none left.
TEST_F(TribbsCheckTest, AStopSignalEndsItWithItsOwnStatus)
{
    NodeLock node(tree.headers(1), 1024, 1024);  // a minute's wait in conference 1
    std::vector<std::string> shared{"--shared", "C:\\NODE1"};
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        Child run = child_start(launch("1"));
        ASSERT_TRUE(read_until(run, "System and users")) << run.output;
        kill(run.pid, signal_number);
        child_finish(run);
        EXPECT_EQ(run.status, 128 + signal_number) << run.output;
        EXPECT_NE(run.output.find("tribbs_check: stopped by signal " + std::to_string(signal_number)),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Summary"), std::string::npos) << run.output;

        Child waiting = child_start(launch("1", shared));
        ASSERT_TRUE(read_until(waiting, "host 1 of 2, waiting for the other host...")) << waiting.output;
        kill(waiting.pid, signal_number);
        child_finish(waiting);
        EXPECT_EQ(waiting.status, 128 + signal_number) << waiting.output;
        EXPECT_EQ(shared_test_files(scratch.path + "/NODE1"), std::vector<std::string>{});
    }
    Child alone = child_run(launch("3600", shared));
    EXPECT_EQ(alone.status, unchecked) << alone.output;
    EXPECT_NE(alone.output.find("not checked: no second host ran tribbs_check --shared on this directory"),
              std::string::npos)
        << alone.output;
}

// The sysop's check of a shared file system, here two runs on one local
// disk, which is as safe as can be, in a directory that the check makes. The
// first waits a real minute for the second, which starts once it waits; then
// one run alone, which has nobody to test with and says so within a minute of
// a fast clock.
TEST_F(TribbsCheckTest, SharedSaysWhetherNodesOnSeveralHostsAreSafe)
{
    std::vector<std::string> args{"--shared", "C:\\NODE1\\CHECK"};
    Child first = child_start(launch("1", args));
    ASSERT_TRUE(read_until(first, "host 1 of 2, waiting for the other host...")) << first.output;
    Child second = child_run(launch("3600", args));
    child_finish(first);
    for (const Child& run : {first, second}) {
        EXPECT_EQ(run.status, clean) << run.output;
        EXPECT_NE(run.output.find("C:\\NODE1\\CHECK is SAFE for nodes on several hosts: locks conflict across hosts"),
                  std::string::npos)
            << run.output;
        // Each host read every count, and the newest message, of each of the other's postings.
        EXPECT_NE(
            run.output.find("(200 postings in turns by two hosts, none lost, and 700 reads here of what the other "
                            "host wrote last, each as it was written)"),
            std::string::npos)
            << run.output;
    }
    EXPECT_EQ(shared_test_files(scratch.path + "/NODE1/CHECK"), std::vector<std::string>{});

    Child alone = child_run(launch("3600", args));
    EXPECT_EQ(alone.status, unchecked) << alone.output;
    EXPECT_NE(alone.output.find("not checked: no second host ran tribbs_check --shared on this directory"),
              std::string::npos)
        << alone.output;
    EXPECT_EQ(shared_test_files(scratch.path + "/NODE1/CHECK"), std::vector<std::string>{});
}

}  // namespace
