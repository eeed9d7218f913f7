// tribbs_check on TriBBS trees with one fault each: the finding it prints,
// the exit status that tells a leftover from damage, and the tree left as
// it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace {

// The exit statuses of tribbs_check. Leftovers are bytes no header points at; damage is a record
// or file that contradicts another or its own format; unchecked means that it reached no verdict,
// for want of a tree or of a second host.
constexpr int clean = 0, leftovers = 1, damage = 2, unchecked = 3;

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

    // KELV_DRIVE_C makes the scratch directory drive C:, so C:\BBS is the tree that SetUp made.
    // The run has ended when this returns, with its status and output in the Child.
    Child check(const std::string& dir = "C:\\BBS")
    {
        return child_run(
            {KELV_BIN_DIR "/tribbs_check", {dir}, {"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none"}, scratch.path});
    }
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

// The numbers follow from three texts of 11 bytes. A text moved to 30 would end at 41, past 33. A
// length of 10 cuts off the NUL, and 22 takes in the next text with a NUL in the middle. Message 3
// moved to 11 lies on message 2. With 100 bytes more, the headers are 3072 + 100 = 3172 bytes, no
// multiple of 1024. The size of the last case is 64 * 2^30 = 68719476736; the cast to uintmax_t
// keeps the shift from overflowing an int.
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
        CheckCase{"LastNumberBelowTheHighestHeader",
                  [](const FixtureTree& t) {
                      // Offset 47 of the conference record holds the last message number. Set to
                      // 2, it falls below the 3 of the highest header, which stays as it was.
                      std::string entry = fixture_record(t.mconf(), fixture_conference_size, 1);
                      fixture_put_record(t.mconf(), fixture_conference_size, 1, with_i32(entry, 47, 2));
                  },
                  damage, "  damage: last message number 2 is below the highest header's, 3\n"},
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

// The sysop's check of a shared file system, here two runs on one local
// disk, which is as safe as can be; and one run alone, which has nobody to
// test with. A minute on the machine's clock passes in a moment.
TEST_F(TribbsCheckTest, SharedSaysWhetherNodesOnSeveralHostsAreSafe)
{
    // At 3600 times the speed the minute of waiting takes 60 / 3600 s, about 17 ms.
    std::vector<std::string> env{"KELV_DRIVE_C=" + scratch.path, "KELV_CONSOLE=none", "KELV_CLOCK_RATE=3600"};
    // Started without waiting, so that it is still looking for a partner when the second runs. Two
    // calls of child_run would come one after the other, each of them alone.
    Child first = child_start({KELV_BIN_DIR "/tribbs_check", {"--shared", "C:\\NODE1"}, env, scratch.path});
    Child second = child_run({KELV_BIN_DIR "/tribbs_check", {"--shared", "C:\\NODE1"}, env, scratch.path});
    child_finish(first);
    // The braces copy both Children, which is harmless once they have ended: only status and
    // output are read from the copies.
    for (const Child& run : {first, second}) {
        EXPECT_EQ(run.status, clean) << run.output;
        EXPECT_NE(run.output.find("C:\\NODE1 is SAFE for nodes on several hosts: locks conflict across hosts"),
                  std::string::npos)
            << run.output;
    }
    // The runs share this file and must remove it. The lone run below then starts in a directory
    // with no trace of a partner.
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/NODE1/KELVSHAR.DAT"));

    Child alone = child_run({KELV_BIN_DIR "/tribbs_check", {"--shared", "C:\\NODE1"}, env, scratch.path});
    // Without a partner the answer is "not checked", a status apart from both clean and damage.
    EXPECT_EQ(alone.status, unchecked);
    EXPECT_NE(alone.output.find("not checked: no second host ran tribbs_check --shared on this directory"),
              std::string::npos)
        << alone.output;
    EXPECT_FALSE(std::filesystem::exists(scratch.path + "/NODE1/KELVSHAR.DAT"));
}

}  // namespace
