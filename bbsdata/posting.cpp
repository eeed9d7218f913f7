#include "bbsdata/posting.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "bbsdata/datafile.h"
#include "bbsdata/message_base.h"
#include "bbsdata/strings.h"
#include "bbsdata/user_records.h"
#include "machine/runtime.h"
#include "pc/command.h"

namespace {

constexpr size_t text_buffer_size = 40000;
constexpr int template_pieces = 200;
constexpr int template_piece_size = 256;
constexpr size_t current_dir_size = 4096;  // host directories are longer than DOS ones
constexpr size_t date_time_size = 32;
const char* const template_name = "kelv.msg";
const char* const template_name_upper = "KELV.MSG";
const char* const message_subject = "Kelvane!!!";

bool message_in_base = false;

// A counter after the message is in: a full disk ends the posting there.
void update_counter(DataFile& file, int32_t n, const std::function<void(uint8_t*)>& change)
{
    if (!datafile_update(file, n, change))
        datafile_write_failed(file.path, dos_error_disk_full);
}

void open_message_base()
{
    // From here on record transfers are locked when SHARE is loaded.
    share_detect();
    // The system record.
    datafile_open_existing(bbs_sysdat1);
    datafile_require(bbs_sysdat1, 1);
    datafile_read(bbs_sysdat1, 1);
    datafile_close(bbs_sysdat1);
    // The conferences.
    datafile_open_named(bbs_mconf);
    conference_count = int16_t(datafile_count(bbs_mconf));
    datafile_close(bbs_mconf);
    // The file areas.
    datafile_open_named(bbs_farea);
    file_area_count = int16_t(datafile_count(bbs_farea));
    datafile_close(bbs_farea);
    // The user files and indexes stay open until the end.
    datafile_open_named(bbs_users);
    datafile_open_named(bbs_spm);
    datafile_open_named(bbs_spf);
    datafile_open_named(bbs_users_idx);
    datafile_open_named(bbs_alias_idx);
    // Whatever is still open is closed at exit.
    datafile_close_all_at_exit();
}

// A name found in neither index, or a user number beyond the end of the file
// it counts in, leaves that count alone.
void count_posted_message(const std::string& sender, const std::string& recipient, int16_t conference)
{
    int32_t user = find_user_number(sender.c_str());
    if (user != -1 && datafile_has_record(bbs_users, user)) {
        update_counter(bbs_users, user, [](uint8_t* bytes) {
            UserRecord record{bytes};
            user_set_messages_posted(record, int32_t(uint32_t(user_messages_posted(record)) + 1));
            user_clean(record);
        });
    }
    int32_t addressee = find_user_number(recipient.c_str());
    if (addressee == -1)
        return;
    int32_t waiting = user_conference_record_number(addressee, conference);
    if (!datafile_has_record(bbs_spm, waiting))
        return;
    update_counter(bbs_spm, waiting, [](uint8_t* bytes) {
        UserConferenceRecord record{bytes};
        user_conference_set_messages_waiting(record, uint16_t(user_conference_messages_waiting(record) + 1));
        user_conference_clean(record);
    });
}

// The caller's name as the BBS spells names.
std::string recipient_name(const char* caller_name)
{
    std::string name = caller_name;
    capitalize_words(trim_blanks(name.data()));
    name.resize(std::strlen(name.c_str()));
    return name;
}

// The template as the message text: each piece of a line followed by CR,
// an empty line as one blank.
std::string read_template()
{
    DosFile* in = nullptr;
    datafile_with_retries(template_name_upper, Waiting::for_the_file_system, [&] {
        in = dos_fopen(template_name, "rt");
        return in ? 0 : dos_errno();
    });
    if (!in)
        datafile_fatal("Unable to open: %s\n", template_name_upper);
    std::string text;
    text.reserve(text_buffer_size);
    char piece[template_piece_size];
    for (int i = 0; i < template_pieces; ++i) {
        if (!dos_fgets(piece, sizeof piece, in))
            break;
        strip_newline(piece);
        if (piece[0] == '\0')
            std::strcpy(piece, " ");
        size_t length = std::strlen(piece);
        if (text.size() + length + 1 >= text_buffer_size)
            break;
        text += piece;
        text += '\r';
    }
    dos_fclose(in);
    return text;
}

// "MM/DD/YY HH:MM" from the DOS clock.
std::string posting_date_time()
{
    DosDate date = dos_getdate();
    DosTime time = dos_gettime();
    char text[date_time_size];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d", date.month, date.day, date.year % 100, time.hour,
                  time.minute);
    return text;
}

// The node directory is the current one, the main directory
// the one its SYSDAT2.DAT names.
void take_roots(const char* node1_dir)
{
    char current_dir[current_dir_size];
    // DOS names no current directory deeper than 63 characters; the one
    // just changed into is the same directory.
    bbs_node_dir = dos_getcwd(current_dir, sizeof current_dir) ? current_dir : node1_dir;
    datafile_open_existing(bbs_sysdat2);
    datafile_require(bbs_sysdat2, 1);
    datafile_read(bbs_sysdat2, 1);
    datafile_close(bbs_sysdat2);
    bbs_main_dir = node_system_main_dir(NodeSystemRecord{bbs_sysdat2.record});
}

// The text of the message as it lies in the conference's text file.
struct AppendedText {
    DosFile* stream;
    std::string path;
    int32_t offset;
    uint32_t length;
};

// The text and its NUL at the end of the conference's text
// file, under a lock of those bytes; the offset goes into the header. The
// stream stays open, so that the text can be taken back while no header
// points at it.
AppendedText append_text(int16_t conference, const std::string& text, MessageHeader header)
{
    AppendedText appended{open_message_stream(conference, "TXT"),
                          join_path(bbs_main_dir, message_file_name(conference, "TXT")), 0, uint32_t(text.size() + 1)};
    Appended at = locked_append(appended.stream, text.c_str(), appended.length, appended.path);
    if (at.offset == append_beyond_reach)
        datafile_fatal("Message Text File Full (2 GB): %s", appended.path.c_str());
    if (at.offset < 0)
        datafile_write_failed(appended.path, at.error);
    appended.offset = at.offset;
    header_set_text_offset(header, appended.offset);
    header_set_text_length(header, int32_t(appended.length));
    return appended;
}

// Until its header is in, a posting that ends takes its text back; one that
// cannot says so at the end of its message.
void take_back_at_fatal(const AppendedText& text)
{
    datafile_undo_at_fatal([text]() -> std::string {
        if (datafile_take_back_append(text.stream, text.offset, text.length, text.path) != TakeBack::failed)
            return "";
        return "; its text could not be taken back from " + text.path;
    });
}

// On the conference file opened before the text went in: the conference's
// next message number; header flag bit 0 follows the conference's. None when
// the conference record could not be written.
std::optional<int32_t> take_message_number(int16_t conference, MessageHeader header)
{
    int32_t number = 0;
    bool taken = datafile_update(bbs_mconf, conference, [&](uint8_t* bytes) {
        ConferenceRecord entry{bytes};
        number = int32_t(uint32_t(conference_last_message_number(entry)) + 1);
        conference_set_last_message_number(entry, number);
        conference_clean(entry);
        header_set_flag(header, header_flag_copied, conference_flag(entry, 0));
    });
    if (!taken)
        return std::nullopt;
    return number;
}

// A number whose header could not be written, given back while the header's
// record is still locked, so that no other node has taken the next one.
void give_back_message_number(int16_t conference, int32_t number)
{
    datafile_update(bbs_mconf, conference, [&](uint8_t* bytes) {
        ConferenceRecord entry{bytes};
        if (conference_last_message_number(entry) == number)
            conference_set_last_message_number(entry, int32_t(uint32_t(number) - 1));
    });
}

// The files the header's steps write (the headers and the conferences),
// opened before the text goes in: one that cannot be opened (no descriptor
// left, a name that is no file) ends the posting while the base is as it was.
void open_files_for_header(int16_t conference)
{
    open_message_headers(conference);
    datafile_open_named(bbs_mconf);
}

// The header, with the next message number, on the files opened before the
// text. The number is taken
// while the new header's record is locked, so that the headers of nodes
// posting at once stand in the order of their numbers. A step that fails
// takes back what came before it (the text, at the fatal end).
void append_header(int16_t conference, const WarningMessage& message, const std::string& recipient,
                   MessageHeader header)
{
    int32_t record = datafile_lock_new_record(bbs_hdr);
    std::optional<int32_t> taken = take_message_number(conference, header);
    if (!taken) {
        datafile_release_new_record(bbs_hdr, record);
        datafile_write_failed(bbs_mconf.path, dos_error_disk_full);
    }
    int32_t number = *taken;
    header_set_message_number(header, number);
    header_set_date_time(header, posting_date_time());
    header_set_from_name(header, message.sysop_name);
    header_set_to_name(header, recipient);
    header_set_subject(header, message_subject);
    header_set_flag(header, header_flag_always, true);
    header_set_from_hash(header, name_hash(header_from_name(header).c_str()));
    header_set_to_hash(header, name_hash(header_to_name(header).c_str()));
    header_clean(header);
    if (!datafile_write_new_record(bbs_hdr, record)) {
        int error = dos_errno();
        give_back_message_number(conference, number);
        datafile_release_new_record(bbs_hdr, record);
        datafile_write_failed(bbs_hdr.path, error);
    }
    datafile_release_new_record(bbs_hdr, record);
    datafile_undo_at_fatal(nullptr);
    message_in_base = true;
    datafile_close(bbs_hdr);
    datafile_close(bbs_mconf);
}

// The system's message count, on the system record read afresh under its lock.
void count_in_system()
{
    datafile_open_existing(bbs_sysdat1);
    update_counter(bbs_sysdat1, 1, [](uint8_t* bytes) {
        SystemRecord system{bytes};
        system_set_message_counter(system, uint16_t(system_message_counter(system) + 1));
        system_clean(system);
    });
    datafile_close(bbs_sysdat1);
}

}  // namespace

void post_warning_message(const WarningMessage& message)
{
    const int16_t conference = message.conference;
    message_in_base = false;
    // The caller has been cut off already; a signal now would lose the
    // message, or leave half of it. Every wait below has an end.
    dos_hold_termination();

    // The template into the TriBBS directory, which becomes the
    // current one; without a shell, so that no text of the configuration
    // reaches a command line. A directory that cannot be changed into says
    // so, rather than sending the posting to the files of another.
    // Both wait, as the data files do, for a file system that is away.
    datafile_with_retries(message.node1_dir, Waiting::for_the_file_system,
                          [&] { return command_copy_into(template_name, message.node1_dir) == 0 ? 0 : dos_errno(); });
    dos_printf("\n%s..", message.node1_dir);
    if (*message.node1_dir) {
        int error = datafile_with_retries(message.node1_dir, Waiting::for_the_file_system,
                                          [&] { return command_change_dir(message.node1_dir) == 0 ? 0 : dos_errno(); });
        if (error != 0)
            datafile_failed("Unable to change into: ", message.node1_dir, error);
    }

    // The recipient's name and the message base, open, for a conference it holds.
    const std::string recipient = recipient_name(message.caller_name);
    take_roots(message.node1_dir);
    open_message_base();
    if (conference < 1 || conference > conference_count)
        datafile_fatal("Invalid conference number!\n");

    // The message, built in the header handle's record.
    const std::string text = read_template();
    MessageHeader header{bbs_hdr.record};
    std::memset(header.bytes, 0, size_t(bbs_hdr.record_size));
    open_files_for_header(conference);
    const AppendedText appended = append_text(conference, text, header);
    take_back_at_fatal(appended);
    append_header(conference, message, recipient, header);
    dos_fclose(appended.stream);

    // The sender's messages posted, the recipient's messages waiting, the system's count.
    count_posted_message(header_from_name(header), header_to_name(header), conference);
    count_in_system();
    dos_printf("Warning Inserted into Message Base!\n");
    dos_release_termination();
}

bool posting_message_in_base()
{
    return message_in_base;
}
