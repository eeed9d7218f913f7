// Makes a TriBBS tree as the BBS leaves it for its doors: the main directory
// with SYSDAT1.DAT and MWORK, node directories whose SYSDAT2.DAT names the
// main directory, users in both name indexes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bbsdata/datafile.h"
#include "bbsdata/message_base.h"
#include "bbsdata/user_records.h"
#include "machine/program.h"
#include "machine/runtime.h"

namespace {

constexpr int default_conferences = 5;
constexpr int max_conferences = 32767;  // the door holds conference numbers in 16 bits
constexpr size_t max_name = 60;
constexpr size_t max_main_dir = 80;
// Upper limit for one buffer of zeros, 65536 bytes, unless a single record is larger than that.
constexpr int64_t zero_chunk_bytes = 1 << 16;

const char usage[] = "usage: tribbs_make MAIN_DIR [--conferences N] [--node DIR]... [--user NAME[:ALIAS]]...\n"
                     "                   [--bbs NAME] [--sysop NAME]\n"
                     "       tribbs_make --help | --version\n"
                     "Makes a TriBBS tree: MAIN_DIR with SYSDAT1.DAT and MWORK (MCONF.DAT with N\n"
                     "conferences, default 5; USERS.DAT; USERS.IDX and ALIAS.IDX of 65521 slots;\n"
                     "USERS.SPM; USERS.SPF; FAREA.DAT), and each node directory DIR with a\n"
                     "SYSDAT2.DAT that names MAIN_DIR. Users are numbered from 1 in the order\n"
                     "given; an alias goes into ALIAS.IDX. Directories are DOS paths as the door\n"
                     "sees them (C:\\TRIBBS) or host paths; missing ones are made. An existing tree\n"
                     "is left alone.\n";

// An empty alias means the user has none. The user number is not kept here: it is the position in
// TreeRequest::users plus 1.
struct TreeUser {
    std::string name, alias;
};

// Filled by parse, then passed on as const. The defaults stand for options that were not given.
struct TreeRequest {
    std::string main_dir;
    std::vector<std::string> node_dirs;
    int conferences = default_conferences;
    std::vector<TreeUser> users;
    std::string bbs_name = "Kelvane Demo BBS";
    std::string sysop_name;  // default: the first user
};

// Takes a format with exactly one %s for what. It always returns false, so a caller can report and
// give up in one return statement.
bool fail(const char* format, const std::string& what)
{
    dos_printf("tribbs_make: ");
    dos_printf(format, what.c_str());
    dos_printf("\n");
    return false;
}

// Names compare as the indexes compare them, without regard to ASCII case.
std::string upper(std::string name)
{
    for (char& c : name)
        c = bbs_upper(c);
    return name;
}

bool parse_user(const std::string& text, TreeUser& user)
{
    // Only the first colon splits: "Ann:Bo:X" gives the name "Ann" and the alias "Bo:X". Without a
    // colon substr takes the whole text as the name, and "Ann:" counts as having no alias.
    size_t colon = text.find(':');
    user.name = text.substr(0, colon);
    user.alias = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (user.name.empty() || user.name.size() > max_name || user.alias.size() > max_name)
        return fail("a user name or alias must have 1 to 60 characters: %s", text);
    return true;
}

// Returns false for a bad command line, after a message from fail, except when the main directory
// is absent or starts with "--"; then dos_main's usage text is the only answer. Checks that need
// the complete user list wait until all options are read.
bool parse(int argc, char** argv, TreeRequest& request)
{
    if (argc < 2 || std::strncmp(argv[1], "--", 2) == 0)
        return false;
    request.main_dir = argv[1];
    if (request.main_dir.size() > max_main_dir)
        return fail("the main directory must fit in 80 characters: %s", request.main_dir);
    // Every option takes exactly one value, so the arguments are walked in pairs from argv[2].
    for (int i = 2; i < argc; i += 2) {
        std::string option = argv[i];
        if (i + 1 >= argc)
            return fail("%s needs a value", option);
        std::string value = argv[i + 1];
        if (option == "--conferences") {
            char* end = nullptr;
            long n = std::strtol(value.c_str(), &end, 10);
            // A leftover character, as in "12x", leaves end short of the terminator. An empty
            // value gives 0 and an overflowing one the limit of long, so the range test rejects
            // both.
            if (*end || n < 1 || n > max_conferences)
                return fail("the number of conferences must be 1 to 32767: %s", value);
            request.conferences = int(n);
        } else if (option == "--node") {
            request.node_dirs.push_back(value);
        } else if (option == "--user") {
            TreeUser user;
            if (!parse_user(value, user))
                return false;
            request.users.push_back(user);
        } else if (option == "--bbs") {
            request.bbs_name = value;
        } else if (option == "--sysop") {
            request.sysop_name = value;
        } else {
            return fail("unknown option %s", option);
        }
    }
    // Each user takes one slot in the name index. The limit also keeps the highest user number,
    // 65521, within the uint16_t that index_users casts to.
    if (request.users.size() > size_t(index_slot_count))
        return fail("at most 65521 users: %s", std::to_string(request.users.size()));
    // Names and aliases are held apart because they go into separate indexes; an alias may
    // therefore equal another user's name.
    std::set<std::string> names, aliases;
    for (const TreeUser& user : request.users) {
        if (!names.insert(upper(user.name)).second)
            return fail("the name %s is given twice", user.name);
        if (!user.alias.empty() && !aliases.insert(upper(user.alias)).second)
            return fail("the alias %s is given twice", user.alias);
    }
    // Done after the loop so that --sysop and --user may come in either order. Without users the
    // name stays empty.
    if (request.sysop_name.empty() && !request.users.empty())
        request.sysop_name = request.users.front().name;
    return true;
}

bool make_dir(const std::string& dir)
{
    if (dos_file_exists(dir.c_str()) || dos_mkdir(dir.c_str()) == 0)
        return true;
    return fail("cannot make the directory %s", dir);
}

// Nothing of an existing tree is overwritten.
bool tree_absent(const TreeRequest& request)
{
    // The main directory itself may exist already; only these entries in it mark a tree. All paths
    // are checked before anything is created, so a refusal leaves the disk as it was.
    std::vector<std::string> taken = {join_path(request.main_dir, "SYSDAT1.DAT"), join_path(request.main_dir, "MWORK")};
    for (const std::string& node : request.node_dirs)
        taken.push_back(join_path(node, "SYSDAT2.DAT"));
    for (const std::string& path : taken) {
        if (dos_file_exists(path.c_str()))
            return fail("%s exists already: a tree is left alone", path);
    }
    return true;
}

// The file made of count zeroed records.
void write_zeroed(DataFile& file, int64_t count)
{
    datafile_open_named(file);
    // With records of 100 bytes a chunk holds 655, and 1000 records go out as 655 and then 345.
    // The minimum of 1 keeps the loop advancing when a record is larger than the chunk limit.
    int64_t per_chunk = std::max<int64_t>(1, zero_chunk_bytes / file.record_size);
    std::vector<uint8_t> zeros(size_t(per_chunk * file.record_size));
    // A count of 0, as for USERS.DAT without users, skips the loop, and the file is just opened
    // and closed.
    for (int64_t done = 0; done < count;) {
        size_t n = size_t(std::min(per_chunk, count - done));
        if (locked_fwrite(zeros.data(), size_t(file.record_size), n, file.stream) != n)
            datafile_fatal("Unable to write: %s", file.path.c_str());
        done += int64_t(n);
    }
    datafile_close(file);
}

void write_system_record(const TreeRequest& request)
{
    datafile_open_named(bbs_sysdat1);
    // Clears the whole record before the texts go in, so the fields not set here are written as
    // zeros.
    std::memset(bbs_sysdat1.record, 0, size_t(bbs_sysdat1.record_size));
    bbs_put_text(bbs_sysdat1.record, system_bbs_name_offset, system_bbs_name_size, request.bbs_name);
    bbs_put_text(bbs_sysdat1.record, system_sysop_name_offset, system_sysop_name_size, request.sysop_name);
    datafile_write(bbs_sysdat1, 1);
    datafile_close(bbs_sysdat1);
}

void write_node_record(const std::string& node_dir, const std::string& main_dir)
{
    // All nodes share the one bbs_sysdat2 object, so the global directory must be switched before
    // each open.
    bbs_node_dir = node_dir;
    datafile_open_named(bbs_sysdat2);
    std::memset(bbs_sysdat2.record, 0, size_t(bbs_sysdat2.record_size));
    bbs_put_text(bbs_sysdat2.record, 0, node_system_main_dir_size, main_dir);
    datafile_write(bbs_sysdat2, 1);
    datafile_close(bbs_sysdat2);
}

// Expects an index already filled with zeroed slots and closed again, as write_zeroed leaves it.
void index_users(DataFile& index, const std::vector<TreeUser>& users, bool aliases)
{
    datafile_open_named(index);
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string& name = aliases ? users[i].alias : users[i].name;
        // A user without an alias is skipped but still uses up a number: for "Ann" and "Bob:Bo"
        // the alias index gets only "Bo", with number 2.
        if (!name.empty())
            index_insert(index, name.c_str(), uint16_t(i + 1));
    }
    datafile_close(index);
}

// Returns false only while checking and making directories. The main directory must come before
// MWORK inside it, and all directories before the files.
bool make_tree(const TreeRequest& request)
{
    // Directories, none of them holding a tree yet.
    if (!tree_absent(request) || !make_dir(request.main_dir))
        return false;
    // Global state for the data files, set before the first of them is opened.
    bbs_main_dir = request.main_dir;
    if (!make_dir(join_path(request.main_dir, "MWORK")))
        return false;
    for (const std::string& node : request.node_dirs) {
        if (!make_dir(node))
            return false;
    }
    // The system record and the nodes' pointers to it.
    share_detect();
    write_system_record(request);
    for (const std::string& node : request.node_dirs)
        write_node_record(node, request.main_dir);
    // Conferences, users and their per-conference records, file areas.
    int64_t users = int64_t(request.users.size());
    write_zeroed(bbs_mconf, request.conferences);
    write_zeroed(bbs_users, users);
    // One record for each pair of user and conference: 3 users and 5 conferences give 15. The
    // product is taken in 64 bits, since it can reach 65521 * 32767 = 2146926607 records.
    write_zeroed(bbs_spm, users * request.conferences);
    write_zeroed(bbs_spf, users);
    write_zeroed(bbs_farea, 1);
    // The name indexes.
    write_zeroed(bbs_users_idx, index_slot_count);
    write_zeroed(bbs_alias_idx, index_slot_count);
    index_users(bbs_users_idx, request.users, false);
    index_users(bbs_alias_idx, request.users, true);
    return true;
}

}  // namespace

// Exit codes: 0 when the tree is made or a standard option was answered, 1 when make_tree gives
// up, 2 for a bad command line.
int dos_main(int argc, char** argv)
{
    if (tool_answered_standard_option(argc, argv, "tribbs_make", usage))
        return 0;
    TreeRequest request;
    if (!parse(argc, argv, request)) {
        dos_printf("%s", usage);
        return 2;
    }
    if (!make_tree(request))
        return 1;
    dos_printf("TriBBS tree in %s: conferences %d, users %zu\n", request.main_dir.c_str(), request.conferences,
               request.users.size());
    for (const std::string& node : request.node_dirs)
        dos_printf("node directory %s\n", node.c_str());
    return 0;
}
