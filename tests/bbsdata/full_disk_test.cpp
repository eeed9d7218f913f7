#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "bbsdata/posting.h"
#include "tests/bbsdata/bbs_test.h"
#include "tests/support/tribbs_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int not_permitted = 77;
constexpr size_t page = 4096;

// The main directory C:\BBS on a small tmpfs that is full but for a number of
// pages, in a user and mount namespace of a child process of its own; the
// node directory C:\NODE1 and the door's C:\ on the scratch disk. The child
// posts and leaves behind, on the scratch disk, its status and output
// (RESULT) and a copy of every file of the main directory that the posting
// changed (AFTER/...), a file that is not there counting as an empty one.
class FullDiskTest : public BbsTest {
protected:
    std::string why_not;

    // The child's exit status, or not_permitted with why_not set.
    int post_with_free_pages(size_t free_pages)
    {
        fs::remove_all(host("AFTER"));
        fs::remove_all(host("NODE1"));
        fs::create_directories(host("BBS"));
        pid_t pid = fork();
        if (pid == 0)
            _exit(child(free_pages));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status))
            return -1;
        if (WEXITSTATUS(status) == not_permitted)
            why_not = read_file(host("RESULT"));
        return WEXITSTATUS(status);
    }

    std::string result() const { return read_file(host("RESULT")); }

    std::set<std::string> changed() const
    {
        std::set<std::string> names;
        if (!fs::exists(host("AFTER")))
            return names;
        for (const auto& entry : fs::recursive_directory_iterator(host("AFTER"))) {
            if (entry.is_regular_file())
                names.insert(fs::relative(entry.path(), host("AFTER")).string());
        }
        return names;
    }

    std::string after(const std::string& name) const { return read_file(host("AFTER/" + name)); }

private:
    static bool write_proc(const char* path, const std::string& text)
    {
        int fd = open(path, O_WRONLY);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    }

    int refuse(const std::string& step)
    {
        write_file(host("RESULT"), step + ": " + std::strerror(errno));
        return not_permitted;
    }

    bool mount_small_disk()
    {
        uid_t uid = getuid();
        gid_t gid = getgid();
        return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_proc("/proc/self/setgroups", "deny") &&
            write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
            write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("kelv-full", host("BBS").c_str(), "tmpfs", 0, "size=16m") == 0;
    }

    // Fills the disk page by page, then gives the pages back.
    void fill_but(size_t free_pages)
    {
        int fd = open(host("BBS/FILLER").c_str(), O_WRONLY | O_CREAT, 0644);
        std::string block(page, 'f');
        off_t size = 0;
        while (write(fd, block.data(), page) == ssize_t(page))
            size += off_t(page);
        EXPECT_EQ(ftruncate(fd, size - off_t(free_pages * page)), 0);
        close(fd);
    }

    std::map<std::string, std::string> snapshot()
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(host("BBS"))) {
            std::string name = fs::relative(entry.path(), host("BBS")).string();
            if (entry.is_regular_file() && name != "FILLER")
                files[name] = read_file(entry.path().string());
        }
        return files;
    }

    int child(size_t free_pages)
    {
        if (!mount_small_disk())
            return refuse("a tmpfs in a user and mount namespace of its own");
        std::string lines;
        for (int i = 0; i < 25; ++i)
            lines += std::string(199, char('a' + i)) + "\r\n";  // 5001 bytes of text: two pages
        write_file(host("kelv.msg"), lines);
        fixture_make_tree(host("BBS"), "C:\\BBS", host("NODE1"), 3, {{"The Sysop", ""}, {"John Doe", ""}});
        fill_but(free_pages);
        std::map<std::string, std::string> before = snapshot();

        reset();
        fs::current_path(scratch.path);
        WarningMessage message{"C:\\NODE1", 2, "John Doe", "The Sysop"};
        int status = machine_test_run([&] { post_warning_message(message); });
        std::string output = machine_test_stdout();
        end_program();

        for (const auto& [name, bytes] : snapshot()) {
            if (before[name] != bytes) {
                fs::create_directories(fs::path(host("AFTER/" + name)).parent_path());
                write_file(host("AFTER/" + name), bytes);
            }
        }
        write_file(host("RESULT"), std::to_string(status) + " " + output);
        return 0;
    }
};

// The pages the posting needs: two for the text, one each for the sparse
// page of MCONF.DAT, the new header, and the sparse pages of USERS.DAT and
// USERS.SPM. Up to the header the message base stays as it was; once the
// header is in, the message stands and the counters before the failing one
// have moved.
TEST_F(FullDiskTest, AFullDiskIsReportedAndLeavesNoHalfMessage)
{
    const std::set<std::string> message_files = {"MWORK/M0002.TXT", "MWORK/M0002.HDR", "MWORK/MCONF.DAT"};
    struct Case {
        size_t free_pages;
        const char* outcome;
        std::set<std::string> changed;
    };
    std::set<std::string> with_sender = message_files, with_both = message_files, everything = message_files;
    with_sender.insert("MWORK/USERS.DAT");
    with_both.insert({"MWORK/USERS.DAT", "MWORK/USERS.SPM"});
    everything.insert({"MWORK/USERS.DAT", "MWORK/USERS.SPM", "SYSDAT1.DAT"});
    const Case cases[] = {
        {0, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\M0002.TXT", {}},
        {1, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\M0002.TXT", {}},
        {2, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\MCONF.DAT", {}},
        {3, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\M0002.HDR", {}},
        {4, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\USERS.DAT", message_files},
        {5, "1 \nC:\\NODE1..Disk full: C:\\BBS\\MWORK\\USERS.SPM", with_sender},
        {6, "-1 \nC:\\NODE1..Warning Inserted into Message Base!\n", everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.free_pages) + " free pages");
        int status = post_with_free_pages(c.free_pages);
        if (status == not_permitted)
            GTEST_SKIP() << "not permitted here: " << why_not;
        ASSERT_EQ(status, 0);
        EXPECT_EQ(result(), c.outcome);
        EXPECT_EQ(changed(), c.changed);
        if (c.changed.empty())
            continue;
        std::string header = after("MWORK/M0002.HDR");
        ASSERT_EQ(header.size(), fixture_header_size);
        EXPECT_EQ(fixture_i32(header, 295), 0);
        EXPECT_EQ(fixture_i32(header, 299), 5001);
        EXPECT_EQ(fixture_i32(header, 303), 1);
        EXPECT_EQ(after("MWORK/M0002.TXT").size(), 5001u);
        EXPECT_EQ(fixture_i32(after("MWORK/MCONF.DAT"), 1024 + 47), 1);
    }
}

}  // namespace
