#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "bbsdata/posting.h"
#include "tests/bbsdata/bbs_test.h"
#include "tests/support/tribbs_fixture.h"

namespace {

// Also the factor in the USERS.SPM record numbers below, so the tree has to be built with this
// same count.
constexpr int conferences = 3;

// The BBS of every test: main directory C:\BBS, node directory C:\NODE1,
// three conferences, the door in C:\ with its template.
class PostingTest : public BbsTest {
protected:
    // Paths of the tree last built. The record readers below go through it, so a test that builds
    // a different tree must assign it here.
    FixtureTree tree;

    void SetUp() override
    {
        BbsTest::SetUp();
        make_tree("C:\\BBS");
        write_file(host("kelv.msg"), "Hello\r\n");
    }

    // Users are numbered from 1 in list order: The Sysop is 1, John Doe 2 and Mary Ann 3, the
    // second string being the alias. Loops call this again to bring counters and indexes back to
    // their starting values.
    void make_tree(const std::string& main_dir_dos)
    {
        tree = fixture_make_tree(host("BBS"), main_dir_dos, host("NODE1"), conferences,
                                 {{"The Sysop", "Sysop"}, {"John Doe", "Jd"}, {"Mary Ann", "Shadow"}});
    }

    // Posts as the door does after a failed test, from the door's directory;
    // the exit status, or -1 when the posting returned.
    int post(const char* caller = "John Doe", int16_t conference = 2, const char* sysop = "The Sysop",
             const char* node1_dir = "C:\\NODE1")
    {
        // Set again for each post, because the template is looked for in the directory that is
        // current when the posting starts.
        std::filesystem::current_path(scratch.path);
        // Tests compare the whole output, so text from an earlier round must not remain in it.
        machine_test_clear_stdout();
        WarningMessage message{node1_dir, conference, caller, sysop};
        return machine_test_run([&] { post_warning_message(message); });
    }

    // Record numbers start at 1. The file is read at the time of the call, so a record fetched
    // before a posting does not show its changes.
    std::string header(int conference, int64_t n) const
    {
        return fixture_record(tree.headers(conference), fixture_header_size, n);
    }
    // Records are grouped by user, with one for each conference: John Doe, user 2, in conference 2
    // has record (2 - 1) * 3 + 2 = 5.
    std::string spm(int user, int conference) const
    {
        return fixture_record(tree.spm(), fixture_spm_size, (user - 1) * conferences + conference);
    }
    // The text of a header, its NUL included.
    std::string text_of(int conference, const std::string& h) const
    {
        // Bytes 295 and 299 of a header hold the offset and length of its text. An offset past the
        // end makes substr throw, but a length that is too large is silently cut, so tests that
        // care about the length compare that field as well.
        return read_file(tree.texts(conference)).substr(size_t(fixture_i32(h, 295)), size_t(fixture_i32(h, 299)));
    }
};

// The range is half open, from included and to excluded, and must lie within the string.
// Neighbouring fields can thus share a bound, as 0 to 47 and the counter at 47 do.
void fill(std::string& bytes, size_t from, size_t to, char value)
{
    for (size_t i = from; i < to; ++i)
        bytes[i] = value;
}

TEST_F(PostingTest, AnEmptyConferenceGetsTheFirstHeaderAndEveryCounterMoves)
{
    reset(true, "1994-02-03T09:05:30");
    // Every byte that the posting must keep, and every bit and tail byte it
    // must clear, set beforehand.
    std::string conference(fixture_conference_size, '\0');
    // Bytes 47 to 50 stay zero: they hold the conference's last message number, which the posting
    // must turn from 0 into 1. The letters on both sides would show a write that strays over an
    // edge of that counter.
    fill(conference, 0, 47, 'c');
    fill(conference, 51, 53, 'd');
    fill(conference, 53, 63, '\xFF');
    fill(conference, 63, 1024, '\xEE');
    fixture_put_record(tree.mconf(), fixture_conference_size, 2, conference);
    // User 1 is the sender. The count at 448 starts at 7 rather than 0, so that adding one can be
    // told from storing a 1.
    std::string sysop(fixture_user_size, '\x11');
    fixture_set_i32(sysop, 448, 7);
    fill(sysop, 458, 468, '\xFF');
    fill(sysop, 468, 1024, '\xEE');
    fixture_put_record(tree.users(), fixture_user_size, 1, sysop);
    // Record 5 belongs to John Doe in conference 2. Its waiting count at byte 8 starts at 4.
    std::string waiting(fixture_spm_size, '\x33');
    fixture_set_u16(waiting, 8, 4);
    waiting[12] = '\xFF';
    fixture_put_record(tree.spm(), fixture_spm_size, 5, waiting);
    std::string system = fixture_record(tree.sysdat1(), fixture_sysdat1_size, 1);
    fill(system, 1427, 1461, '\x55');
    // This is the largest value of a 16-bit count. Adding one has to give 0 without a carry into
    // byte 1433, which holds 0x55.
    fixture_set_u16(system, 1431, 65535);
    fill(system, 1461, 1471, '\xFF');
    fill(system, 1471, 4096, '\xEE');
    fixture_put_record(tree.sysdat1(), fixture_sysdat1_size, 1, system);
    // Taken after the seeding and before the posting, so the expected images made from these
    // copies differ only in the bytes that the posting may change.
    std::string users_before = read_file(tree.users());
    std::string spm_before = read_file(tree.spm());

    EXPECT_EQ(post(), -1);
    EXPECT_EQ(machine_test_stdout(), "\nC:\\NODE1..Warning Inserted into Message Base!\n");

    // The length is passed because the text ends in a NUL, which a plain C string would lose: five
    // letters, a carriage return and the NUL make 7.
    EXPECT_EQ(read_file(tree.texts(2)), std::string("Hello\r\0", 7));
    ASSERT_EQ(fixture_file_size(tree.headers(2)), 1024);
    // Starting from zeros also checks the fields that are not set here: a stray byte anywhere in
    // the 1024 fails the comparison.
    std::string expected_header(fixture_header_size, '\0');
    expected_header.replace(0, 9, "The Sysop");
    expected_header.replace(61, 8, "John Doe");
    expected_header.replace(122, 10, "Kelvane!!!");
    expected_header.replace(264, 14, "02/03/94 09:05");
    fixture_set_i32(expected_header, 295, 0);
    fixture_set_i32(expected_header, 299, 7);
    fixture_set_i32(expected_header, 303, 1);
    fixture_set_i32(expected_header, 311, fixture_hash("The Sysop"));
    // The recipient's hash is written as a number, so that this check does not rest on the
    // fixture's hash function. The sender's hash stands just before it, at 311.
    fixture_set_i32(expected_header, 315, 42123);
    expected_header[319] = 0x05;  // bit 0 from the conference, bit 2 always
    EXPECT_EQ(header(2, 1), expected_header);

    std::string expected_conference = conference;
    fixture_set_i32(expected_conference, 47, 1);
    // Byte 53 survives as 0xFF. The flag bytes from 54 to 62 were also seeded with 0xFF and the
    // tail with 0xEE, and both must come back as zeros.
    fill(expected_conference, 54, 1024, '\0');
    EXPECT_EQ(fixture_record(tree.mconf(), fixture_conference_size, 2), expected_conference);

    std::string expected_users = users_before;
    // The sysop's record is the first of the file, so offsets within the record serve as offsets
    // in the file.
    fixture_set_i32(expected_users, 448, 8);
    expected_users[459] = 0x03;
    fill(expected_users, 460, 1024, '\0');
    EXPECT_EQ(read_file(tree.users()), expected_users);

    std::string expected_spm = spm_before;
    // Record 5 starts at 4 * 13 = 52, which puts the count at byte 60 and the flags at byte 64.
    // Only the two lowest flag bits survive, so 0xFF becomes 0x03.
    fixture_set_u16(expected_spm, 4 * 13 + 8, 5);
    expected_spm[4 * 13 + 12] = 0x03;
    EXPECT_EQ(read_file(tree.spm()), expected_spm);

    std::string expected_system = system;
    fixture_set_u16(expected_system, 1431, 0);  // 16 bits, wrapping
    expected_system[1463] = 0x07;
    fill(expected_system, 1464, 4096, '\0');
    EXPECT_EQ(read_file(tree.sysdat1()), expected_system);
}

TEST_F(PostingTest, TheTemplateIsCopiedAndTheTriBbsDirectoryBecomesCurrent)
{
    EXPECT_EQ(post(), -1);
    EXPECT_EQ(read_file(host("NODE1/kelv.msg")), "Hello\r\n");
    EXPECT_EQ(bbs_node_dir, "C:\\NODE1");
    EXPECT_EQ(bbs_main_dir, "C:\\BBS");
    std::vector<std::string> names = directory_names(host("NODE1"));
    // The order of a directory listing is not fixed, hence the sort; in byte order capitals come
    // before small letters. Comparing the full list also catches a leftover file under another
    // name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"SYSDAT2.DAT", "kelv.msg"})) << "no copy left half-way";
}

TEST_F(PostingTest, TheDateCarriesTheLastTwoDigitsOfTheYear)
{
    // A year counted from 1900 would be 101 here, and a number without padding 1; the field has to
    // read 01.
    reset(true, "2001-12-31T23:59:00");
    EXPECT_EQ(post(), -1);
    EXPECT_EQ(fixture_text(header(2, 1), 264, 31), "12/31/01 23:59");
}

TEST_F(PostingTest, AConferenceWithFlagBitZeroClearGivesFlagByteFour)
{
    // The tree is used as built, with the conference's flags clear. The first test sets them and
    // gets 0x05, so bit 0 is the part that follows the conference.
    EXPECT_EQ(post(), -1);
    EXPECT_EQ(header(2, 1)[319], 0x04);
}

TEST_F(PostingTest, FiveHeadersAndLastNumber120GiveRecordSixAndNumber121)
{
    std::string conference = fixture_record(tree.mconf(), fixture_conference_size, 1);
    // The five messages count on from 115 and end at 120, so the number must be set before they
    // are added. Record position and message number then differ, and a posting that took one for
    // the other would give 6 or 121 in the wrong place.
    fixture_set_i32(conference, 47, 115);
    fixture_put_record(tree.mconf(), fixture_conference_size, 1, conference);
    fixture_add_messages(tree, 1, 5);
    // New text goes at the end of the file, so the length before the posting is the offset that
    // the new header must carry.
    int64_t text_length = fixture_file_size(tree.texts(1));

    EXPECT_EQ(post("John Doe", 1), -1);

    ASSERT_EQ(fixture_file_size(tree.headers(1)), 6 * 1024);
    std::string h = header(1, 6);
    EXPECT_EQ(fixture_i32(h, 303), 121);
    EXPECT_EQ(fixture_i32(h, 295), text_length);
    EXPECT_EQ(text_of(1, h), std::string("Hello\r\0", 7));
    EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 1), 47), 121);
    EXPECT_EQ(fixture_i32(header(1, 5), 303), 120) << "the headers before stay";
}

TEST_F(PostingTest, RecordNumbersPast32767DoNotWrap)
{
    // resize_file needs a file that exists, so an empty one is made first. Growing it to 32768
    // records puts the next one at 32769, above the largest signed 16-bit number.
    std::ofstream(tree.headers(3), std::ios::binary);
    std::filesystem::resize_file(tree.headers(3), 32768 * 1024);
    std::string conference = fixture_record(tree.mconf(), fixture_conference_size, 3);
    fixture_set_i32(conference, 47, 40000);
    fixture_put_record(tree.mconf(), fixture_conference_size, 3, conference);

    EXPECT_EQ(post("John Doe", 3), -1);

    ASSERT_EQ(fixture_file_size(tree.headers(3)), int64_t(32769) * 1024);
    EXPECT_EQ(fixture_i32(header(3, 32769), 303), 40001);
}

TEST_F(PostingTest, TheTemplateBecomesTheText)
{
    // The expected text is given without its closing NUL, which the checks in the loop add.
    struct Case {
        const char* what;
        std::string file;
        std::string text;
    };
    std::string many_lines, first_200;
    for (int i = 1; i <= 250; ++i) {
        many_lines += "line " + std::to_string(i) + "\r\n";
        // Only 200 of the 250 lines are expected in the message; the rest are dropped without an
        // error.
        if (i <= 200)
            first_200 += "line " + std::to_string(i) + "\r";
    }
    std::string long_lines, bounded;
    // With 254 characters and a carriage return, a line takes 255 bytes. Thus 156 lines make
    // 39780, and a 157th would make 40035. That is fewer than 200 lines, so the byte bound and not
    // the line bound stops the copy.
    for (int i = 0; i < 200; ++i)
        long_lines += std::string(254, 'x') + "\r\n";
    for (int i = 0; i < 156; ++i)  // 156 lines fill 39780 bytes; the next would reach 40000
        bounded += std::string(254, 'x') + "\r";
    // A line is read in pieces of at most 255 characters. One of 300 gives pieces of 255 and 45;
    // one of exactly 255 leaves its line end for the next piece, which counts as an empty line and
    // becomes a blank. The Ctrl-Z literal is split in two because the letters a and f after \x1A
    // would be read as more hex digits.
    std::vector<Case> cases = {
        {"empty", "", ""},
        {"an empty line as a blank", "Hello\r\n\r\nBye\r\n", "Hello\r \rBye\r"},
        {"a last line without its end", "Hi", "Hi\r"},
        {"a line of 300 characters", std::string(300, 'a') + "\r\n",
         std::string(255, 'a') + "\r" + std::string(45, 'a') + "\r"},
        {"a line of 255 characters", std::string(255, 'b') + "\r\n", std::string(255, 'b') + "\r \r"},
        {"250 lines", many_lines, first_200},
        {"the 40000-byte bound", long_lines, bounded},
        {"Ctrl-Z ends the file",
         "Top\r\n\x1A"
         "after\r\n",
         "Top\r"},
    };
    for (const Case& c : cases) {
        write_file(host("kelv.msg"), c.file);
        ASSERT_EQ(post("John Doe", 1), -1) << c.what;
        // The cases all post to conference 1 without rebuilding the tree, so the header to check
        // is the last one, found from the file size.
        std::string h = header(1, fixture_file_size(tree.headers(1)) / 1024);
        EXPECT_EQ(text_of(1, h), c.text + '\0') << c.what;
        EXPECT_EQ(fixture_i32(h, 299), int32_t(c.text.size() + 1)) << c.what;
    }
    // Confirms the arithmetic behind the expected text, so that the bound case cannot drift
    // unnoticed.
    EXPECT_EQ(bounded.size(), 39780u);
}

TEST_F(PostingTest, TheCallersNameIsTrimmedAndCapitalised)
{
    // The blanks at both ends and the mixed case must be gone before the name is hashed: the hash
    // equals that of John Doe in the first test, and the waiting count reaches user 2.
    EXPECT_EQ(post("  jOHN doe "), -1);
    std::string h = header(2, 1);
    EXPECT_EQ(fixture_text(h, 61, 61), "John Doe");
    EXPECT_EQ(fixture_i32(h, 315), 42123);
    EXPECT_EQ(fixture_u16(spm(2, 2), 8), 1);
}

TEST_F(PostingTest, ALongSenderIsCutToSixtyCharacters)
{
    // The name field has 61 bytes, the last one for the NUL, so 60 of the 70 characters fit. The
    // hash is taken from the shortened name, to agree with what the header shows.
    std::string sender(70, 's');
    EXPECT_EQ(post("John Doe", 2, sender.c_str()), -1);
    std::string h = header(2, 1);
    EXPECT_EQ(fixture_text(h, 0, 61), std::string(60, 's'));
    EXPECT_EQ(h[60], '\0');
    EXPECT_EQ(fixture_i32(h, 311), fixture_hash(std::string(60, 's')));
}

TEST_F(PostingTest, ARecipientKnownByAliasOnlyGetsTheWaitingCount)
{
    // Shadow is the alias of user 3. The header keeps the alias as the recipient instead of the
    // real name, and the count moves in record (3 - 1) * 3 + 2 = 8, not in John Doe's.
    EXPECT_EQ(post("shadow"), -1);
    EXPECT_EQ(fixture_text(header(2, 1), 61, 61), "Shadow");
    EXPECT_EQ(fixture_u16(spm(3, 2), 8), 1);
    EXPECT_EQ(fixture_u16(spm(2, 2), 8), 0);
}

TEST_F(PostingTest, ASysopInNeitherIndexChangesNoUserRecord)
{
    // The unknown sender is still written into the header and the recipient's count still moves;
    // only the count in the sender's own user record is left out.
    std::string users_before = read_file(tree.users());
    EXPECT_EQ(post("John Doe", 2, "Nobody Known"), -1);
    EXPECT_EQ(read_file(tree.users()), users_before);
    EXPECT_EQ(fixture_u16(spm(2, 2), 8), 1);
    EXPECT_EQ(fixture_text(header(2, 1), 0, 61), "Nobody Known");
}

TEST_F(PostingTest, TheConferenceMustBeOneOfTheList)
{
    // Zero, a negative number and the first number past the end, here 4, are refused with status
    // 1.
    for (int16_t conference : {int16_t(0), int16_t(-1), int16_t(conferences + 1)}) {
        // Removed so that its return shows the order of steps: the posting opens the data files,
        // making this one, before it checks the conference number.
        std::filesystem::remove(host("BBS/MWORK/USERS.SPF"));
        EXPECT_EQ(post("John Doe", conference), 1) << conference;
        EXPECT_EQ(machine_test_stdout(), "\nC:\\NODE1..Invalid conference number!\n") << conference;
        EXPECT_TRUE(std::filesystem::exists(host("BBS/MWORK/USERS.SPF"))) << "opened before the check";
        reset();
    }
    // The highest number in the list is the count itself. The headers of conference 1 must not
    // appear, which shows that the number was used as given.
    EXPECT_EQ(post("John Doe", conferences), -1);
    EXPECT_FALSE(std::filesystem::exists(tree.headers(1)));
    EXPECT_EQ(fixture_file_size(tree.headers(conferences)), 1024);
}

// A file that must be there already is reported and never made: not in the
// door's own directory when line 6 names no directory, not in a directory
// that SYSDAT2.DAT names but that holds no BBS.
// SYSDAT2.DAT whose record 1 names main_dir.
std::string naming_main_dir(const std::string& main_dir)
{
    // The path starts at byte 0 and the zeros after it end it, so it must be shorter than the
    // record. Replacing as many bytes as are inserted keeps the record at its full size.
    std::string record(fixture_sysdat2_size, '\0');
    record.replace(0, main_dir.size(), main_dir);
    return record;
}

TEST_F(PostingTest, ARequiredFileIsReportedWithoutBeingMade)
{
    std::filesystem::create_directories(host("ELSEWHERE"));
    struct Case {
        const char* what;
        std::string missing;  // host path removed first; empty: none
        const char* node1_dir;
        std::string sysdat2;  // empty: as made
        std::string message;
        std::string not_made;  // host path
    };
    const Case cases[] = {
        {"SYSDAT2.DAT", "NODE1/SYSDAT2.DAT", "C:\\NODE1", "", "Possibly Corrupted Data File: C:\\NODE1\\SYSDAT2.DAT",
         "NODE1/SYSDAT2.DAT"},
        {"line 6 naming no directory", "", "C:\\NOWHERE", "", "Unable to change into: C:\\NOWHERE", "SYSDAT2.DAT"},
        {"SYSDAT1.DAT", "BBS/SYSDAT1.DAT", "C:\\NODE1", "", "Possibly Corrupted Data File: C:\\BBS\\SYSDAT1.DAT",
         "BBS/SYSDAT1.DAT"},
        {"SYSDAT2.DAT naming a directory without a BBS", "", "C:\\NODE1", naming_main_dir("C:\\ELSEWHERE"),
         "Possibly Corrupted Data File: C:\\ELSEWHERE\\SYSDAT1.DAT", "ELSEWHERE/SYSDAT1.DAT"},
        {"SYSDAT2.DAT naming a directory that is not there", "", "C:\\NODE1", naming_main_dir("C:\\NOWHERE"),
         "Unable to open: C:\\NOWHERE\\SYSDAT1.DAT", "NOWHERE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_tree("C:\\BBS");
        if (!c.missing.empty())
            std::filesystem::remove(host(c.missing));
        if (!c.sysdat2.empty())
            write_file(host("NODE1/SYSDAT2.DAT"), c.sysdat2);
        EXPECT_EQ(post("John Doe", 2, "The Sysop", c.node1_dir), 1);
        EXPECT_EQ(machine_test_stdout(), std::string("\n") + c.node1_dir + ".." + c.message);
        EXPECT_FALSE(std::filesystem::exists(host(c.not_made)));
        EXPECT_FALSE(std::filesystem::exists(host("NOWHERE"))) << "the template copied to a file of that name";
        EXPECT_TRUE(directory_names(host("ELSEWHERE")).empty());
        reset();
    }
}

// Every file of the tree and its bytes.
std::map<std::string, std::string> tree_files(const std::string& dir)
{
    // The map is ordered by path, so two snapshots compare with ==, whatever order the directory
    // walk took. Directories are not recorded, so an added empty one goes unnoticed.
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path()] = read_file(entry.path());
    return files;
}

// With fewer descriptors than the posting needs, wherever it runs out: the
// message is whole, or the program ends at once saying which file it could
// not open, the base as it was.
TEST_F(PostingTest, RunningOutOfDescriptorsLeavesTheBaseAsItWas)
{
    // The child reports its result as an exit status. Starting at 10 keeps the verdicts apart from
    // the usual 0 and 1.
    enum Verdict { posted = 10, refused_cleanly, changed_base, waited, other_end };
    const std::map<std::string, std::string> before = tree_files(host("BBS"));
    // open returns the lowest free number, so everything below it is in use. A limit of that
    // number plus extra then lets the child open at most extra more files.
    int lowest_free = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    std::set<int> verdicts;
    for (int extra = 0; extra <= 12; ++extra) {
        // The lowered limit and the state that a posting leaves in memory stay in the child. It
        // leaves through _exit, so it does not run the rest of the tests or the parent's cleanup.
        pid_t pid = fork();
        if (pid == 0) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            const rlim_t as_it_was = limit.rlim_cur;
            limit.rlim_cur = rlim_t(lowest_free + extra);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(other_end);
            int status = post();
            // The limit is put back before anything else, because taking the snapshot below opens
            // files itself.
            limit.rlim_cur = as_it_was;
            setrlimit(RLIMIT_NOFILE, &limit);
            if (status == -1)
                _exit(posted);
            if (status != 1 || machine_test_stdout().find("Unable to open: ") == std::string::npos)
                _exit(other_end);
            // Running out of descriptors must not be treated like a file that is busy for a
            // moment: a run whose clock has reached a second has been waiting.
            if (machine_test_now_ms() >= 1000)
                _exit(waited);
            // A missing file that an open made empty holds nothing new.
            std::map<std::string, std::string> after = tree_files(host("BBS"));
            std::erase_if(after, [&](const auto& file) { return !before.count(file.first) && file.second.empty(); });
            _exit(after == before ? refused_cleanly : changed_base);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status to read, so a crash fails here, with the
        // limit that caused it.
        ASSERT_TRUE(WIFEXITED(status)) << extra;
        int verdict = WEXITSTATUS(status);
        EXPECT_TRUE(verdict == posted || verdict == refused_cleanly) << extra << " descriptors: verdict " << verdict;
        verdicts.insert(verdict);
        // The fork separates memory but not the disk: what the child wrote is still there, and the
        // next round compares with the first snapshot again.
        std::filesystem::remove_all(host("BBS"));
        for (const auto& [path, bytes] : before) {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            write_file(path, bytes);
        }
    }
    // Without both outcomes the range of limits would not have crossed the point where the posting
    // starts to succeed, and the loop would prove little.
    EXPECT_TRUE(verdicts.count(posted) && verdicts.count(refused_cleanly)) << "the limits reach from too few to enough";
}

// The node directory on drive D, whose current directory it is; the door on
// drive C. "D:" is that directory, and an empty line 6 is none.
TEST_F(PostingTest, ADriveAloneIsItsCurrentDirectoryAndAnEmptyLineSixIsNone)
{
    std::filesystem::create_directories(host("DRIVE_D"));
    std::filesystem::rename(host("NODE1"), host("DRIVE_D/NODE1"));
    std::filesystem::create_directories(host("DOOR"));
    // The template moves with the door, so post(), which starts in C:\, cannot be used here; the
    // loop sets the directories and runs the posting itself.
    std::filesystem::rename(host("kelv.msg"), host("DOOR/kelv.msg"));
    for (const char* node1_dir : {"D:", ""}) {
        SCOPED_TRACE(node1_dir);
        reset(true, nullptr, host("DRIVE_D").c_str());
        std::filesystem::current_path(scratch.path);
        // This gives "D:" its meaning for the posting. The second call then makes the door's
        // directory on C the place where the posting starts.
        ASSERT_EQ(dos_chdir("D:\\NODE1"), 0);
        ASSERT_EQ(dos_chdir("C:\\DOOR"), 0);
        machine_test_clear_stdout();
        WarningMessage message{node1_dir, 2, "John Doe", "The Sysop"};
        int status = machine_test_run([&] { post_warning_message(message); });
        if (*node1_dir) {
            EXPECT_EQ(status, -1) << machine_test_stdout();
            EXPECT_EQ(read_file(host("DRIVE_D/NODE1/kelv.msg")), "Hello\r\n");
            EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
        } else {
            EXPECT_EQ(status, 1);
            // An empty name must not turn into the root of the drive: the file is looked for in
            // C:\DOOR, and the message shows that path.
            EXPECT_EQ(machine_test_stdout(), "\n..Possibly Corrupted Data File: C:\\DOOR\\SYSDAT2.DAT");
            EXPECT_FALSE(std::filesystem::exists(host("DOOR/SYSDAT2.DAT")));
        }
        EXPECT_FALSE(std::filesystem::exists(host("DRIVE_D/kelv.msg")));
        EXPECT_FALSE(std::filesystem::exists(host("kelv.msg")));
    }
}

// A user number from an index past the end of the file it counts in: that
// count is skipped, the others move.
TEST_F(PostingTest, ACountWhoseRecordLiesBeyondItsFileIsSkipped)
{
    struct Case {
        const char* what;
        bool short_users;  // the sysop's user number past USERS.DAT
        bool short_spm;    // John Doe's records past USERS.SPM
    };
    for (Case c : {Case{"USERS.DAT", true, false}, Case{"USERS.SPM", false, true}}) {
        SCOPED_TRACE(c.what);
        make_tree("C:\\BBS");
        if (c.short_users) {
            // An index slot number is the hash plus one. The entry keeps its name, so the sysop is
            // still found, but the number at byte 61 becomes 9 while the tree has 3 users.
            std::string entry = fixture_record(tree.users_idx(), fixture_index_size, fixture_hash("The Sysop") + 1);
            fixture_set_u16(entry, 61, 9);
            fixture_put_record(tree.users_idx(), fixture_index_size, fixture_hash("The Sysop") + 1, entry);
        }
        // Three records remain, those of user 1. John Doe's record 5 then lies past the end.
        if (c.short_spm)
            std::filesystem::resize_file(tree.spm(), fixture_spm_size * conferences);
        // Comparing whole files also shows that the skipped count did not lengthen the file, which
        // a write past its end would do.
        std::string users_before = read_file(tree.users());
        std::string spm_before = read_file(tree.spm());

        EXPECT_EQ(post(), -1) << machine_test_stdout();
        EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
        EXPECT_EQ(fixture_i32(fixture_record(tree.mconf(), fixture_conference_size, 2), 47), 1);
        EXPECT_EQ(fixture_u16(fixture_record(tree.sysdat1(), fixture_sysdat1_size, 1), 1431), 1);
        if (c.short_users)
            EXPECT_EQ(read_file(tree.users()), users_before);
        else
            EXPECT_EQ(fixture_i32(fixture_record(tree.users(), fixture_user_size, 1), 448), 1);
        if (c.short_spm)
            EXPECT_EQ(read_file(tree.spm()), spm_before);
        else
            EXPECT_EQ(fixture_u16(spm(2, 2), 8), 1);
        reset();
    }
}

// The header's text offset is a signed 32-bit field: a text that would not
// lie wholly below 2 GiB is refused before anything is written. Sparse text
// files.
TEST_F(PostingTest, ATextBeyondTheReachOfTheHeadersOffsetIsRefused)
{
    constexpr int64_t two_gib = int64_t(1) << 31;
    constexpr int64_t text_length = 7;  // "Hello\r" and its NUL
    struct Case {
        int64_t size;
        bool posted;
    };
    // In the first case the text fills the bytes up to 2147483647, the last one below 2 GiB. One
    // byte more is refused although its offset would still fit, since the text's end would not.
    // Cut to 32 bits, the last size would give an offset of 10, in the middle of older text.
    const Case cases[] = {
        {two_gib - text_length, true},
        {two_gib - text_length + 1, false},
        {two_gib, false},
        {(int64_t(1) << 32) + 10, false},  // where the offset would wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        make_tree("C:\\BBS");
        std::ofstream(tree.texts(2), std::ios::binary);
        std::filesystem::resize_file(tree.texts(2), uintmax_t(c.size));
        // Copies of two counter files, to show that a refusal comes before any count has moved.
        std::string mconf_before = read_file(tree.mconf());
        std::string system_before = read_file(tree.sysdat1());
        int status = post();
        if (c.posted) {
            EXPECT_EQ(status, -1) << machine_test_stdout();
            EXPECT_EQ(fixture_i32(header(2, 1), 295), int32_t(c.size));
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(machine_test_stdout(), "\nC:\\NODE1..Message Text File Full (2 GB): C:\\BBS\\MWORK\\M0002.TXT");
            EXPECT_EQ(fixture_file_size(tree.texts(2)), c.size);
            // Opening may already have made the header file, so an empty one is accepted, but no
            // record may be in it.
            EXPECT_TRUE(!std::filesystem::exists(tree.headers(2)) || std::filesystem::file_size(tree.headers(2)) == 0)
                << "no header";
            EXPECT_EQ(read_file(tree.mconf()), mconf_before);
            EXPECT_EQ(read_file(tree.sysdat1()), system_before);
        }
        // The first case posts a header and the later ones expect none, so neither file may last
        // into the next round.
        std::filesystem::remove(tree.texts(2));
        std::filesystem::remove(tree.headers(2));
        reset();
    }
}

TEST_F(PostingTest, AMissingTemplateIsReported)
{
    // The template is missing before the posting starts, so the program ends without having made a
    // header file for the conference.
    std::filesystem::remove(host("kelv.msg"));
    EXPECT_EQ(post(), 1);
    EXPECT_EQ(machine_test_stdout(), "\nC:\\NODE1..Unable to open: KELV.MSG\n");
    EXPECT_FALSE(std::filesystem::exists(tree.headers(2)));
}

TEST_F(PostingTest, AMainDirectoryOfEightyCharactersIsNotCut)
{
    // The DOS path counts 7 + 60 + 1 + 12 = 80 characters. The directories are in small letters on
    // the host and in capitals in the DOS path, so the lookup has to ignore case too.
    std::string deep = "BBS/" + std::string(60, 'd') + "/" + std::string(12, 'e');
    std::string deep_dos = "C:\\BBS\\" + std::string(60, 'D') + "\\" + std::string(12, 'E');
    ASSERT_EQ(deep_dos.size(), 80u);
    tree = fixture_make_tree(host(deep), deep_dos, host("NODE1"), conferences, {{"The Sysop", ""}, {"John Doe", ""}});
    EXPECT_EQ(post(), -1);
    // A main directory cut by even one character would show in this path, which is made from it.
    EXPECT_EQ(bbs_spm.path, deep_dos + "\\MWORK\\USERS.SPM");
    EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
    EXPECT_EQ(fixture_u16(spm(2, 2), 8), 1);
}

TEST_F(PostingTest, ATriBbsDirectoryDeeperThanDosNamesIsStillTheNodeDirectory)
{
    // Seventy characters are far more than the eight of a DOS name. SYSDAT2.DAT moves with the
    // renamed directory and still names C:\BBS, so the base itself stays where it was.
    std::string deep(70, 'N');
    std::filesystem::rename(host("NODE1"), host(deep));
    std::string node1_dir = "C:\\" + deep;
    EXPECT_EQ(post("John Doe", 2, "The Sysop", node1_dir.c_str()), -1);
    EXPECT_EQ(bbs_node_dir, node1_dir);
    EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
}

TEST_F(PostingTest, TheTriBbsDirectoryMayLieOnAnotherDrive)
{
    std::filesystem::create_directories(host("DRIVE_D"));
    std::filesystem::rename(host("NODE1"), host("DRIVE_D/NODE1"));
    // The third argument gives the host directory that stands for drive D. The message base stays
    // on C, so the posting works with two drives at once.
    reset(true, nullptr, host("DRIVE_D").c_str());
    EXPECT_EQ(post("John Doe", 2, "The Sysop", "D:\\NODE1"), -1);
    EXPECT_EQ(bbs_node_dir, "D:\\NODE1");
    EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
}

TEST_F(PostingTest, WithoutShareNothingIsLocked)
{
    reset(false);
    // Cleared after the reset, so that the log holds the calls of this posting alone.
    machine_test_clear_logs();
    EXPECT_EQ(post(), -1);
    EXPECT_TRUE(lock_calls().empty());
    EXPECT_EQ(fixture_i32(header(2, 1), 303), 1);
}

TEST_F(PostingTest, EveryLockIsReleased)
{
    machine_test_clear_logs();
    EXPECT_EQ(post(), -1);
    std::vector<LockCall> calls = lock_calls();
    // Guards the next comparison, which would also hold if nothing had been locked at all.
    EXPECT_GT(count_locks(calls, true), 0u);
    EXPECT_EQ(count_locks(calls, true), count_locks(calls, false));
}

// A record that another node holds for ever ends the posting within the
// bound; the text that went in before is taken back: the base as it was.
TEST_F(PostingTest, ARecordHeldForEverEndsThePostingAndTakesItsTextBack)
{
    fixture_add_messages(tree, 2, 5);
    const std::string texts = read_file(tree.texts(2));
    const std::string headers = read_file(tree.headers(2));
    pid_t holder = hold_region_elsewhere(tree.mconf(), 1024, 1024);
    ASSERT_GT(holder, 0);
    int status = post();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(status, 1);
    const std::string out = machine_test_stdout();
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), "Record locked by another node: C:\\BBS\\MWORK\\MCONF.DAT");
    EXPECT_EQ(bbs_fatal_text, "Record locked by another node: C:\\BBS\\MWORK\\MCONF.DAT");
    EXPECT_LE(machine_test_now_ms(), 2 * 60 * 1000 + 1000);
    EXPECT_EQ(read_file(tree.texts(2)), texts);
    EXPECT_EQ(read_file(tree.headers(2)), headers);
    EXPECT_FALSE(posting_message_in_base());
}

// Each counter record is locked once from its read to its write, and the
// new header's record once from the count to the write: regions by their
// offset and length in the files of this tree.
TEST_F(PostingTest, EachCounterRecordIsHeldFromItsReadToItsWrite)
{
    // The regions are matched without their file. In an empty conference the new header would be
    // at offset 0 with length 1024, the same as the sysop's record in USERS.DAT; five messages
    // move it to offset 5120.
    fixture_add_messages(tree, 2, 5);
    machine_test_clear_logs();
    EXPECT_EQ(post(), -1);
    std::vector<LockCall> calls = lock_calls();
    auto locks_of = [&](uint32_t offset, uint32_t length) {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const LockCall& c) { return c.lock && c.offset == offset && c.length == length; });
    };
    EXPECT_EQ(locks_of(0, 4096), 2) << "SYSDAT1.DAT: the read on opening, then the update";
    EXPECT_EQ(locks_of(1024, 1024), 1) << "MCONF.DAT record 2";
    EXPECT_EQ(locks_of(5 * 1024, 1024), 1) << "the new header, record 6";
    EXPECT_EQ(locks_of(0, 1024), 1) << "USERS.DAT record 1, the sysop";
    EXPECT_EQ(locks_of(4 * 13, 13), 1) << "USERS.SPM record 5, John Doe in conference 2";
    EXPECT_EQ(count_locks(calls, true), count_locks(calls, false));
}

}  // namespace
