// Lists a TriBBS tree as the BBS shows it: the system message counter, the
// users with their counts, and every conference's messages, header and text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bbsdata/datafile.h"
#include "bbsdata/message_base.h"
#include "bbsdata/user_records.h"
#include "machine/program.h"
#include "machine/runtime.h"

namespace {

// Reads a BBS directory tree through the shared DataFile globals and prints it with dos_printf.
// dos_main sets bbs_main_dir first, because every path is joined to it, then opens bbs_mconf and
// keeps it open until the conferences are listed. conference_count, taken from that file, bounds
// both the per-user waiting counts and the conference loop. Records are not copied out: each
// datafile_read fills the file's own record buffer, and small view types such as MessageHeader
// pick fields from it, so a view shows whichever record was read last.
const char usage[] = "usage: tribbs_list MAIN_DIR [CONFERENCE]\n"
                     "       tribbs_list --help | --version\n"
                     "Lists the TriBBS tree in MAIN_DIR: the system message counter, each user\n"
                     "with the messages posted and the messages waiting per conference, and the\n"
                     "messages of every conference (or of the one given), each header and its\n"
                     "text as the BBS lists them. Nothing is changed.\n";

// One user's names as gathered from the two index files. The user number isn't stored: it is the
// position in the vector plus one. Either string stays empty when its index has no entry for that
// number.
struct IndexedUser {
    std::string name, alias;
};

// Takes a path relative to bbs_main_dir, which must already be set.
bool exists(const std::string& relative)
{
    return dos_file_exists(join_path(bbs_main_dir, relative).c_str());
}

// Opens a file of the tree, never making one that is missing.
bool open_existing(DataFile& file)
{
    if (!exists(file.relative_name))
        return false;
    datafile_open_named(file);
    return true;
}

// The names of both indexes by user number, read in one transfer each.
std::vector<IndexedUser> indexed_users()
{
    std::vector<IndexedUser> users;
    for (DataFile* index : {&bbs_users_idx, &bbs_alias_idx}) {
        if (!open_existing(*index))
            continue;
        size_t slots = size_t(datafile_count(*index));
        std::vector<uint8_t> image(slots * size_t(index->record_size));
        dos_fseek(index->stream, 0, dos_seek_set);
        // A short read sets slots to zero, so no entry of a partly filled image is used, while the
        // index is still closed below.
        slots = locked_fread(image.data(), size_t(index->record_size), slots, index->stream) == slots ? slots : 0;
        for (size_t slot = 0; slot < slots; ++slot) {
            UserIndexEntry entry{image.data() + slot * size_t(index->record_size)};
            uint16_t number = index_entry_user_number(entry);
            // User numbers start at 1, so a zero would make number - 1 index outside the vector.
            if (index_entry_free(entry) || number == 0)
                continue;
            // Entries need not come in number order. If user 5 comes first, the vector grows to
            // five elements, user 5 lands at index 4, and the four before it stay blank until
            // their own entries turn up.
            if (users.size() < number)
                users.resize(number);
            (index == &bbs_users_idx ? users[number - 1].name : users[number - 1].alias) = index_entry_name(entry);
        }
        datafile_close(*index);
    }
    return users;
}

void list_system()
{
    datafile_open_named(bbs_sysdat1);
    datafile_require(bbs_sysdat1, 1);
    datafile_read(bbs_sysdat1, 1);
    datafile_close(bbs_sysdat1);
    // The view is made after the close and reads the record buffer that datafile_read filled, so
    // nothing may reuse bbs_sysdat1 before the three lines are printed.
    SystemRecord system{bbs_sysdat1.record};
    dos_printf("BBS:             %s\n",
               bbs_get_text(system.bytes, system_bbs_name_offset, system_bbs_name_size).c_str());
    dos_printf("Sysop:           %s\n",
               bbs_get_text(system.bytes, system_sysop_name_offset, system_sysop_name_size).c_str());
    dos_printf("Message counter: %u\n", unsigned(system_message_counter(system)));
}

// Walks the numbers found in the indexes, not the records of bbs_users, so a gap in the numbering
// prints as a user with an empty name. If bbs_users or bbs_spm is missing, only its part of the
// line is left out.
void list_users()
{
    std::vector<IndexedUser> users = indexed_users();
    bool have_users = open_existing(bbs_users);
    bool have_spm = open_existing(bbs_spm);
    dos_printf("\nUsers\n");
    for (size_t i = 0; i < users.size(); ++i) {
        int32_t number = int32_t(i + 1);
        dos_printf("  #%d %s", number, users[i].name.c_str());
        if (!users[i].alias.empty())
            dos_printf(" (alias %s)", users[i].alias.c_str());
        // The index can name a number past the end of bbs_users; such a user is listed without a
        // posted count.
        if (have_users && number <= datafile_count(bbs_users)) {
            datafile_read(bbs_users, number);
            dos_printf(": %d posted", user_messages_posted(UserRecord{bbs_users.record}));
        }
        for (int conference = 1; have_spm && conference <= conference_count; ++conference) {
            int32_t record = user_conference_record_number(number, conference);
            // Leaving the loop instead of skipping one record relies on a user's record numbers
            // rising with the conference.
            if (record > datafile_count(bbs_spm))
                break;
            datafile_read(bbs_spm, record);
            if (uint16_t waiting = user_conference_messages_waiting(UserConferenceRecord{bbs_spm.record}))
                dos_printf(", %u waiting in conference %d", unsigned(waiting), conference);
        }
        dos_printf("\n");
    }
    datafile_close(bbs_users);
    datafile_close(bbs_spm);
}

// The text at the header's offset, each CR-ended line on a line of its own.
void print_text(DosFile* texts, long texts_size, MessageHeader header)
{
    long offset = header_text_offset(header);
    long length = header_text_length(header);
    // Subtracting instead of adding offset and length keeps the test from overflowing on large
    // header values. With a text file of 100 bytes, offset 90 and length 10 pass, while length 11
    // fails because only 10 bytes remain.
    bool inside = offset >= 0 && length >= 0 && offset <= texts_size && length <= texts_size - offset;
    std::string text(inside ? size_t(length) : 0, '\0');
    if (!inside || dos_fseek(texts, offset, dos_seek_set) != 0 ||
        locked_fread(text.data(), 1, text.size(), texts) != text.size()) {
        dos_printf("    (the text is missing)\n");
        return;
    }
    // Cuts the text at its first NUL byte, so any padding after it is not printed.
    text.resize(std::strlen(text.c_str()));
    for (size_t start = 0; start < text.size();) {
        // Without a further CR, find returns npos and min turns it into the end of the text. For
        // "A\r\rB" the loop prints A, an empty line and B; a CR at the very end adds no extra
        // line.
        size_t end = std::min(text.find('\r', start), text.size());
        dos_printf("    %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// Needs bbs_mconf open and a conference from 1 to conference_count. The last message number comes
// from the conference record and the message count from the header file, so the two may differ.
void list_conference(int conference)
{
    datafile_read(bbs_mconf, conference);
    ConferenceRecord entry{bbs_mconf.record};
    std::string header_file = message_file_name(conference, "HDR");
    int32_t messages = 0;
    // Without a header file the count stays 0, and the conference still gets its heading line.
    if (exists(header_file)) {
        open_message_headers(conference);
        messages = datafile_count(bbs_hdr);
    }
    dos_printf("\nConference %d: last message number %d, %d message%s\n", conference,
               conference_last_message_number(entry), messages, messages == 1 ? "" : "s");
    if (messages == 0) {
        datafile_close(bbs_hdr);
        return;
    }
    DosFile* texts = exists(message_file_name(conference, "TXT")) ? open_message_stream(conference, "TXT") : nullptr;
    long texts_size = 0;
    if (texts) {
        // Seeking to the end gives the file size that print_text checks each header's offset and
        // length against.
        dos_fseek(texts, 0, dos_seek_end);
        texts_size = dos_ftell(texts);
    }
    // One view serves the whole loop, since each datafile_read below replaces the contents of the
    // buffer it points to.
    MessageHeader header{bbs_hdr.record};
    for (int32_t n = 1; n <= messages; ++n) {
        datafile_read(bbs_hdr, n);
        dos_printf("  Msg #%d  %s\n", header_message_number(header), header_date_time(header).c_str());
        dos_printf("    From: %s\n", header_from_name(header).c_str());
        dos_printf("    To:   %s\n", header_to_name(header).c_str());
        dos_printf("    Subj: %s\n", header_subject(header).c_str());
        dos_printf("    Flags %02X, text %d bytes at %d\n", header.bytes[header_flags_offset],
                   header_text_length(header), header_text_offset(header));
        if (texts)
            print_text(texts, texts_size, header);
    }
    if (texts)
        dos_fclose(texts);
    datafile_close(bbs_hdr);
}

}  // namespace

// Returns 0 after a listing or an answered standard option, 1 when the tree or the requested
// conference doesn't exist, and 2 for wrong arguments.
int dos_main(int argc, char** argv)
{
    if (tool_answered_standard_option(argc, argv, "tribbs_list", usage))
        return 0;
    if (argc < 2 || argc > 3) {
        dos_printf("%s", usage);
        return 2;
    }
    bbs_main_dir = argv[1];
    int only = 0;
    if (argc == 3) {
        char* end = nullptr;
        only = int(std::strtol(argv[2], &end, 10));
        // strtol stops at the first character that isn't part of the number, so "3x" leaves end at
        // the x and is refused. An empty argument converts to 0 and fails the lower bound. That
        // keeps 0 free to mean that no conference was chosen.
        if (*end || only < 1) {
            dos_printf("%s", usage);
            return 2;
        }
    }
    if (!exists("SYSDAT1.DAT") || !exists(bbs_mconf.relative_name)) {
        dos_printf("tribbs_list: no TriBBS tree in %s\n", argv[1]);
        return 1;
    }
    share_detect();
    datafile_open_named(bbs_mconf);
    // Must be set before list_users, whose loop over the waiting counts runs up to it.
    conference_count = int16_t(datafile_count(bbs_mconf));
    if (only > conference_count) {
        dos_printf("tribbs_list: there is no conference %d\n", only);
        return 1;
    }
    dos_printf("TriBBS tree in %s, %d conferences\n", argv[1], int(conference_count));
    list_system();
    list_users();
    // With only at 3 the loop runs from 3 to 3; with 0 it runs from 1 to conference_count, and not
    // at all when there are no conferences.
    for (int conference = only ? only : 1; conference <= (only ? only : conference_count); ++conference)
        list_conference(conference);
    datafile_close(bbs_mconf);
    return 0;
}
