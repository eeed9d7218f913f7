// Checks a TriBBS tree against the rules of its files and reports, per
// conference, what breaks them. It reads as the nodes do (deny-none opens,
// each transfer under a lock of its bytes), so it can run while they post,
// and it writes nothing. A file it may not read, or bytes that another node
// keeps locked for longer than it waits, are not checked, and nothing is
// concluded from them.
#include <signal.h>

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
// A stop signal ends the program with this plus the signal's number.
constexpr int status_stopped = 128;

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
                     "nothing. A file this user may not read, or bytes another node keeps locked\n"
                     "for over a minute, are not checked. Exit status: 0 clean, 1 leftovers only,\n"
                     "2 damage, 3 not checked (no tree, or a part of it, and no damage found).\n"
                     "With --shared, run on two hosts at once on the same directory of the file\n"
                     "system they share (made when missing), the two post in turns as the door\n"
                     "posts, tell each other what they found, and both say whether the file\n"
                     "system is safe for nodes on several hosts. Exit status: 0 safe, 2 not safe,\n"
                     "3 not checked (no second host came within a minute, or it was stopped).\n"
                     "A stop signal (SIGINT, SIGTERM, SIGHUP) ends either with 128 + its number.\n";

// --- Stop signals ---------------------------------------------------------

// The machine ends the program at its next entry point after a stop signal;
// the signal's number is kept here on the way, for the exit status.
volatile sig_atomic_t stop_signal = 0;
void (*machine_on_stop[NSIG])(int) = {};
// What a stopped run undoes before it ends (the shared test's files).
void (*undo_at_stop)() = nullptr;

void on_stop(int signal_number)
{
    stop_signal = signal_number;
    machine_on_stop[signal_number](signal_number);
}

void stopped_at_exit()
{
    if (stop_signal == 0)
        return;
    if (undo_at_stop)
        undo_at_stop();
    dos_printf("tribbs_check: stopped by signal %d before the end; nothing is concluded\n", int(stop_signal));
    dos_exit(status_stopped + stop_signal);
}

void catch_stop_signals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction mine {
        }, machine{};
        sigaction(signal_number, nullptr, &machine);
        if (machine.sa_handler == SIG_DFL || machine.sa_handler == SIG_IGN)
            continue;
        machine_on_stop[signal_number] = machine.sa_handler;
        mine = machine;
        mine.sa_handler = on_stop;
        sigaction(signal_number, &mine, nullptr);
    }
    dos_atexit(stopped_at_exit);
}

// INT 21h/5Ch on the stream's handle: 0, or the DOS error.
int int21_lock(DosFile* f, uint32_t offset, uint32_t length, bool lock)
{
    CpuRegs regs{};
    regs.ax = reg_pair(0x5C, lock ? 0 : 1);
    regs.bx = uint16_t(dos_fileno(f));
    regs.cx = uint16_t(offset >> 16);
    regs.dx = uint16_t(offset);
    regs.si = uint16_t(length >> 16);
    regs.di = uint16_t(length);
    cpu_int(0x21, regs);
    return regs.flags & cpu_flag_carry ? regs.ax : 0;
}

// --- The tree's check -----------------------------------------------------

enum class Finding { leftover, damage, unchecked };
const char* const finding_names[] = {"leftover: ", "damage: ", "not checked: "};
// Findings of one part beyond these are counted, not kept and shown.
constexpr size_t shown_findings = 20;

// The findings of one part of the tree, printed together under its heading.
struct Section {
    std::string heading{};
    std::vector<std::string> lines{};
    int64_t unshown = 0;
};

struct Totals {
    int64_t findings[3] = {};  // by Finding
    int64_t leftover_bytes = 0;
    int64_t messages = 0;
};

Totals totals;

void note(Section& section, Finding finding, const char* format, ...) __attribute__((format(printf, 3, 4)));

void note(Section& section, Finding finding, const char* format, ...)
{
    ++totals.findings[int(finding)];
    if (section.lines.size() == shown_findings) {
        ++section.unshown;
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    section.lines.push_back(std::string(finding_names[int(finding)]) + text);
}

void print(const Section& section)
{
    dos_printf("%s%s\n", section.heading.c_str(), section.lines.empty() ? ": ok" : "");
    for (const std::string& line : section.lines)
        dos_printf("  %s\n", line.c_str());
    if (section.unshown > 0)
        dos_printf("  ... and %lld more\n", static_cast<long long>(section.unshown));
}

// A file of the tree, open for reading beside the nodes; a missing one is
// never made.
struct TreeFile {
    std::string name;  // below the main directory
    DosFile* stream = nullptr;
    long size = 0;
};

// How a file's open went: one that is there but is no file of a base is
// damage; one that cannot be read for this user or for the moment is not
// checked.
enum class Opened { yes, missing, no, unchecked };

// A data file reaches 2 GiB at most: DOS's file positions and a header's
// text offset are signed 32-bit. A longer one is no base's, and is not read.
constexpr int64_t longest_file = (int64_t(1) << 31) - 1;
// Records are read this many at a time, whatever the size of the file.
constexpr int64_t records_per_piece = 64;
constexpr size_t text_piece_bytes = 64 * 1024;
// The conferences whose message files are looked for beyond MCONF.DAT's
// records: every number of four digits.
constexpr int highest_conference_name = 9999;

// Deny-none, for reading, waiting as the nodes wait while another holds the
// file; one that this user may not read is not waited for: it stays so.
DosFile* open_for_reading(const std::string& path)
{
    DosFile* stream = dos_fsopen(path.c_str(), "rb", dos_share_deny_none);
    if (stream || dos_errno() == dos_error_access_denied)
        return stream;
    return shared_fopen(path.c_str(), "rb", dos_share_deny_none);
}

Opened open_tree_file(TreeFile& file, Section& section)
{
    file.stream = open_for_reading(join_path(bbs_main_dir, file.name));
    if (!file.stream) {
        int error = dos_errno();
        if (error == dos_error_file_not_found || error == dos_error_path_not_found)
            return Opened::missing;
        if (error == dos_error_access_denied) {
            note(section, Finding::unchecked, "%s: this user may not read it", file.name.c_str());
            return Opened::unchecked;
        }
        if (error == dos_error_sharing_violation) {
            note(section, Finding::unchecked, "%s: another program kept it to itself for over a minute",
                 file.name.c_str());
            return Opened::unchecked;
        }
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

enum class Read { done, held, failed };

// Bytes of the file, read under a lock of them. Bytes that another node
// still holds locked once the lock's wait is over are held: the lock is
// tried once more to tell them from bytes that cannot be read.
Read read_bytes(const TreeFile& file, long offset, uint8_t* bytes, size_t count)
{
    if (count == 0)
        return Read::done;
    for (int pass = 0; pass < 2; ++pass) {
        if (dos_fseek(file.stream, offset, dos_seek_set) != 0)
            return Read::failed;
        if (locked_fread(bytes, 1, count, file.stream) == count)
            return Read::done;
        if (!share_present)
            return Read::failed;
        int error = int21_lock(file.stream, uint32_t(offset), uint32_t(count), true);
        if (error == dos_error_lock_violation)
            return Read::held;
        if (error == 0)
            int21_lock(file.stream, uint32_t(offset), uint32_t(count), false);
    }
    return Read::failed;
}

// what names the bytes, ending in a colon.
void note_unread(Section& section, const std::string& what, Read read)
{
    if (read == Read::held)
        note(section, Finding::unchecked, "%s held locked by another node for over a minute", what.c_str());
    else
        note(section, Finding::damage, "%s cannot be read", what.c_str());
}

void check_whole_records(const TreeFile& file, int32_t record_size, Section& section)
{
    if (file.size % record_size != 0) {
        note(section, Finding::damage, "%s: %ld bytes, not a whole number of %d-byte records", file.name.c_str(),
             file.size, int(record_size));
    }
}

// Each whole record of the file in turn, with its number, read a piece at a
// time; a partial record at the end is damage. False when a piece could not
// be read (which is noted), so that nothing is concluded from the rest.
template <typename Take> bool for_each_record(const TreeFile& file, int32_t record_size, Section& section, Take take)
{
    check_whole_records(file, record_size, section);
    std::vector<uint8_t> piece(size_t(record_size * records_per_piece));
    int64_t records = file.size / record_size;
    for (int64_t first = 0; first < records; first += records_per_piece) {
        int64_t count = std::min(records_per_piece, records - first);
        Read read = read_bytes(file, long(first * record_size), piece.data(), size_t(count * record_size));
        if (read != Read::done) {
            note_unread(section, file.name + ":", read);
            return false;
        }
        for (int64_t i = 0; i < count; ++i)
            take(int32_t(first + i + 1), piece.data() + i * record_size);
    }
    return true;
}

// The record count of a file whose contents are not looked at: -1 when it
// is missing or is no file of a base, unknown when it is not checked.
constexpr int32_t unknown = -2;

int32_t check_record_size(const char* name, int32_t record_size, Section& section)
{
    TreeFile file{name};
    Opened opened = open_tree_file(file, section);
    if (opened != Opened::yes)
        return opened == Opened::unchecked ? unknown : -1;
    check_whole_records(file, record_size, section);
    close_tree_file(file);
    return int32_t(file.size / record_size);
}

void check_system_record(Section& section)
{
    int32_t records = check_record_size(bbs_sysdat1.relative_name, bbs_sysdat1.record_size, section);
    if (records != unknown && records < 1)
        note(section, Finding::damage, "SYSDAT1.DAT: no whole system record of %d bytes", int(bbs_sysdat1.record_size));
}

// Every used slot of an index names a user that USERS.DAT holds; an index
// with no slots at all has lost every user's. Users unknown: only the file
// itself is checked.
void check_index(const DataFile& index, int32_t users, Section& section)
{
    TreeFile file{index.relative_name};
    Opened opened = open_tree_file(file, section);
    if (opened == Opened::no || opened == Opened::unchecked)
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
        if (users == unknown || index_entry_free(entry) || (number >= 1 && number <= users))
            return;
        note(section, Finding::damage, "%s slot %d (%s) names user %u; USERS.DAT holds %d", index.relative_name,
             int(slot), index_entry_name(entry).c_str(), unsigned(number), int(users));
    });
    close_tree_file(file);
}

std::string count_text(int32_t count, const char* what)
{
    return count == unknown ? std::string(what) + " not known" : std::to_string(count) + " " + what;
}

// The number of conferences in MCONF.DAT, which stays open for the
// conferences' checks; unknown when it is not checked.
int32_t check_system_and_users(TreeFile& mconf)
{
    Section section{"System and users"};
    check_system_record(section);
    int32_t users = check_record_size(bbs_users.relative_name, bbs_users.record_size, section);
    if (users == -1)
        users = 0;
    check_record_size(bbs_spm.relative_name, bbs_spm.record_size, section);
    check_record_size(bbs_farea.relative_name, bbs_farea.record_size, section);
    Opened opened = open_tree_file(mconf, section);
    if (opened == Opened::yes)
        check_whole_records(mconf, bbs_mconf.record_size, section);
    check_index(bbs_users_idx, users, section);
    check_index(bbs_alias_idx, users, section);
    int32_t conferences = opened == Opened::unchecked ? unknown : int32_t(mconf.size / bbs_mconf.record_size);
    section.heading += ": " + count_text(users, "users") + ", " + count_text(conferences, "conferences");
    print(section);
    return conferences;
}

// Where a header's text lies in the text file, and what was found of it.
// Small, for a header file of 2 GiB holds two million of them; only those
// inside the file are kept.
struct TextRange {
    int32_t offset, length;
    int32_t number;  // the message's
    int32_t record;  // the header's
    int32_t nul;     // the offset of its first NUL from its start, or one of the below
};
constexpr int32_t no_nul = -1, text_unread = -2, text_held = -3;

bool inside(const TextRange& text, int64_t file_size)
{
    return text.offset >= 0 && text.length >= 1 && int64_t(text.offset) + text.length <= file_size;
}

// The first NUL of every text, each byte of the file read once at most
// however many headers point at it: the texts in the order of their
// offsets, with the bytes known to hold no NUL carried from one to the next.
using ByOffset = std::vector<uint32_t>;  // indexes of the texts, in the order of their offsets

void find_nuls(const TreeFile& texts, std::vector<TextRange>& ranges, const ByOffset& by_offset)
{
    std::vector<uint8_t> piece(text_piece_bytes);
    int64_t clear_to = -1;  // from the current text's start up to here no byte is NUL
    int64_t nul = -1;       // the NUL at clear_to, once found
    for (uint32_t index : by_offset) {
        TextRange* text = &ranges[index];
        int64_t start = text->offset, end = start + text->length;
        if (start > clear_to) {
            clear_to = start;
            nul = -1;
        }
        Read read = Read::done;
        while (nul < 0 && clear_to < end) {
            size_t count = size_t(std::min<int64_t>(end - clear_to, int64_t(piece.size())));
            read = read_bytes(texts, long(clear_to), piece.data(), count);
            if (read != Read::done)
                break;
            if (const void* found = std::memchr(piece.data(), 0, count))
                nul = clear_to += static_cast<const uint8_t*>(found) - piece.data();
            else
                clear_to += int64_t(count);
        }
        if (read != Read::done) {
            text->nul = read == Read::held ? text_held : text_unread;
            clear_to = nul = -1;
        } else {
            text->nul = nul >= 0 && nul < end ? int32_t(nul - start) : no_nul;
        }
    }
}

// No two texts share a byte; bytes that no text covers are leftovers.
void check_coverage(const std::vector<TextRange>& ranges, const ByOffset& by_offset, int64_t file_size,
                    Section& section)
{
    int64_t covered = 0;  // every byte before this belongs to a text
    const TextRange* last = nullptr;
    auto leftover = [&](int64_t from, int64_t to) {
        note(section, Finding::leftover, "%lld bytes at %lld that no header points at",
             static_cast<long long>(to - from), static_cast<long long>(from));
        totals.leftover_bytes += to - from;
    };
    for (uint32_t index : by_offset) {
        const TextRange* text = &ranges[index];
        int64_t end = int64_t(text->offset) + text->length;
        if (text->offset < covered && last) {
            note(section, Finding::damage, "messages %d and %d (records %d and %d): their texts overlap",
                 int(last->number), int(text->number), int(last->record), int(text->record));
        } else if (text->offset > covered) {
            leftover(covered, text->offset);
        }
        if (end > covered) {
            covered = end;
            last = text;
        }
    }
    if (covered < file_size)
        leftover(covered, file_size);
}

// The texts inside the file, in the order of their headers: each is one
// NUL-terminated text; and, when every header was read, what no text covers.
void check_texts(const TreeFile& texts, std::vector<TextRange>& ranges, bool all_headers, Section& section)
{
    ByOffset by_offset(ranges.size());
    for (uint32_t i = 0; i < by_offset.size(); ++i)
        by_offset[i] = i;
    std::stable_sort(by_offset.begin(), by_offset.end(),
                     [&](uint32_t a, uint32_t b) { return ranges[a].offset < ranges[b].offset; });
    find_nuls(texts, ranges, by_offset);
    for (const TextRange& text : ranges) {
        std::string message =
            "message " + std::to_string(text.number) + " (record " + std::to_string(text.record) + ")";
        if (text.nul == text_held || text.nul == text_unread) {
            note_unread(section, message + ": its text:", text.nul == text_held ? Read::held : Read::failed);
        } else if (text.nul != text.length - 1) {
            note(section, Finding::damage, "%s: its %d bytes at %d are not one NUL-terminated text", message.c_str(),
                 int(text.length), int(text.offset));
        }
    }
    if (all_headers)
        check_coverage(ranges, by_offset, texts.size, section);
}

// Headers first, then the size of the texts and the conference record: a
// node appends its text before its header and takes the number before it
// writes the header, so what a posting node has done so far reads as
// consistent. What could not be read is not checked, and nothing that
// depends on it is concluded.
void check_conference(int conference, const TreeFile& mconf)
{
    Section section{"Conference " + std::to_string(conference)};
    TreeFile header_file{message_file_name(conference, "HDR")};
    TreeFile texts{message_file_name(conference, "TXT")};
    Opened headers_opened = open_tree_file(header_file, section);
    Opened texts_opened = open_tree_file(texts, section);
    std::vector<uint8_t> record(size_t(bbs_mconf.record_size));
    Read record_read = read_bytes(mconf, long(conference - 1) * bbs_mconf.record_size, record.data(), record.size());
    if (record_read != Read::done)
        note_unread(section, "its record in " + mconf.name + ":", record_read);
    int32_t last_number = conference_last_message_number(ConferenceRecord{record.data()});

    // A text outside the text file is told at once, in the order of the
    // headers; one inside is kept for the reading of the texts.
    std::vector<TextRange> ranges;
    int32_t count = 0, highest = 0;
    bool all_headers = headers_opened != Opened::unchecked;
    bool texts_known = texts_opened != Opened::unchecked;
    if (headers_opened == Opened::yes) {
        all_headers = for_each_record(header_file, bbs_hdr.record_size, section, [&](int32_t n, uint8_t* bytes) {
            MessageHeader header{bytes};
            TextRange text{header_text_offset(header), header_text_length(header), header_message_number(header), n,
                           no_nul};
            if (text.number < 1) {
                note(section, Finding::damage, "message %d (record %d): numbers begin at 1", int(text.number), int(n));
            } else if (text.number == highest) {
                note(section, Finding::damage, "message %d (record %d): its number is repeated", int(text.number),
                     int(n));
            } else if (text.number < highest) {
                note(section, Finding::damage, "message %d (record %d): out of order after message %d",
                     int(text.number), int(n), int(highest));
            }
            highest = std::max(highest, text.number);
            ++count;
            if (texts_known && !inside(text, texts.size)) {
                note(section, Finding::damage,
                     "message %d (record %d): text of %d bytes at %d outside the %ld bytes of %s", int(text.number),
                     int(n), int(text.length), int(text.offset), texts.size, texts.name.c_str());
            } else if (texts_known) {
                ranges.push_back(text);
            }
        });
    }
    close_tree_file(header_file);
    if (texts_known)
        check_texts(texts, ranges, all_headers && texts_opened == Opened::yes, section);
    close_tree_file(texts);
    if (all_headers && record_read == Read::done) {
        if (count > 0 && last_number < highest) {
            note(section, Finding::damage, "last message number %d is below the highest header's, %d", int(last_number),
                 int(highest));
        }
        if (count == 0 && last_number > 0)
            note(section, Finding::damage, "last message number %d, but no headers", int(last_number));
    }
    totals.messages += count;
    section.heading += ": " + std::to_string(count) + (count == 1 ? " message" : " messages") + ", last number " +
        (record_read == Read::done ? std::to_string(last_number) : "not known");
    print(section);
}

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

// Message files of conferences that MCONF.DAT does not hold: their
// conferences' records are lost. One reading of the message directory,
// however many conferences a name could stand for (on a network file
// system every look-up is a round trip).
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
    const int64_t* found = totals.findings;
    dos_printf("Summary: %s, %lld messages: ", count_text(conferences, "conferences").c_str(),
               static_cast<long long>(totals.messages));
    if (found[int(Finding::damage)] == 0)
        dos_printf("no damage");
    else
        dos_printf("%lld cases of damage", static_cast<long long>(found[int(Finding::damage)]));
    int64_t leftovers = found[int(Finding::leftover)];
    if (leftovers > 0) {
        dos_printf(", %lld leftover%s (%lld bytes)", static_cast<long long>(leftovers), leftovers == 1 ? "" : "s",
                   static_cast<long long>(totals.leftover_bytes));
    } else {
        dos_printf(", no leftovers");
    }
    if (found[int(Finding::unchecked)] > 0)
        dos_printf(", %lld not checked", static_cast<long long>(found[int(Finding::unchecked)]));
    dos_printf("\n");
}

int check_tree(const char* main_dir)
{
    bbs_main_dir = main_dir;
    if (!dos_file_exists(join_path(bbs_main_dir, bbs_sysdat1.relative_name).c_str()) &&
        !dos_file_exists(join_path(bbs_main_dir, bbs_mconf.relative_name).c_str())) {
        dos_printf("tribbs_check: no TriBBS tree in %s\n", main_dir);
        return status_unchecked;
    }
    share_detect();
    dos_printf("Checking the TriBBS tree in %s\n", main_dir);
    TreeFile mconf{bbs_mconf.relative_name};
    int32_t count = check_system_and_users(mconf);
    for (int32_t k = 1; k <= count; ++k)
        check_conference(int(k), mconf);
    close_tree_file(mconf);
    if (count != unknown)
        check_beyond_conferences(count);
    print_summary(count);
    if (totals.findings[int(Finding::damage)] > 0)
        return status_damage;
    if (totals.findings[int(Finding::unchecked)] > 0)
        return status_unchecked;
    return totals.findings[int(Finding::leftover)] > 0 ? status_leftovers : status_clean;
}

// --- The shared file system's test ----------------------------------------

// The sysop's test of a shared file system, run on two hosts at once on one
// directory. The two post in turns, each as the door posts: the files opened
// anew for each posting, the text appended at the end under a lock of its
// bytes, the header's record at the end locked, the next message number read
// and written under the lock of the conference's record, and the poster's
// count of postings in a user file that stays open, as the door keeps its
// user files, updated under the lock of its record. Each posting follows the
// other host's at once, so that whatever a host's client kept of the files
// from before the other's posting shows: a number taken twice, a header or a
// text written over, a count gone wrong.
//
// The other host does not wait for the poster to close its files: as a node
// on another host does while a posting is still open, it waits at the
// count's lock, taking it without a pause between tries, and reads the
// record at once after the poster's unlock, then the newest message on files
// opened anew, while the poster still holds its own open. The poster writes
// the count's record in two steps under its lock, first marked as being
// changed, as a program that writes a record in parts does; a client that
// sends a write after the unlock that followed it shows as a count that is
// not the poster's. The poster then reads the record back, and the other
// host's next count is read on that same handle: a client that keeps what it
// read shows the count from before. A second count, of waiting messages, the
// other host opens anew while the poster holds the count's lock, as a node
// that starts meanwhile opens its files, and reads after the poster updated
// it: a client that keeps what it read at the open shows the count from
// before. Each host checks every one of these reads against what the other
// wrote last.
//
// The hosts tell each other how far they are by locks of single bytes of a
// file of their own, of which no client keeps a stale copy: each holds one
// for as long as it runs, so that a wait for the other lasts as long as the
// other is there, and one for each step it has done. That file stays open
// for the whole run and is never read; the meeting file, with the records,
// is opened anew for each step as the door opens its files. Each host then
// checks the postings of both and writes what it found in its record of the
// meeting file; both print the same verdict, SAFE only when both found all
// as it was written.
namespace shared_check {

constexpr const char* signals_name = "KELVSHAR.LCK";  // made by host 1, which it makes host 1
constexpr const char* meeting_name = "KELVSHAR.DAT";
constexpr const char* headers_name = "KELVSHAR.HDR";
constexpr const char* texts_name = "KELVSHAR.TXT";
// One record each: the postings counted, and the last posting's number.
constexpr const char* users_name = "KELVSHAR.USR";    // kept open, as the door keeps its user file
constexpr const char* waiting_name = "KELVSHAR.SPM";  // opened anew for each posting
// Left for the other host by one that was stopped while the other ran.
const char* const stopped_names[] = {"KELVSHA1.STP", "KELVSHA2.STP"};

constexpr int turns = 100;             // postings of each host
constexpr int postings = 2 * turns;    // of both, in turns: host 1 the even ones from 0
constexpr int32_t record_size = 1024;  // as the door's header and conference records
// The meeting file's records: each host's findings, then the conference.
constexpr int32_t conference_record = 3;
constexpr int32_t meeting_records = 3;
constexpr size_t postings_counted_offset = 0, last_posting_offset = 4;
// The count while its poster is between the two writes of its record.
constexpr int32_t count_being_changed = -1;
constexpr size_t state_offset = 0, safe_offset = 4, why_offset = 8;
constexpr size_t why_size = size_t(record_size) - why_offset;
enum State : int32_t { none, here, met, found };
// The bytes held: per host, while it runs, once its postings are done and
// once its findings are written; then per posting one for each of its steps.
constexpr uint32_t signal_base = uint32_t(1) << 20;
enum Signal : uint32_t { present, posted, findings };
constexpr uint32_t turn_base = signal_base + 64;
enum Step : uint32_t {
    counting,  // the poster holds the count's lock, its posting's files open
    watching,  // the other host tries that lock
    looked,    // the other host has read the count and the newest message
    done,      // the poster has read the count back and closed its files
    steps
};

constexpr long patience_ticks = long(60 * dos_clocks_per_sec);  // for a second host, or its sign
constexpr unsigned poll_ms = 20;
// Within a hand-over, where the other host waits at a lock or holds a file
// it opened for it.
constexpr unsigned hand_over_poll_ms = 1;
constexpr int own_lock_attempts = 1000;  // while the other host tries the byte
// Tries at the count's lock between two looks at whether the poster is there.
constexpr int seize_attempts = 64;
constexpr size_t posting_text_length = 480;

struct Failed {
    std::string why;
};

std::string dir;
int me = 0, other = 0;
DosFile* signals = nullptr;  // KELVSHAR.LCK, holding this host's bytes for the whole run

uint8_t meeting_record[record_size];
uint8_t header_record[record_size];
uint8_t user_record[record_size];
DataFile meeting{0, nullptr, {}, meeting_record, record_size, meeting_name, DataRoot::main};
DataFile headers{0, nullptr, {}, header_record, record_size, headers_name, DataRoot::main};
DataFile users{0, nullptr, {}, user_record, record_size, users_name, DataRoot::main};
uint8_t waiting_record[record_size];
DataFile waiting{0, nullptr, {}, waiting_record, record_size, waiting_name, DataRoot::main};
DosFile* texts = nullptr;

uint32_t byte_of(int host, Signal signal)
{
    return signal_base + uint32_t(host - 1) * 16 + signal;
}

std::string path_of(const char* name)
{
    return join_path(dir, name);
}

// The door's fatal conditions end a step of the test, not the program.
void fatal_to_failure(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string why = text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    throw Failed{why};
}

void close_files()
{
    hold_lock = false;
    datafile_close(meeting);
    datafile_close(headers);
    datafile_close(users);
    datafile_close(waiting);
    if (texts)
        dos_fclose(texts);
    texts = nullptr;
}

// One try: whether another holds the byte of the meeting file.
bool held(uint32_t byte)
{
    int error = int21_lock(signals, byte, 1, true);
    if (error == 0)
        int21_lock(signals, byte, 1, false);
    return error == dos_error_lock_violation;
}

// Takes this host's byte, which the other's try may hold for a moment.
bool take(uint32_t byte)
{
    for (int attempt = 0; attempt < own_lock_attempts; ++attempt) {
        int error = int21_lock(signals, byte, 1, true);
        if (error == 0)
            return true;
        if (error != dos_error_lock_violation)
            return false;
        dos_delay(1);
    }
    return false;
}

// Waits until the other host holds the byte, for as long as it is there
// (and, until_given_up, has not given up its postings): false when it left,
// or gave up, without it.
bool wait_for(uint32_t byte, bool until_given_up, unsigned poll = poll_ms)
{
    for (;;) {
        if (held(byte))
            return true;
        if ((until_given_up && held(byte_of(other, posted))) || !held(byte_of(other, present)))
            return false;
        dos_delay(poll);
    }
}

struct HostRecord {
    int32_t state = none;
    bool safe = false;
    std::string why;
};

HostRecord read_host(int host)
{
    HostRecord r;
    datafile_open_existing(meeting);
    if (datafile_count(meeting) >= meeting_records) {
        datafile_read(meeting, host);
        r.state = bbs_get_i32(meeting_record, state_offset);
        r.safe = bbs_get_i32(meeting_record, safe_offset) == 1;
        r.why = bbs_get_text(meeting_record, why_offset, why_size);
    }
    datafile_close(meeting);
    return r;
}

void write_host(State state, bool safe, const std::string& why)
{
    datafile_open_existing(meeting);
    std::memset(meeting_record, 0, sizeof meeting_record);
    bbs_put_i32(meeting_record, state_offset, state);
    bbs_put_i32(meeting_record, safe_offset, safe ? 1 : 0);
    bbs_put_text(meeting_record, why_offset, why_size, why);
    datafile_write(meeting, me);
    datafile_close(meeting);
}

// The other host's record, or a record of nothing when it cannot be read.
HostRecord read_other()
{
    try {
        return read_host(other);
    } catch (const Failed&) {
        close_files();
        return {};
    }
}

void remove_files()
{
    for (const char* name : {headers_name, texts_name, users_name, waiting_name, stopped_names[0], stopped_names[1],
                             meeting_name, signals_name})
        dos_remove(path_of(name).c_str());
}

// This host's bytes go with its handle; the last host to leave removes the
// test's files.
void leave()
{
    if (!signals)
        return;
    dos_fclose(signals);
    signals = nullptr;
    std::string path = path_of(signals_name);
    DosFile* look = dos_fsopen(path.c_str(), "r+b", dos_share_deny_none);
    bool alone = !look || int21_lock(look, byte_of(other, present), 1, true) == 0;
    if (look)
        dos_fclose(look);
    if (alone)
        remove_files();
}

// A stop leaves a mark for the other host, if it is still there, before it
// lets go of this host's bytes.
void leave_when_stopped()
{
    if (signals && other != 0 && held(byte_of(other, present))) {
        if (DosFile* mark = dos_fcreate_new(path_of(stopped_names[me - 1]).c_str(), "wb", dos_share_deny_none))
            dos_fclose(mark);
    }
    leave();
}

int not_checked(const std::string& why)
{
    dos_printf("tribbs_check --shared: not checked: %s\n", why.c_str());
    return status_unchecked;
}

int verdict(bool safe, const std::string& why)
{
    if (safe) {
        dos_printf("%s is SAFE for nodes on several hosts: %s.\n", dir.c_str(), why.c_str());
        return status_clean;
    }
    dos_printf("%s is NOT SAFE for nodes on several hosts: %s. Run every node of the BBS on "
               "one host, or mount the file system as kelv(1) tells under \"Nodes on several machines\".\n",
               dir.c_str(), why.c_str());
    return status_damage;
}

const char* const locks_do_not_conflict = "a byte that one host held locked was not refused to the other";

std::string cause_of(int error)
{
    const char* cause = dos_error_cause(error);
    return *cause ? std::string(" (") + cause + ")" : "";
}

// A new file of blank records: 0, or the DOS error.
int make_blank(const char* name, int32_t records)
{
    std::vector<uint8_t> blank(size_t(record_size * records));
    DosFile* file = dos_fcreate_new(path_of(name).c_str(), "wb", dos_share_deny_none);
    bool written = file && dos_fwrite(blank.data(), blank.size(), 1, file) == 1 && dos_fflush(file) == 0;
    int error = written ? 0 : dos_errno();
    if (file)
        dos_fclose(file);
    return error;
}

// The first host holds its byte and makes the meeting file with its
// records, and the user file, in place of any of a test that was killed; 0,
// or the status that ends the run.
int begin_as_first()
{
    for (const char* name : {users_name, waiting_name, meeting_name, headers_name, texts_name})
        dos_remove(path_of(name).c_str());
    int error = take(byte_of(1, present)) ? make_blank(users_name, 1) : dos_error_lock_violation;
    if (error == 0)
        error = make_blank(waiting_name, 1);
    if (error == 0)
        error = make_blank(meeting_name, meeting_records);
    if (error == 0)
        return 0;
    dos_fclose(signals);
    signals = nullptr;
    remove_files();
    return not_checked("the test's files cannot be written in " + dir + cause_of(error));
}

// Host 1 waits a minute for host 2: for its byte, or, where locks do not
// reach across hosts, its record, which it answers.
int meet_as_first()
{
    for (long start = dos_clock(); dos_clock() - start < patience_ticks; dos_delay(poll_ms)) {
        if (held(byte_of(2, present)))
            return 0;
        if (read_other().state == here) {
            try {
                write_host(met, false, locks_do_not_conflict);
            } catch (const Failed&) {
                close_files();
            }
            dos_fclose(signals);
            signals = nullptr;  // host 2 removes the files
            return verdict(false, locks_do_not_conflict);
        }
    }
    leave();
    return not_checked("no second host ran tribbs_check --shared on this directory within a minute");
}

// Host 2 finds host 1's records and its byte. A byte that is free tells of a
// file left by a test that did not end, or of locks that do not reach across
// hosts: host 1 then answers host 2's record within a minute.
int meet_as_second()
{
    try {
        bool ready = false;
        for (long start = dos_clock(); !ready && dos_clock() - start < patience_ticks; dos_delay(poll_ms)) {
            if (!dos_file_exists(path_of(meeting_name).c_str()))
                continue;
            datafile_open_existing(meeting);
            ready = datafile_count(meeting) >= meeting_records;
            datafile_close(meeting);
        }
        if (ready && held(byte_of(1, present)))
            return 0;
        if (ready) {
            write_host(here, false, "");
            for (long start = dos_clock(); dos_clock() - start < patience_ticks; dos_delay(poll_ms)) {
                if (read_host(1).state == met) {
                    leave();
                    return verdict(false, locks_do_not_conflict);
                }
            }
        }
    } catch (const Failed& failed) {
        close_files();
        leave();
        return not_checked(failed.why);
    }
    leave();
    return not_checked("the files of a test that did not end were left in " + dir +
                       "; they are removed now: run the test again on both hosts");
}

std::string posting_text(int host, int turn)
{
    std::string text = "Posting " + std::to_string(turn + 1) + " of host " + std::to_string(host) + ".\r";
    while (text.size() < posting_text_length)
        text += char('A' + (host * 31 + turn * 7 + int(text.size())) % 26);
    return text;
}

bool text_reads(DosFile* stream, int32_t offset, const std::string& expected)
{
    std::string bytes(expected.size(), '\0');
    return dos_fseek(stream, offset, dos_seek_set) == 0 &&
        locked_fread(bytes.data(), 1, bytes.size(), stream) == bytes.size() && bytes == expected;
}

uint32_t step_byte(int posting, Step step)
{
    return turn_base + uint32_t(posting) * steps + step;
}

// This host's reads of what the other host wrote last, and those of them
// that did not find it.
int reads_checked = 0, reads_stale = 0;

void expect(bool as_written)
{
    ++reads_checked;
    reads_stale += !as_written;
}

void take_step(int posting, Step step)
{
    if (!take(step_byte(posting, step)))
        throw Failed{"the lock of a byte of " + std::string(signals_name) + " was refused"};
}

// The count's record as its poster leaves it: the count it read, plus one,
// and the posting's own number, which tells the other host exactly what to
// find.
void set_count(uint8_t* bytes, int32_t count, int32_t posting)
{
    bbs_put_i32(bytes, postings_counted_offset, count);
    bbs_put_i32(bytes, last_posting_offset, posting);
}

// The first of the two writes of the count's record, under the lock that
// its read kept: the record marked as being changed.
void write_count_marked()
{
    std::vector<uint8_t> marked(user_record, user_record + record_size);
    set_count(marked.data(), count_being_changed, count_being_changed);
    if (dos_fseek(users.stream, 0, dos_seek_set) != 0 ||
        dos_fwrite(marked.data(), marked.size(), 1, users.stream) != 1 || dos_fflush(users.stream) != 0)
        datafile_write_failed(users.path, dos_errno());
}

// One posting, as the door makes it, on the files opened anew. Once the
// other host waits at the count's lock, the waiting messages are counted and
// the count written; its lock goes to the other host right after the second
// write, and the files stay open until it has read the counts and the newest
// message; then the count is read back on the handle that the next count
// will be read on. False when the other host gave up or left.
bool post(int posting)
{
    int turn = posting / 2;
    std::string text = posting_text(me, turn);
    datafile_open_named(headers);
    datafile_open_existing(meeting);
    std::string texts_path = path_of(texts_name);
    texts = datafile_open_stream(texts_path.c_str());
    if (!texts)
        datafile_unable_to_open(texts_path);
    Appended at = locked_append(texts, text.c_str(), uint32_t(text.size() + 1), texts_path);
    if (at.offset < 0)
        datafile_write_failed(texts_path, at.error);
    int32_t slot = datafile_lock_new_record(headers);
    int32_t number = 0;
    bool numbered = datafile_update(meeting, conference_record, [&](uint8_t* bytes) {
        ConferenceRecord entry{bytes};
        number = conference_last_message_number(entry) + 1;
        conference_set_last_message_number(entry, number);
    });
    if (!numbered)
        datafile_write_failed(meeting.path, dos_error_disk_full);
    MessageHeader header{header_record};
    std::memset(header_record, 0, sizeof header_record);
    header_set_message_number(header, number);
    header_set_text_offset(header, at.offset);
    header_set_text_length(header, int32_t(text.size() + 1));
    header_set_from_name(header, "Host " + std::to_string(me));
    header_set_subject(header, "host " + std::to_string(me) + " posting " + std::to_string(turn + 1));
    if (!datafile_write_new_record(headers, slot)) {
        int error = dos_errno();
        datafile_release_new_record(headers, slot);
        datafile_write_failed(headers.path, error);
    }
    datafile_release_new_record(headers, slot);

    datafile_open_existing(waiting);
    hold_lock = true;
    datafile_read(users, 1);
    expect(bbs_get_i32(user_record, last_posting_offset) == posting);
    set_count(user_record, bbs_get_i32(user_record, postings_counted_offset) + 1, posting + 1);
    take_step(posting, counting);
    bool watched = wait_for(step_byte(posting, watching), true, hand_over_poll_ms);
    bool counted = datafile_update(waiting, 1, [&](uint8_t* bytes) {
        expect(bbs_get_i32(bytes, last_posting_offset) == posting);
        set_count(bytes, bbs_get_i32(bytes, postings_counted_offset) + 1, posting + 1);
    });
    if (!counted)
        datafile_write_failed(waiting.path, dos_error_disk_full);
    write_count_marked();
    hold_lock = true;  // the count's lock, kept since its read
    if (!datafile_try_write(users, 1))
        datafile_write_failed(users.path, dos_error_disk_full);
    if (!watched || !wait_for(step_byte(posting, looked), true))
        return false;
    datafile_read(users, 1);
    expect(bbs_get_i32(user_record, last_posting_offset) == posting + 1);
    dos_fclose(texts);
    texts = nullptr;
    datafile_close(headers);
    datafile_close(meeting);
    datafile_close(waiting);
    take_step(posting, done);
    return true;
}

// The count's lock, tried without a pause while the poster holds it, so that
// the read follows the poster's unlock at once: false when the poster left
// or gave up.
bool seize_count()
{
    for (int attempt = 1;; ++attempt) {
        int error = int21_lock(users.stream, 0, uint32_t(record_size), true);
        if (error == 0)
            return true;
        if (error != dos_error_lock_violation)
            datafile_failed("Unable to lock: ", users.path, error);
        if (attempt % seize_attempts == 0 && (held(byte_of(other, posted)) || !held(byte_of(other, present))))
            return false;
    }
}

// The other host's posting as a node on this host meets it: the count read
// the moment its poster unlocks it, the waiting messages on the file opened
// while the poster held the count's lock, then the newest message on files
// opened anew, while the poster still holds its own open; each against what
// the poster wrote. False when the other host gave up or left.
bool watch(int posting)
{
    if (!wait_for(step_byte(posting, counting), true))
        return false;
    datafile_open_existing(waiting);
    take_step(posting, watching);
    if (!seize_count())
        return false;
    bool read = dos_fseek(users.stream, 0, dos_seek_set) == 0 &&
        dos_fread(user_record, size_t(record_size), 1, users.stream) == 1;
    int error = read ? 0 : dos_errno();
    int21_lock(users.stream, 0, uint32_t(record_size), false);
    if (!read)
        datafile_failed("Unable to read: ", users.path, error);
    expect(bbs_get_i32(user_record, last_posting_offset) == posting + 1);
    datafile_read(waiting, 1);
    datafile_close(waiting);
    expect(bbs_get_i32(waiting_record, last_posting_offset) == posting + 1);

    datafile_open_existing(meeting);
    datafile_read(meeting, conference_record);
    int32_t last_number = conference_last_message_number(ConferenceRecord{meeting_record});
    datafile_close(meeting);
    datafile_open_named(headers);
    datafile_read(headers, datafile_count(headers));
    datafile_close(headers);
    MessageHeader header{header_record};
    int turn = posting / 2;
    expect(header_subject(header) == "host " + std::to_string(other) + " posting " + std::to_string(turn + 1) &&
           header_message_number(header) == last_number);
    std::string texts_path = path_of(texts_name);
    texts = shared_fopen(texts_path.c_str(), "rb", dos_share_deny_none);
    if (!texts)
        datafile_unable_to_open(texts_path);
    expect(text_reads(texts, header_text_offset(header), posting_text(other, turn) + '\0'));
    dos_fclose(texts);
    texts = nullptr;
    take_step(posting, looked);
    return true;
}

// The postings of both hosts in turns, this host's own and the other's
// watched: what stopped them, or nothing. They end early when the other host
// gives up or leaves.
std::string post_in_turns()
{
    try {
        datafile_open_existing(users);
        for (int posting = 0; posting < postings; ++posting) {
            bool mine = posting % 2 == me - 1;
            if (mine && posting > 0 && !wait_for(step_byte(posting - 1, done), true))
                break;
            if (!(mine ? post(posting) : watch(posting)))
                break;
        }
    } catch (const Failed& failed) {
        close_files();
        return "a posting failed: " + failed.why;
    }
    close_files();
    return "";
}

std::string counted(int count, const char* what)
{
    return std::to_string(count) + " " + what;
}

// What this host finds of the postings of both, as a reason they are not
// safe; empty when every one is there as it was written.
std::string check_postings()
{
    datafile_open_existing(meeting);
    datafile_read(meeting, conference_record);
    int32_t last_number = conference_last_message_number(ConferenceRecord{meeting_record});
    datafile_close(meeting);
    datafile_open_existing(users);
    datafile_read(users, 1);
    int32_t postings_counted = bbs_get_i32(user_record, postings_counted_offset);
    datafile_close(users);
    datafile_open_named(headers);
    int32_t count = datafile_count(headers);
    std::string texts_path = path_of(texts_name);
    texts = shared_fopen(texts_path.c_str(), "rb", dos_share_deny_none);
    if (!texts)
        datafile_unable_to_open(texts_path);
    dos_fseek(texts, 0, dos_seek_end);
    long texts_size = dos_ftell(texts);
    std::vector<int> seen(postings);
    int misnumbered = 0, foreign = 0, overwritten = 0;
    int64_t text_bytes = 0;
    for (int32_t n = 1; n <= count; ++n) {
        datafile_read(headers, n);
        MessageHeader header{header_record};
        misnumbered += header_message_number(header) != n;
        int host = 0, turn = 0;
        if (std::sscanf(header_subject(header).c_str(), "host %d posting %d", &host, &turn) != 2 || host < 1 ||
            host > 2 || turn < 1 || turn > turns) {
            ++foreign;
            continue;
        }
        ++seen[size_t((host - 1) * turns + turn - 1)];
        std::string expected = posting_text(host, turn - 1) + '\0';
        text_bytes += header_text_length(header);
        if (header_text_length(header) != int32_t(expected.size()) ||
            !text_reads(texts, header_text_offset(header), expected))
            ++overwritten;
    }
    close_files();
    int lost = int(std::count(seen.begin(), seen.end(), 0));
    int repeated = 0;
    for (int times : seen)
        repeated += std::max(times - 1, 0);
    std::vector<std::string> faults;
    if (reads_stale > 0)
        faults.push_back(counted(reads_stale, "of ") + std::to_string(reads_checked) +
                         " reads did not find what the other host wrote last");
    if (last_number != count)
        faults.push_back("the last message number is " + std::to_string(last_number) + " after " +
                         counted(count, "headers"));
    if (postings_counted != count)
        faults.push_back(std::string(users_name) + " counts " + counted(postings_counted, "postings") + " after " +
                         counted(count, "headers"));
    if (lost > 0)
        faults.push_back(counted(lost, "of ") + std::to_string(postings) + " postings have no header");
    if (repeated + foreign > 0)
        faults.push_back(counted(repeated + foreign, "headers") + " were written over or twice");
    if (misnumbered > 0)
        faults.push_back(counted(misnumbered, "headers") + " do not carry the number of their place");
    if (overwritten > 0)
        faults.push_back(counted(overwritten, "texts") + " are not what their posting wrote");
    if (text_bytes != texts_size)
        faults.push_back(std::string(texts_name) + " holds " + std::to_string(texts_size) +
                         " bytes where the texts "
                         "take " +
                         std::to_string(text_bytes));
    std::string why;
    for (const std::string& fault : faults)
        why += (why.empty() ? "" : ", ") + fault;
    if (!why.empty())
        why += ": what one host wrote before its unlock the other did not read after its lock (caching)";
    return why;
}

// A wait for the other host that ended because it left: what its leaving
// tells, as the status.
int other_left()
{
    bool stopped = dos_file_exists(path_of(stopped_names[other - 1]).c_str());
    leave();
    return not_checked("the check on host " + std::to_string(other) +
                       (stopped ? " was stopped" : " ended before it was done"));
}

// The findings of both, the same on both hosts: host 1's first, or host 1's
// alone when both found all as it was written.
std::string both_findings(const HostRecord& mine, const HostRecord& theirs)
{
    const HostRecord& one = me == 1 ? mine : theirs;
    const HostRecord& two = me == 1 ? theirs : mine;
    if (one.why == two.why || (one.safe && two.safe))
        return one.why;
    std::string why;
    if (!one.safe)
        why = "host 1 found " + one.why;
    if (!two.safe)
        why += (why.empty() ? "" : "; ") + std::string("host 2 found ") + two.why;
    return why;
}

int test_with_the_other()
{
    HostRecord mine;
    mine.why = post_in_turns();
    if (!take(byte_of(me, posted)) || !wait_for(byte_of(other, posted), false))
        return other_left();
    if (mine.why.empty()) {
        try {
            mine.why = check_postings();
        } catch (const Failed& failed) {
            close_files();
            mine.why = "the postings cannot be read back: " + failed.why;
        }
    }
    mine.safe = mine.why.empty();
    if (mine.safe)
        mine.why = "locks conflict across hosts, and what one host wrote before its unlock the other read after its "
                   "lock (" +
            std::to_string(postings) + " postings in turns by two hosts, none lost, and " +
            std::to_string(reads_checked) + " reads here of what the other host wrote last, each as it was written)";
    try {
        write_host(found, mine.safe, mine.why);
    } catch (const Failed& failed) {
        close_files();
        leave();
        return verdict(false, "this host's findings cannot be written for the other: " + failed.why);
    }
    if (!take(byte_of(me, findings)))
        return other_left();
    bool told = wait_for(byte_of(other, findings), false);
    HostRecord theirs = read_other();
    if (theirs.state != found) {
        if (!told)
            return other_left();
        leave();
        std::string own = mine.safe ? "" : "host " + std::to_string(me) + " found " + mine.why + "; ";
        return verdict(false,
                       own + "what host " + std::to_string(other) +
                           " wrote before its lock of a byte did not read back here after it (caching)");
    }
    leave();
    return verdict(mine.safe && theirs.safe, both_findings(mine, theirs));
}

int run(const char* given_dir)
{
    dir = given_dir;
    bbs_main_dir = dir;
    share_detect();
    if (!share_present)
        return not_checked("without SHARE (KELV_SHARE=0) there are no locks to test");
    // Made when missing, by either host or by both at once; one that cannot
    // be made shows as the test's file that cannot be.
    // Both wait, as the door does, for a file system that is briefly away
    // (a volume whose settings just changed).
    datafile_with_retries(dir.c_str(), Waiting::for_the_file_system,
                          [&] { return dos_mkdir(dir.c_str()) == 0 ? 0 : dos_errno(); });
    bbs_fatal = fatal_to_failure;
    undo_at_stop = leave_when_stopped;
    std::string path = path_of(signals_name);
    datafile_with_retries(path.c_str(), Waiting::for_the_file_system, [&] {
        signals = dos_fcreate_new(path.c_str(), "w+b", dos_share_deny_none);
        return signals ? 0 : dos_errno();
    });
    int status = 0;
    if (signals) {
        me = 1;
        other = 2;
        status = begin_as_first();
    } else {
        int error = dos_errno();
        if (error != dos_error_file_exists)
            return not_checked("the test's file cannot be made in " + dir + cause_of(error));
        signals = shared_fopen(path.c_str(), "r+b", dos_share_deny_none);
        if (!signals)
            return not_checked("the test's file in " + dir + " cannot be opened" + cause_of(dos_errno()));
        me = 2;
        other = 1;
        if (!take(byte_of(2, present))) {
            dos_fclose(signals);
            signals = nullptr;
            return not_checked("two hosts are testing " + dir + " already");
        }
    }
    if (status != 0)
        return status;
    dos_printf("tribbs_check --shared: host %d of 2, waiting for the other host...\n", me);
    status = me == 1 ? meet_as_first() : meet_as_second();
    if (!signals)
        return status;
    return test_with_the_other();
}

}  // namespace shared_check

}  // namespace

int dos_main(int argc, char** argv)
{
    if (tool_answered_standard_option(argc, argv, "tribbs_check", usage))
        return status_clean;
    catch_stop_signals();
    if (argc == 3 && std::strcmp(argv[1], "--shared") == 0)
        return shared_check::run(argv[2]);
    if (argc != 2 || std::strncmp(argv[1], "--", 2) == 0) {
        dos_printf("%s", usage);
        return status_unchecked;
    }
    return check_tree(argv[1]);
}
