// Checks a TriBBS tree against the rules of its files and reports, per
// conference, what breaks them. It reads as the nodes do (deny-none opens,
// each transfer under a lock of its bytes), so it can run while they post,
// and it writes nothing.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/datafile.h"
#include "bbsdata/message_base.h"
#include "bbsdata/user_records.h"
#include "machine/cpu.h"
#include "machine/program.h"
#include "machine/runtime.h"

namespace {

constexpr int status_clean = 0;
constexpr int status_leftovers = 1;
constexpr int status_damage = 2;
constexpr int status_unchecked = 3;

const char usage[] = "usage: tribbs_check MAIN_DIR\n"
                     "       tribbs_check --shared DIR\n"
                     "       tribbs_check --help | --version\n"
                     "Checks the TriBBS tree in MAIN_DIR (a DOS path as the door sees it, or a\n"
                     "host path): that every data file is a regular file of whole records, the\n"
                     "system record, the name indexes against USERS.DAT, message files without\n"
                     "a conference, and per conference the order and numbers of the headers and\n"
                     "the texts they point at. Text that no header points at\n"
                     "(left by a node that stopped between its two appends) is a harmless\n"
                     "leftover; anything else is damage. It runs while nodes post and changes\n"
                     "nothing. Exit status: 0 clean, 1 leftovers only, 2 damage, 3 not checked.\n"
                     "With --shared, run on two hosts at once on the same directory of the file\n"
                     "system they share, it tests that their locks conflict and that what one\n"
                     "host wrote before its unlock the other reads after its lock, and says\n"
                     "whether the file system is safe for nodes on several hosts. Exit status:\n"
                     "0 safe, 2 not safe, 3 not checked (no second host came within a minute).\n";

enum class Finding { leftover, damage };

// The findings of one part of the tree, printed together under its heading.
struct Section {
    std::string heading{};
    std::vector<std::string> lines{};
};

struct Totals {
    int damage = 0;
    int leftovers = 0;
    int64_t leftover_bytes = 0;
    int64_t messages = 0;
};

Totals totals;

void note(Section& section, Finding finding, const char* format, ...) __attribute__((format(printf, 3, 4)));

void note(Section& section, Finding finding, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    section.lines.push_back(std::string(finding == Finding::damage ? "damage: " : "leftover: ") + text);
    ++(finding == Finding::damage ? totals.damage : totals.leftovers);
}

void print(const Section& section)
{
    dos_printf("%s%s\n", section.heading.c_str(), section.lines.empty() ? ": ok" : "");
    for (const std::string& line : section.lines)
        dos_printf("  %s\n", line.c_str());
}

// A file of the tree, open for reading beside the nodes; a missing one is
// never made.
struct TreeFile {
    std::string name;  // below the main directory
    DosFile* stream = nullptr;
    long size = 0;
};

enum class Opened { yes, missing, no };

// A data file reaches 2 GiB at most: DOS's file positions and a header's
// text offset are signed 32-bit. A longer one is no base's, and is not read.
constexpr int64_t longest_file = (int64_t(1) << 31) - 1;
// Records are read this many at a time, whatever the size of the file.
constexpr int64_t records_per_piece = 64;
constexpr size_t text_piece_bytes = 64 * 1024;
// The conferences whose message files are looked for beyond MCONF.DAT's
// records: every number of four digits.
constexpr int highest_conference_name = 9999;

// Opens the file; one that is there but cannot be read as a file, or is
// longer than any base's, is damage.
Opened open_tree_file(TreeFile& file, Section& section)
{
    std::string path = join_path(bbs_main_dir, file.name);
    file.stream = shared_fopen(path.c_str(), "rb", dos_share_deny_none);
    if (!file.stream) {
        int error = dos_errno();
        if (error == dos_error_file_not_found || error == dos_error_path_not_found)
            return Opened::missing;
        note(section, Finding::damage, "%s: %s", file.name.c_str(),
             error == dos_error_not_regular_file ? "not a regular file" : "cannot be opened");
        return Opened::no;
    }
    dos_fseek(file.stream, 0, dos_seek_end);
    file.size = dos_ftell(file.stream);
    if (file.size > longest_file) {
        note(section, Finding::damage, "%s: %ld bytes, beyond the 2 GiB that any file of a base reaches",
             file.name.c_str(), file.size);
        dos_fclose(file.stream);
        file.stream = nullptr;
        file.size = 0;
        return Opened::no;
    }
    return Opened::yes;
}

void close_tree_file(TreeFile& file)
{
    if (file.stream)
        dos_fclose(file.stream);
    file.stream = nullptr;
}

// Bytes of the file, read under a lock of them.
bool read_bytes(const TreeFile& file, long offset, uint8_t* bytes, size_t count)
{
    return dos_fseek(file.stream, offset, dos_seek_set) == 0 &&
        (count == 0 || locked_fread(bytes, 1, count, file.stream) == count);
}

void check_whole_records(const TreeFile& file, int32_t record_size, Section& section)
{
    if (file.size % record_size != 0) {
        note(section, Finding::damage, "%s: %ld bytes, not a whole number of %d-byte records", file.name.c_str(),
             file.size, int(record_size));
    }
}

// Each whole record of the file in turn, with its number, read a piece at a
// time; a partial record at the end is damage.
template <typename Take> void for_each_record(const TreeFile& file, int32_t record_size, Section& section, Take take)
{
    check_whole_records(file, record_size, section);
    std::vector<uint8_t> piece(size_t(record_size * records_per_piece));
    int64_t records = file.size / record_size;
    for (int64_t first = 0; first < records; first += records_per_piece) {
        int64_t count = std::min(records_per_piece, records - first);
        if (!read_bytes(file, long(first * record_size), piece.data(), size_t(count * record_size))) {
            note(section, Finding::damage, "%s: cannot be read", file.name.c_str());
            return;
        }
        for (int64_t i = 0; i < count; ++i)
            take(int32_t(first + i + 1), piece.data() + i * record_size);
    }
}

// The record count of a file whose contents are not looked at; -1 when it
// is missing or cannot be opened.
int32_t check_record_size(const char* name, int32_t record_size, Section& section)
{
    TreeFile file{name};
    if (open_tree_file(file, section) != Opened::yes)
        return -1;
    check_whole_records(file, record_size, section);
    close_tree_file(file);
    return int32_t(file.size / record_size);
}

void check_system_record(Section& section)
{
    int32_t records = check_record_size(bbs_sysdat1.relative_name, bbs_sysdat1.record_size, section);
    if (records < 1)
        note(section, Finding::damage, "SYSDAT1.DAT: no whole system record of %d bytes", int(bbs_sysdat1.record_size));
}

// Every used slot of an index names a user that USERS.DAT holds; an index
// with no slots at all has lost every user's.
void check_index(const DataFile& index, int32_t users, Section& section)
{
    TreeFile file{index.relative_name};
    Opened opened = open_tree_file(file, section);
    if (opened == Opened::no)
        return;
    if (file.size < index.record_size && users > 0) {
        note(section, Finding::damage, "%s: %s while USERS.DAT holds %d users", index.relative_name,
             opened == Opened::missing ? "missing" : "empty", int(users));
    }
    if (opened == Opened::missing)
        return;
    for_each_record(file, index.record_size, section, [&](int32_t slot, uint8_t* bytes) {
        UserIndexEntry entry{bytes};
        uint16_t number = index_entry_user_number(entry);
        if (index_entry_free(entry) || (number >= 1 && number <= users))
            return;
        note(section, Finding::damage, "%s slot %d (%s) names user %u; USERS.DAT holds %d", index.relative_name,
             int(slot), index_entry_name(entry).c_str(), unsigned(number), int(users));
    });
    close_tree_file(file);
}

// The number of conferences in MCONF.DAT, which stays open for the
// conferences' checks.
int32_t check_system_and_users(TreeFile& mconf)
{
    Section section{"System and users"};
    check_system_record(section);
    int32_t users = std::max(check_record_size(bbs_users.relative_name, bbs_users.record_size, section), 0);
    check_record_size(bbs_spm.relative_name, bbs_spm.record_size, section);
    check_record_size(bbs_farea.relative_name, bbs_farea.record_size, section);
    if (open_tree_file(mconf, section) == Opened::yes)
        check_whole_records(mconf, bbs_mconf.record_size, section);
    check_index(bbs_users_idx, users, section);
    check_index(bbs_alias_idx, users, section);
    int32_t conferences = int32_t(mconf.size / bbs_mconf.record_size);
    section.heading += ": " + std::to_string(users) + " users, " + std::to_string(conferences) + " conferences";
    print(section);
    return conferences;
}

// Where a header's text lies in the text file.
struct TextRange {
    int64_t offset, length;
    int32_t number;  // the message's
    int32_t record;  // the header's
};

// The first NUL of the text's bytes, read a piece at a time: its offset
// from the text's start, -1 when there is none, -2 when they cannot be read.
int64_t first_nul(const TreeFile& texts, const TextRange& text)
{
    std::vector<uint8_t> piece(size_t(std::min<int64_t>(text.length, text_piece_bytes)));
    for (int64_t done = 0; done < text.length;) {
        size_t count = size_t(std::min<int64_t>(text.length - done, int64_t(piece.size())));
        if (!read_bytes(texts, long(text.offset + done), piece.data(), count))
            return -2;
        if (const void* nul = std::memchr(piece.data(), 0, count))
            return done + (static_cast<const uint8_t*>(nul) - piece.data());
        done += int64_t(count);
    }
    return -1;
}

// The text is inside the file and one NUL-terminated text.
void check_text(const TreeFile& texts, const TextRange& text, Section& section)
{
    if (text.offset < 0 || text.length < 1 || text.offset + text.length > texts.size) {
        note(section, Finding::damage, "message %d (record %d): text of %lld bytes at %lld outside the %ld bytes of %s",
             int(text.number), int(text.record), static_cast<long long>(text.length),
             static_cast<long long>(text.offset), texts.size, texts.name.c_str());
        return;
    }
    int64_t nul = first_nul(texts, text);
    if (nul == -2) {
        note(section, Finding::damage, "message %d (record %d): its text cannot be read", int(text.number),
             int(text.record));
    } else if (nul != text.length - 1) {
        note(section, Finding::damage, "message %d (record %d): its %lld bytes at %lld are not one NUL-terminated text",
             int(text.number), int(text.record), static_cast<long long>(text.length),
             static_cast<long long>(text.offset));
    }
}

// No two texts share a byte; bytes that no text covers are leftovers.
void check_coverage(std::vector<TextRange> texts, int64_t file_size, Section& section)
{
    texts.erase(std::remove_if(texts.begin(), texts.end(),
                               [&](const TextRange& t) {
                                   return t.offset < 0 || t.length < 1 || t.offset + t.length > file_size;
                               }),
                texts.end());
    std::sort(texts.begin(), texts.end(), [](const TextRange& a, const TextRange& b) { return a.offset < b.offset; });
    int64_t covered = 0;  // every byte before this belongs to a text
    const TextRange* last = nullptr;
    auto leftover = [&](int64_t from, int64_t to) {
        note(section, Finding::leftover, "%lld bytes at %lld that no header points at",
             static_cast<long long>(to - from), static_cast<long long>(from));
        totals.leftover_bytes += to - from;
    };
    for (const TextRange& text : texts) {
        if (text.offset < covered && last) {
            note(section, Finding::damage, "messages %d and %d (records %d and %d): their texts overlap",
                 int(last->number), int(text.number), int(last->record), int(text.record));
        } else if (text.offset > covered) {
            leftover(covered, text.offset);
        }
        if (text.offset + text.length > covered) {
            covered = text.offset + text.length;
            last = &text;
        }
    }
    if (covered < file_size)
        leftover(covered, file_size);
}

// Headers first, then the size of the texts and the conference record: a
// node appends its text before its header and takes the number before it
// writes the header, so what a posting node has done so far reads as
// consistent.
void check_conference(int conference, const TreeFile& mconf)
{
    Section section{"Conference " + std::to_string(conference)};
    TreeFile header_file{message_file_name(conference, "HDR")};
    TreeFile texts{message_file_name(conference, "TXT")};
    bool have_headers = open_tree_file(header_file, section) == Opened::yes;
    bool have_texts = open_tree_file(texts, section) == Opened::yes;
    std::vector<uint8_t> record(size_t(bbs_mconf.record_size));
    if (!read_bytes(mconf, long(conference - 1) * bbs_mconf.record_size, record.data(), record.size()))
        note(section, Finding::damage, "its record in %s cannot be read", mconf.name.c_str());
    int32_t last_number = conference_last_message_number(ConferenceRecord{record.data()});

    std::vector<TextRange> ranges;
    int32_t highest = 0;
    if (have_headers) {
        for_each_record(header_file, bbs_hdr.record_size, section, [&](int32_t n, uint8_t* bytes) {
            MessageHeader header{bytes};
            TextRange text{header_text_offset(header), header_text_length(header), header_message_number(header), n};
            if (n > 1 && text.number == highest) {
                note(section, Finding::damage, "message %d (record %d): its number is repeated", int(text.number),
                     int(n));
            } else if (n > 1 && text.number < highest) {
                note(section, Finding::damage, "message %d (record %d): out of order after message %d",
                     int(text.number), int(n), int(highest));
            }
            highest = std::max(highest, text.number);
            check_text(texts, text, section);
            ranges.push_back(text);
        });
    }
    close_tree_file(header_file);
    if (have_texts)
        check_coverage(ranges, texts.size, section);
    close_tree_file(texts);
    int32_t count = int32_t(ranges.size());
    if (count > 0 && last_number < highest) {
        note(section, Finding::damage, "last message number %d is below the highest header's, %d", int(last_number),
             int(highest));
    }
    if (count == 0 && last_number > 0)
        note(section, Finding::damage, "last message number %d, but no headers", int(last_number));
    totals.messages += count;
    section.heading += ": " + std::to_string(count) + (count == 1 ? " message" : " messages") + ", last number " +
        std::to_string(last_number);
    print(section);
}

// Message files of conferences that MCONF.DAT does not hold: their
// conferences' records are lost.
// The conference and extension of a message file's name (M0001.HDR, in any
// case); false for any other name.
bool message_file_of(const char* name, int& conference, std::string& extension)
{
    if (std::strlen(name) != 9 || std::toupper(static_cast<unsigned char>(name[0])) != 'M' || name[5] != '.')
        return false;
    conference = 0;
    for (int i = 1; i <= 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
        conference = conference * 10 + (name[i] - '0');
    }
    extension.clear();
    for (int i = 6; i < 9; ++i)
        extension += char(std::toupper(static_cast<unsigned char>(name[i])));
    return extension == "HDR" || extension == "TXT";
}

// One reading of the message directory, however many conferences a name
// could stand for (on a network file system every look-up is a round trip).
void check_beyond_conferences(int32_t conferences)
{
    Section section{"Message files beyond the conferences"};
    using Files = std::vector<std::pair<int, std::string>>;  // conference, extension
    auto each = [](const char* name, void* data) {
        int conference;
        std::string extension;
        if (message_file_of(name, conference, extension))
            static_cast<Files*>(data)->emplace_back(conference, extension);
    };
    Files beyond;
    std::string dir = join_path(bbs_main_dir, "MWORK");
    if (dos_each_file(dir.c_str(), each, &beyond) != 0)
        return;  // no message directory: the conferences' own checks say so
    std::erase_if(beyond,
                  [&](const auto& file) { return file.first <= conferences || file.first > highest_conference_name; });
    std::sort(beyond.begin(), beyond.end());
    for (const auto& [conference, extension] : beyond) {
        std::string name = message_file_name(conference, extension.c_str());
        note(section, Finding::damage, "%s: conference %d has no record in %s", name.c_str(), conference,
             bbs_mconf.relative_name);
    }
    if (!section.lines.empty())
        print(section);
}

void print_summary(int32_t conferences)
{
    dos_printf("Summary: %d conferences, %lld messages: ", int(conferences), static_cast<long long>(totals.messages));
    if (totals.damage == 0)
        dos_printf("no damage");
    else
        dos_printf("%d cases of damage", totals.damage);
    if (totals.leftovers > 0) {
        dos_printf(", %d leftover%s (%lld bytes)\n", totals.leftovers, totals.leftovers == 1 ? "" : "s",
                   static_cast<long long>(totals.leftover_bytes));
    } else {
        dos_printf(", no leftovers\n");
    }
}

// The sysop's test of a shared file system, run on two hosts at once. The two
// meet in one small file: a record of 16 bytes (the counter both increment,
// how many have joined, how many are done, the step of the lock test) that
// every change reads and writes under a lock of it, and one byte that the
// first host holds locked while the second tries it.
namespace shared_check {

constexpr const char* file_name = "KELVSHAR.DAT";
constexpr const char* appends_name = "KELVSHAR.TXT";  // what both append under the record's lock
constexpr uint32_t record_length = 16;
constexpr uint32_t held_byte = 64;
constexpr int increments = 200;
constexpr long patience_ticks = long(60 * dos_clocks_per_sec);  // a minute on the machine's clock
constexpr unsigned poll_ms = 10;
enum Field { counter, joined_field, done, step };
enum Step { nothing_yet, byte_held, tried_while_held, released, conflict_seen, no_conflict_seen };

struct Record {
    int32_t fields[4];
};

struct Entry {
    int32_t host, n;
};

bool dos_lock(DosFile* f, uint32_t offset, uint32_t length, bool lock)
{
    CpuRegs regs{};
    regs.ax = reg_pair(0x5C, lock ? 0 : 1);
    regs.bx = uint16_t(dos_fileno(f));
    regs.cx = uint16_t(offset >> 16);
    regs.dx = uint16_t(offset);
    regs.si = uint16_t(length >> 16);
    regs.di = uint16_t(length);
    cpu_int(0x21, regs);
    return !(regs.flags & cpu_flag_carry);
}

// Locks the record, waiting for the other host for at most a minute.
bool lock_record(DosFile* f)
{
    for (long start = dos_clock(); dos_clock() - start < patience_ticks;) {
        if (dos_lock(f, 0, record_length, true))
            return true;
        dos_delay(poll_ms);
    }
    return false;
}

// Reads the record under its lock, lets change alter it and writes it back
// before the unlock; false when the lock or a transfer failed.
template <typename Change> bool update(DosFile* f, Record& r, Change change)
{
    if (!lock_record(f))
        return false;
    bool ok = dos_fseek(f, 0, dos_seek_set) == 0 && dos_fread(&r, sizeof r, 1, f) == 1;
    if (ok && change(r)) {
        ok = dos_fseek(f, 0, dos_seek_set) == 0 && dos_fwrite(&r, sizeof r, 1, f) == 1 && dos_fflush(f) == 0;
    }
    dos_lock(f, 0, record_length, false);
    return ok;
}

// Waits until the record shows what is wanted; false after a minute.
template <typename Wanted> bool wait_for(DosFile* f, Record& r, Wanted wanted)
{
    for (long start = dos_clock(); dos_clock() - start < patience_ticks;) {
        if (!update(f, r, [](Record&) { return false; }))
            return false;
        if (wanted(r))
            return true;
        dos_delay(poll_ms);
    }
    return false;
}

int verdict(bool safe, const char* dir, const char* why)
{
    if (safe) {
        dos_printf("%s is SAFE for nodes on several hosts: %s.\n", dir, why);
        return status_clean;
    }
    dos_printf("%s is NOT SAFE for nodes on several hosts: %s. Run every node of the BBS on "
               "one host, or mount the file system as kelv(1) tells under \"Nodes on several machines\".\n",
               dir, why);
    return status_damage;
}

int not_checked(const char* why)
{
    dos_printf("tribbs_check --shared: not checked: %s\n", why);
    return status_unchecked;
}

// The first host holds a byte locked; the second must be refused it, and
// must get it once the first let go. The second tells the first what it saw
// in the last step.
bool locks_conflict(DosFile* f, Record& r, int me, bool& conflict)
{
    auto to = [&](int from, int next) {
        return update(f, r, [&](Record& x) {
            if (x.fields[step] != from)
                return false;
            x.fields[step] = next;
            return true;
        });
    };
    auto at = [&](int wanted) { return wait_for(f, r, [&](const Record& x) { return x.fields[step] == wanted; }); };
    if (me == 1) {
        if (!dos_lock(f, held_byte, 1, true) || !to(nothing_yet, byte_held) || !at(tried_while_held))
            return false;
        dos_lock(f, held_byte, 1, false);
        if (!to(tried_while_held, released) ||
            !wait_for(f, r, [](const Record& x) { return x.fields[step] >= conflict_seen; }))
            return false;
        conflict = r.fields[step] == conflict_seen;
        return true;
    }
    if (!at(byte_held))
        return false;
    bool refused = !dos_lock(f, held_byte, 1, true);
    if (!refused)
        dos_lock(f, held_byte, 1, false);
    if (!to(byte_held, tried_while_held) || !at(released))
        return false;
    bool taken = dos_lock(f, held_byte, 1, true);
    if (taken)
        dos_lock(f, held_byte, 1, false);
    conflict = refused && taken;
    return to(released, conflict ? conflict_seen : no_conflict_seen);
}

int run(const char* dir)
{
    std::string path = join_path(dir, file_name);
    std::string appends_path = join_path(dir, appends_name);
    int me = 1;
    DosFile* f = dos_fcreate_new(path.c_str(), "w+b", dos_share_deny_none);
    DosFile* appends = nullptr;
    if (f) {
        Record fresh{};
        dos_remove(appends_path.c_str());
        appends = dos_fcreate_new(appends_path.c_str(), "w+b", dos_share_deny_none);
        if (!appends || dos_fwrite(&fresh, sizeof fresh, 1, f) != 1 || dos_fflush(f) != 0) {
            dos_fclose(f);
            dos_remove(path.c_str());
            return not_checked("the test's files cannot be written");
        }
    } else {
        me = 2;
        f = shared_fopen(path.c_str(), "r+b", dos_share_deny_none);
        if (!f)
            return not_checked("the test's file cannot be made or opened in that directory");
    }
    // The second joins once the first has written the record.
    Record r{};
    bool joined = false, stale = false;
    for (long start = dos_clock(); !joined && !stale && dos_clock() - start < patience_ticks;) {
        update(f, r, [&](Record& x) {
            stale = x.fields[joined_field] >= me;  // a second has joined already
            if (x.fields[joined_field] != me - 1)
                return false;
            x.fields[joined_field] = me;
            return joined = true;
        });
        if (!joined)
            dos_delay(poll_ms);
    }
    if (!joined) {
        dos_fclose(f);
        return not_checked(stale ? "KELVSHAR.DAT is left from an earlier test that did not end: remove it"
                                 : "the test's file cannot be read under a lock");
    }
    dos_printf("tribbs_check --shared: host %d of 2, waiting for the other host...\n", me);
    bool met = wait_for(f, r, [](const Record& x) { return x.fields[joined_field] == 2; });
    if (!met) {
        dos_fclose(f);
        dos_remove(path.c_str());
        return not_checked("no second host ran tribbs_check --shared on this directory within a minute");
    }
    bool conflict = false;
    if (!locks_conflict(f, r, me, conflict)) {
        dos_fclose(f);
        return verdict(false, dir,
                       "what the other host wrote under its locks did not show within a minute (if it was "
                       "stopped, or KELVSHAR.DAT was left from an earlier test, remove the file and run again)");
    }
    if (!conflict) {
        dos_fclose(f);
        if (me == 1)
            dos_remove(path.c_str());
        return verdict(false, dir, "a byte that one host held locked was not refused to the other");
    }
    if (!appends)
        appends = shared_fopen(appends_path.c_str(), "r+b", dos_share_deny_none);
    // Under the record's lock: the counter one up, and an entry at the end of
    // the other file, where its length says the end is.
    bool counted = appends != nullptr;
    for (int i = 0; i < increments && counted; ++i) {
        counted = update(f, r,
                         [&](Record& x) {
                             ++x.fields[counter];
                             Entry entry{me, i};
                             counted = dos_fseek(appends, 0, dos_seek_end) == 0 &&
                                 dos_fwrite(&entry, sizeof entry, 1, appends) == 1 && dos_fflush(appends) == 0;
                             return true;
                         }) &&
            counted;
    }
    counted = counted && update(f, r, [](Record& x) { return ++x.fields[done], true; }) &&
        wait_for(f, r, [](const Record& x) { return x.fields[done] == 2; });
    std::vector<Entry> entries;
    if (counted && dos_fseek(appends, 0, dos_seek_end) == 0) {
        entries.resize(size_t(dos_ftell(appends)) / sizeof(Entry));
        counted = dos_fseek(appends, 0, dos_seek_set) == 0 &&
            dos_fread(entries.data(), sizeof(Entry), entries.size(), appends) == entries.size();
    }
    if (appends)
        dos_fclose(appends);
    dos_fclose(f);
    if (!counted)
        return verdict(false, dir, "the other host's part did not show within a minute");
    if (me == 2) {  // the last to read them: both are done
        dos_remove(path.c_str());
        dos_remove(appends_path.c_str());
    }
    if (r.fields[counter] != 2 * increments) {
        char why[200];
        std::snprintf(why, sizeof why,
                      "of %d increments under locks, %d were lost: what one host wrote before its unlock "
                      "the other did not read after its lock (caching)",
                      2 * increments, 2 * increments - int(r.fields[counter]));
        return verdict(false, dir, why);
    }
    std::vector<int> seen(2 * increments);
    for (const Entry& entry : entries) {
        if (entry.host >= 1 && entry.host <= 2 && entry.n >= 0 && entry.n < increments)
            ++seen[size_t((entry.host - 1) * increments + entry.n)];
    }
    int lost = int(std::count(seen.begin(), seen.end(), 0));
    if (lost > 0 || entries.size() != seen.size()) {
        char why[200];
        std::snprintf(why, sizeof why,
                      "of %d appends under locks, %d were lost: the length of a file that one host saw after "
                      "its lock was not what the other had written before its unlock (caching)",
                      2 * increments, lost);
        return verdict(false, dir, why);
    }
    char why[200];
    std::snprintf(why, sizeof why,
                  "locks conflict across hosts, and what one host wrote before its unlock the other read after "
                  "its lock (%d increments and appends, none lost)",
                  2 * increments);
    return verdict(true, dir, why);
}

}  // namespace shared_check

}  // namespace

int dos_main(int argc, char** argv)
{
    if (tool_answered_standard_option(argc, argv, "tribbs_check", usage))
        return status_clean;
    if (argc == 3 && std::strcmp(argv[1], "--shared") == 0) {
        share_detect();
        return shared_check::run(argv[2]);
    }
    if (argc != 2 || std::strncmp(argv[1], "--", 2) == 0) {
        dos_printf("%s", usage);
        return status_unchecked;
    }
    bbs_main_dir = argv[1];
    if (!dos_file_exists(join_path(bbs_main_dir, bbs_sysdat1.relative_name).c_str()) &&
        !dos_file_exists(join_path(bbs_main_dir, bbs_mconf.relative_name).c_str())) {
        dos_printf("tribbs_check: no TriBBS tree in %s\n", argv[1]);
        return status_unchecked;
    }
    share_detect();
    dos_printf("Checking the TriBBS tree in %s\n", argv[1]);
    TreeFile mconf{bbs_mconf.relative_name};
    int32_t count = check_system_and_users(mconf);
    for (int32_t k = 1; k <= count; ++k)
        check_conference(int(k), mconf);
    close_tree_file(mconf);
    check_beyond_conferences(count);
    print_summary(count);
    if (totals.damage > 0)
        return status_damage;
    return totals.leftovers > 0 ? status_leftovers : status_clean;
}
