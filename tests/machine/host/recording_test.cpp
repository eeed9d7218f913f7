// The recorder on its own: the file it keeps or removes, its JSON, its size
// limit, the directory it accepts, and what it leaves there.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "machine/board/machine_state.h"
#include "machine/host/recording.h"
#include "machine/host/settings.h"
#include "machine/host/utf8.h"
#include "machine/testing.h"
#include "tests/support/scratch_dir.h"

namespace {

// The conventional uid of an account without rights; the test needs only an owner other than
// itself.
constexpr uid_t nobody = 65534;
constexpr int64_t second_us = 1000000;

// The recorder gets its clock as a plain function without arguments, so the time it returns lives
// out here, where a test moves it by hand. Time stands still unless a test adds to it.
int64_t fake_now_us = 0;
int64_t fake_clock()
{
    return fake_now_us;
}

// Each test gets a scratch directory of its own with a private directory inside for the
// recordings. Tests change settings before opening, then send, type and flush, and judge the
// recorder by the files left there.
class RecordingTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    // Built from scratch.path, so scratch must stay declared above it: members are initialised in
    // order of declaration.
    std::string dir = scratch.path + "/rec";
    RecordingSettings settings;

    void SetUp() override
    {
        std::filesystem::create_directory(dir);
        // The mode is set explicitly because the umask shapes what create_directory makes, and the
        // recorder refuses a directory that others may write. Some tests delete the directory and
        // call SetUp again to start afresh.
        chmod(dir.c_str(), 0700);
        settings.dir = dir;
        // Starting at 5 seconds rather than 0 shows that event times count from the start of the
        // call and not from the clock's own zero.
        fake_now_us = 5 * second_us;
    }

    // Opening may yield null, as for a refused directory, so the name is given only to a real
    // recording and callers check the result.
    RecordingPtr open_named(int node = 2, const char* caller = "JOHN DOE")
    {
        RecordingPtr r = recording_open(settings, fake_clock);
        if (r)
            recording_name(*r, node, caller);
        return r;
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names = directory_names(dir);
        // A directory lists its names in no fixed order; sorting lets tests refer to them by
        // index. Temporary files show up here too.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The one file there, which must be a kept recording.
    std::string only_recording() const
    {
        std::vector<std::string> names = files();
        EXPECT_EQ(names.size(), 1u);
        return names.empty() ? std::string() : dir + "/" + names[0];
    }
};

void send(Recording& r, const std::string& bytes)
{
    // Output goes to the recorder a byte at a time, while typed keys in the helper below are
    // handed over as one block.
    for (char c : bytes)
        recording_sent(r, uint8_t(c));
}

void type(Recording& r, const std::string& bytes)
{
    recording_typed(r, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::vector<std::string> lines_of(const std::string& text)
{
    // A newline at the end of the text adds no empty last line, so the count is the header plus
    // the events.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool valid_utf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // ASCII is stepped over above, and longer characters are measured by utf8_next, which is
        // told how many bytes remain. A length of 0 counts as invalid, which also keeps the loop
        // from standing still.
        Utf8Step step = utf8_next(p + i, n - i);
        if (!step.valid || step.length == 0)
            return false;
        i += step.length;
    }
    return true;
}

TEST(RecordingJson, ControlBytesQuotesAndBackslashesAreEscaped)
{
    struct Case {
        std::string text, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\TRIBBS", "\"C:\\\\TRIBBS\""},
        {"\x1b[0;1;33m", "\"\\u001b[0;1;33m\""},
        {"\r\n\t\b\f", "\"\\r\\n\\t\\b\\f\""},
        {std::string("\0\x07\x7f", 3), "\"\\u0000\\u0007\\u007f\""},
        {"\u2554\u2550", "\"\u2554\u2550\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recording_json_string(c.text), c.json) << c.text;
}

TEST_F(RecordingTest, AKeptCallHasItsHeaderAndEventsInRealTime)
{
    // The caller's name is CP437 as well: 94h has to appear in the title as o with an umlaut.
    RecordingPtr r = open_named(2, "JOHN D\x94");
    ASSERT_TRUE(r);
    send(*r, "\x1b[2JHi \xC9\xCD\xBB\r\n");  // as a utf8 line sends it: the clear homes the cursor
    recording_flush(*r);
    // The clock goes from 5 to 6.5 and then 6.75 seconds, so the events stand at 0, 1.5 and 1.75.
    // The last two are never flushed here; recording_end has to write them.
    fake_now_us += 1500000;
    type(*r, "55\r");
    fake_now_us += 250000;
    send(*r, "Incorrect!\r\n");
    recording_end(std::move(r), true);

    std::string path = only_recording();
    std::string name = std::filesystem::path(path).filename().string();
    // The name is a 15-character time stamp such as 20200101-000000 and the 11 characters of
    // "-node2.cast", 26 in all.
    EXPECT_TRUE(name.size() == 26 && name.substr(15) == "-node2.cast") << name;
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read the file, since it holds what the caller typed.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 4u) << read_file(path);
    // A position of 0 means the line starts with this text. The time stamp differs from run to
    // run, so the header is checked in two parts around it.
    EXPECT_EQ(lines[0].rfind("{\"version\": 2, \"width\": 80, \"height\": 25, \"timestamp\": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"title\": \"Node 2: JOHN D\u00f6\"}"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[0.000000, \"o\", \"\\u001b[2J\\u001b[HHi \u2554\u2550\u2557\\r\\n\"]");
    EXPECT_EQ(lines[2], "[1.500000, \"i\", \"55\\r\"]");
    EXPECT_EQ(lines[3], "[1.750000, \"o\", \"Incorrect!\\r\\n\"]");
}

// Every byte the PC may send or receive ends up as valid UTF-8.
TEST_F(RecordingTest, EveryByteBecomesValidUtf8)
{
    RecordingPtr r = open_named();
    ASSERT_TRUE(r);
    std::string all;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int b = 0; b < 256; ++b)
        all += char(b);
    send(*r, all);
    type(*r, all);
    recording_end(std::move(r), true);
    std::string text = read_file(only_recording());
    EXPECT_TRUE(valid_utf8(text));
    // JSON allows no raw control characters inside a string, so once the text is split at its
    // newlines no byte below 20h may remain.
    for (const std::string& line : lines_of(text))
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return uint8_t(c) < 0x20; }), 0) << line;
}

// Which calls are kept, and what a call never named is called.
TEST_F(RecordingTest, KeptOnlyWhenAskedOrWhenEveryCallIs)
{
    struct Case {
        bool keep_all, keep;
        size_t files;
    } cases[] = {{false, false, 0}, {false, true, 1}, {true, false, 1}};
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir);
        // SetUp makes the deleted directory again but leaves keep_all alone, so each case sets it
        // afterwards.
        SetUp();
        settings.keep_all = c.keep_all;
        RecordingPtr r = recording_open(settings, fake_clock);
        ASSERT_TRUE(r);
        send(*r, "title");
        recording_flush(*r);
        // Either flag is enough to keep the file. With neither, the recording ends normally and
        // its file is removed.
        recording_end(std::move(r), c.keep);
        std::vector<std::string> names = files();
        ASSERT_EQ(names.size(), c.files) << c.keep_all << c.keep;
        if (c.files == 0)
            continue;
        // The first 15 characters are the time stamp, which the test cannot foresee. A call that
        // never got a name counts as node 0 and has no caller in its title.
        EXPECT_EQ(names[0].substr(15), "-node0.cast");
        EXPECT_NE(read_file(dir + "/" + names[0]).find("\"title\": \"Node 0\"}"), std::string::npos);
    }
}

// Written as the call goes, but only once its title is known: the header leads.
TEST_F(RecordingTest, WrittenInPiecesUnderATemporaryNameOnceNamed)
{
    RecordingPtr r = recording_open(settings, fake_clock);
    ASSERT_TRUE(r);
    send(*r, "before the name");
    // Enough time passes for a write to be due, so the empty file below comes from the missing
    // title and not from the interval.
    fake_now_us += second_us;
    recording_flush(*r);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 1u);
    std::string temp = dir + "/" + names[0];
    EXPECT_EQ(names[0][0], '.');
    // The process id in the name lets a later call tell whether the writer of a leftover file is
    // still alive.
    EXPECT_NE(names[0].find("." + std::to_string(getpid()) + ".part"), std::string::npos) << names[0];
    EXPECT_EQ(read_file(temp), "") << "nothing before the header";
    // Naming writes at once, without a flush: the header, then the event that had been waiting for
    // it.
    recording_name(*r, 3, "JANE");
    EXPECT_EQ(lines_of(read_file(temp)).size(), 2u) << "the header and what waited";
    send(*r, "after");
    recording_flush(*r);
    EXPECT_EQ(lines_of(read_file(temp)).size(), 2u) << "an event waits a while";
    // Only when the interval has passed does a flush write. "after" and "more" then arrive
    // together as two events, which makes four lines with the header and the first event.
    fake_now_us += recording_write_interval_us;
    send(*r, "more");
    recording_flush(*r);
    EXPECT_EQ(lines_of(read_file(temp)).size(), 4u);
    // Dropping the pointer without recording_end gives the recording up, so the temporary file
    // must go with it.
    r.reset();
    EXPECT_TRUE(files().empty()) << "a recording given up leaves nothing";
}

// Past the limit: the start of the call and its end, the middle left out
// and the header saying so.
TEST_F(RecordingTest, ALongCallKeepsItsStartAndItsEnd)
{
    RecordingPtr r = open_named();
    ASSERT_TRUE(r);
    send(*r, "THE TITLE ART\r\n");
    recording_flush(*r);
    // B1h takes three bytes in UTF-8, so each line comes to 79 * 3 + 2 = 239 bytes with its
    // escaped newline. 60000 of them make over 14 million bytes of text.
    std::string line(79, '\xB1');
    line += "\n";
    for (int i = 0; i < 60000; ++i) {
        fake_now_us += 1000;
        send(*r, line);
        recording_flush(*r);
    }
    fake_now_us += second_us;
    send(*r, "Incorrect! You only get 3 trys!\r\n");
    type(*r, "1234\r");
    recording_end(std::move(r), true);

    std::string text = read_file(only_recording());
    EXPECT_LE(text.size(), recording_size_limit);
    EXPECT_GT(text.size(), recording_size_limit - recording_size_limit / 8) << "the limit is used";
    std::vector<std::string> lines = lines_of(text);
    ASSERT_GT(lines.size(), 3u);
    EXPECT_NE(lines[0].find("\"omitted\": {\"from\": "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("THE TITLE ART"), std::string::npos);
    // The call ended with one output and one input, so the last two lines must be these, whatever
    // was cut from the middle.
    EXPECT_NE(lines[lines.size() - 2].find("Incorrect! You only get 3 trys!"), std::string::npos);
    EXPECT_NE(lines.back().find("\"i\", \"1234\\r\""), std::string::npos);
    // Below any event time, so the first event passes. Equal times are allowed, but leaving out
    // the middle must not make time run backwards.
    double last = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Skips the opening bracket; the conversion stops at the comma after the time.
        double t = std::stod(lines[i].substr(1));
        EXPECT_GE(t, last) << lines[i];
        last = t;
    }
    EXPECT_TRUE(valid_utf8(text));
}

TEST_F(RecordingTest, ANameTakenAlreadyGetsANumber)
{
    std::vector<std::string> names;
    // The names clash only if both calls began within the same second. If a second turns over
    // between the two, the attempt proves nothing and is repeated, up to three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::filesystem::remove_all(dir);
        SetUp();
        RecordingPtr a = open_named(4);
        RecordingPtr b = open_named(4);
        ASSERT_TRUE(a && b);
        recording_end(std::move(a), true);
        recording_end(std::move(b), true);
        names = files();
        ASSERT_EQ(names.size(), 2u);
        if (names[0].substr(0, 15) == names[1].substr(0, 15))
            break;  // both began in the same second
    }
    // The numbered name sorts first because a hyphen comes before a dot in ASCII.
    EXPECT_EQ(names[0].substr(15), "-node4-2.cast");
    EXPECT_EQ(names[1].substr(15), "-node4.cast");
}

TEST_F(RecordingTest, ADirectoryOthersMayWriteIsRefused)
{
    // Mode 0 means that no directory is made: "missing" stays absent and "file" is a plain file.
    // The sticky bit does not make up for others being able to write.
    struct Case {
        std::string name;
        mode_t mode;
        bool usable;
    } cases[] = {{"private", 0700, true},  {"group", 0770, false}, {"others", 0703, false},
                 {"sticky", 01777, false}, {"missing", 0, false},  {"file", 0, false}};
    write_file(scratch.path + "/file", "");
    for (const Case& c : cases) {
        std::string path = scratch.path + "/" + c.name;
        if (c.mode) {
            std::filesystem::create_directory(path);
            chmod(path.c_str(), c.mode);
        }
        settings.dir = path;
        testing::internal::CaptureStderr();
        RecordingPtr r = recording_open(settings, fake_clock);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bool(r), c.usable) << c.name;
        if (!c.usable) {
            // A refusal is reported in a single line that starts with the setting and the path, so
            // that whoever set it can tell which value to change.
            EXPECT_EQ(said.rfind("KELV_RECORD=" + path + ": ", 0), 0u) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        }
    }
    // Only root can give a directory away. The cases above have already run by then, even though
    // the test counts as skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    std::string theirs = scratch.path + "/theirs";
    std::filesystem::create_directory(theirs);
    chmod(theirs.c_str(), 0700);
    ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
    std::string why;
    EXPECT_FALSE(recording_dir_usable(theirs, why));
    EXPECT_EQ(why, "the directory belongs to another user");
}

TEST_F(RecordingTest, TheOldestKeptRecordingsGoBeyondTheLimit)
{
    for (const char* old : {"20200101-000000-node1.cast", "20200102-000000-node2.cast", "20200103-000000-node1-2.cast",
                            "20200104-000000-node3.cast", "notes.txt", "20200101-000000-nodeX.cast"})
        write_file(dir + "/" + old, "x");
    // With the new one there are five recordings, so the two oldest go. The three kept and the two
    // files whose names do not fit the pattern make five files.
    settings.keep = 3;
    RecordingPtr r = open_named(5);
    ASSERT_TRUE(r);
    recording_end(std::move(r), true);
    std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "20200101-000000-nodeX.cast");
    EXPECT_EQ(names[1], "20200103-000000-node1-2.cast");
    EXPECT_EQ(names[2], "20200104-000000-node3.cast");
    EXPECT_EQ(names[3].substr(15), "-node5.cast");
    EXPECT_EQ(names[4], "notes.txt");
}

// Temporary files of processes that are gone are removed; a live one's stays.
TEST_F(RecordingTest, AbandonedTemporaryFilesAreRemoved)
{
    pid_t gone = fork();
    // The child leaves by _exit so that it neither flushes the output buffers copied from the
    // parent nor runs its exit handlers.
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is waited for, a dead child remains as a zombie and its process id still exists, so
    // its file could pass for a live one's.
    waitpid(gone, nullptr, 0);
    std::string dead = ".20200101-000000." + std::to_string(gone) + ".part";
    // The parent of the test is a process sure to be running that is not the test itself.
    std::string alive = ".20200101-000000." + std::to_string(getppid()) + ".part";
    write_file(dir + "/" + dead, "half");
    write_file(dir + "/" + alive, "half");
    RecordingPtr r = recording_open(settings, fake_clock);
    ASSERT_TRUE(r);
    std::vector<std::string> names = files();
    EXPECT_EQ(std::count(names.begin(), names.end(), dead), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), alive), 1);
}

// A file that cannot grow: the recording is dropped with one line, and the
// call's further bytes are taken without complaint.
TEST_F(RecordingTest, AFailedWriteDropsTheRecordingWithOneLine)
{
    struct sigaction ignore {
    }, old{};
    // Growing a file past the limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the write fail with an error the recorder can handle.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered; lowering the hard one could not be undone without
    // privileges.
    small.rlim_cur = 4096;
    RecordingPtr r = open_named();
    ASSERT_TRUE(r);
    setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    // 100 rounds of 200 bytes are at least 20000, far beyond 4096, so the write fails early and
    // the remaining rounds go to a recording already dropped.
    for (int i = 0; i < 100; ++i) {
        fake_now_us += recording_write_interval_us;
        send(*r, std::string(200, 'x'));
        recording_flush(*r);
    }
    // Even when asked to keep the call, it must add no second message and leave no file.
    recording_end(std::move(r), true);
    std::string said = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("; this call is not recorded"), std::string::npos) << said;
    EXPECT_TRUE(files().empty());
}

TEST(RecordingSettingsTest, WrongValuesAreRefusedByName)
{
    struct Case {
        const char* name;
        const char* value;
        const char* error;  // empty: taken
    } cases[] = {
        {"KELV_RECORD", "", "KELV_RECORD=: expected a directory"},
        {"KELV_RECORD_ALL", "yes", "KELV_RECORD_ALL=yes: expected 0 or 1"},
        {"KELV_RECORD_KEEP", "0", "KELV_RECORD_KEEP=0: expected a number of recordings, 1-999999"},
        {"KELV_RECORD_KEEP", "-3", "KELV_RECORD_KEEP=-3: expected a number of recordings, 1-999999"},
        {"KELV_RECORD_KEEP", "1000000", "KELV_RECORD_KEEP=1000000: expected a number of recordings, 1-999999"},
        {"KELV_RECORD_KEEP", "20x", "KELV_RECORD_KEEP=20x: expected a number of recordings, 1-999999"},
        {"KELV_RECORD", "/nonexistent", ""},  // looked at when a call comes
        {"KELV_RECORD_ALL", "1", ""},
        {"KELV_RECORD_KEEP", "999999", ""},
    };
    for (const Case& c : cases) {
        settings_for_test({{c.name, c.value}});
        std::string error;
        // An empty error text marks a value that is taken, so !*c.error is the result
        // machine_configure should return.
        EXPECT_EQ(machine_configure(error), !*c.error) << c.name << "=" << c.value;
        EXPECT_EQ(error, c.error);
    }
    // The settings outlive this test, so the last case's value must not reach the tests that
    // follow.
    machine_test_reset();
}

}  // namespace
