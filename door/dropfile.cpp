/*
 * Fills door_session from the drop file a BBS leaves for the door. dropfile_reader turns a BBS
 * type into a reader, which opens its file through the shared session_file and session_file_name,
 * stores the fields and closes it. The text formats carry no field names, so a value is known only
 * by its line number, and reads and skips must run in file order. The PCB reader instead loads two
 * binary blocks and picks fields by offset. Fields a format does not supply keep their earlier
 * value, and errors go to startup_error, not into a return value.
 */
#include "door/dropfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bbsdata/strings.h"
#include "door/session.h"
#include "door/session_read.h"
#include "machine/machine.h"
#include "machine/runtime.h"

struct DropfileFormat {
    const char* bbs_type;
    DropfileReader read;
};

namespace {

// In the order the BBS types are compared.
const DropfileFormat dropfile_formats[] = {
    {"GAP", dropfile_read_gap},   {"PCB", dropfile_read_pcb}, {"SF", dropfile_read_sf},
    {"RBBS", dropfile_read_rbbs}, {"WC", dropfile_read_wc},   {"TRIBBS", dropfile_read_tribbs},
    {"WWIV", dropfile_read_wwiv},
};

}  // namespace

// The match is exact and case-sensitive, so "gap" finds nothing. An unknown type gives nullptr,
// which has to be tested before the call.
DropfileReader dropfile_reader(const char* bbs_type)
{
    for (const DropfileFormat& format : dropfile_formats)
        if (std::strcmp(format.bbs_type, bbs_type) == 0)
            return format.read;
    return nullptr;
}

namespace {

// What every reader does first: the path, the existence test, the open.
void open_dropfile(const char* file_name, const char* mode)
{
    // The two parts are joined as they are, so dropfile_dir must already end with its separator.
    std::snprintf(session_file_name, sizeof session_file_name, "%s%s", door_session.dropfile_dir, file_name);
    // Tested ahead of the open so that a missing file and one that exists but cannot be opened get
    // different messages.
    if (!dos_file_exists(session_file_name))
        startup_error("\xFE ERROR: %s not found!\a\a\n%s\n", session_file_name, machine_drive_note(session_file_name));
    session_file = dos_fopen(session_file_name, mode);
    if (!session_file)
        startup_error("\xFE ERROR opening file: %s!\a\a\n", session_file_name);
}

// Clears only the handle; session_file_name keeps the path, which read_block still needs for its
// error message.
void close_dropfile()
{
    dos_fclose(session_file);
    session_file = nullptr;
}

void skip_lines(int count)
{
    for (int i = 0; i < count; ++i)
        session_read_line();
}

int32_t read_number()
{
    // strtol stops at the first character that is not part of the number, and a line without a
    // number gives 0.
    return int32_t(std::strtol(session_read_line(), nullptr, 10));
}

// The number behind the three letters of a line such as COM1:.
int32_t read_number_after_com()
{
    const char* line = session_read_line();
    // "COM1:" is read from "1:" and gives 1. The length test keeps the read inside short lines,
    // which give 0, the same as "COM0:".
    return std::strlen(line) > 3 ? int32_t(std::strtol(line + 3, nullptr, 10)) : 0;
}

// The whole line must equal the text, case included; anything else, an empty line too, counts as
// no.
bool read_flag(const char* yes)
{
    return std::strcmp(session_read_line(), yes) == 0;
}

void read_text(char* field)
{
    session_copy_text(field, session_read_line());
}

}  // namespace

void dropfile_read_gap()
{
    open_dropfile("DOOR.SYS", "rt");
    // The trailing numbers here and in the other text readers are line numbers in the drop file.
    // When a read is added or removed, the neighbouring skip must change with it or every later
    // field shifts.
    door_session.com_port = int16_t(read_number_after_com());  // 1
    int32_t baud = read_number();                              // 2
    door_session.connect_baud = door_session.com_port != 0 ? baud : 0;
    skip_lines(1);
    door_session.node_number = int16_t(read_number());  // 4
    skip_lines(5);
    read_text(door_session.caller_name);      // 10
    read_text(door_session.caller_location);  // 11
    read_text(door_session.caller_phone);     // 12
    skip_lines(2);
    door_session.security_level = int16_t(read_number());  // 15
    skip_lines(3);
    door_session.minutes_allowed = int16_t(read_number());  // 19
    door_session.ansi_enabled = read_flag("GR");            // 20
    skip_lines(15);
    read_text(door_session.caller_alias);  // 36
    close_dropfile();
}

void dropfile_read_rbbs()
{
    open_dropfile("DORINFO1.DEF", "rt");
    skip_lines(3);
    door_session.com_port = int16_t(read_number_after_com());  // 4
    door_session.connect_baud = read_number();                 // 5
    skip_lines(1);
    char first[session_buffer_size];
    // Copied out before the next session_read_line call, so the first name does not depend on what
    // the returned pointer shows afterwards.
    std::strcpy(first, session_read_line());  // 7
    char name[2 * session_buffer_size];
    std::snprintf(name, sizeof name, "%s %s", first, session_read_line());  // 8
    session_copy_text(door_session.caller_name, name);
    read_text(door_session.caller_location);                // 9
    door_session.ansi_enabled = read_flag("1");             // 10
    door_session.security_level = int16_t(read_number());   // 11
    door_session.minutes_allowed = int16_t(read_number());  // 12
    close_dropfile();
    // This format has no separate alias, so the name stands in; it must be copied after
    // caller_name is filled.
    std::strcpy(door_session.caller_alias, door_session.caller_name);
}

namespace {

// CALLINFO.BBS line 2; an unknown code leaves the rate as it was.
void set_wc_rate(int32_t code)
{
    // Indexed by the code: 0 gives 2400, 1 gives 300, and 5 gives 0, the rate of a local session.
    static const int32_t rates[] = {2400, 300, 1200, 9600, 19200, 0};
    if (code >= 0 && code < int32_t(sizeof rates / sizeof rates[0]))
        door_session.connect_baud = rates[code];
}

}  // namespace

void dropfile_read_wc()
{
    open_dropfile("CALLINFO.BBS", "rt");
    read_text(door_session.caller_name);                    // 1
    set_wc_rate(read_number());                             // 2
    read_text(door_session.caller_location);                // 3
    door_session.security_level = int16_t(read_number());   // 4
    door_session.minutes_allowed = int16_t(read_number());  // 5
    door_session.ansi_enabled = read_flag("COLOR");         // 6
    skip_lines(10);
    read_text(door_session.caller_phone);  // 17
    skip_lines(11);
    door_session.com_port = int16_t(read_number_after_com());  // 29
    skip_lines(3);
    // Only a match writes the field; otherwise error_correcting stays as it was before the call.
    if (read_flag("MNP/ARQ Connection"))  // 33
        door_session.error_correcting = 1;
    skip_lines(1);
    door_session.node_number = int16_t(read_number());  // 35
    close_dropfile();
    std::strcpy(door_session.caller_alias, door_session.caller_name);
}

void dropfile_read_sf()
{
    open_dropfile("SFDOORS.DAT", "rt");
    skip_lines(1);
    read_text(door_session.caller_name);  // 2
    skip_lines(2);
    door_session.connect_baud = read_number();              // 5
    // The port is a bare number here, without the COM letters, so read_number serves.
    door_session.com_port = int16_t(read_number());         // 6
    door_session.minutes_allowed = int16_t(read_number());  // 7
    skip_lines(2);
    door_session.ansi_enabled = read_flag("TRUE");         // 10
    door_session.security_level = int16_t(read_number());  // 11
    skip_lines(9);
    if (read_flag("TRUE"))  // 21
        door_session.error_correcting = 1;
    skip_lines(2);
    door_session.node_number = int16_t(read_number());  // 24
    close_dropfile();
    std::strcpy(door_session.caller_alias, door_session.caller_name);
}

void dropfile_read_wwiv()
{
    open_dropfile("CHAIN.TXT", "rt");
    skip_lines(1);
    // The alias comes before the name in this format, and both are read, so no copy is made at the
    // end.
    read_text(door_session.caller_alias);  // 2
    read_text(door_session.caller_name);   // 3
    skip_lines(7);
    door_session.security_level = int16_t(read_number());  // 11
    skip_lines(2);
    door_session.ansi_enabled = read_flag("1");  // 14
    skip_lines(1);
    // Whole minutes only: 3599 seconds become 59.
    door_session.minutes_allowed = int16_t(int16_t(read_number()) / 60);  // 16: seconds left
    skip_lines(3);
    door_session.connect_baud = read_number();       // 20
    door_session.com_port = int16_t(read_number());  // 21
    close_dropfile();
}

void dropfile_read_tribbs()
{
    open_dropfile("TRIBBS.SYS", "rt");
    skip_lines(1);
    read_text(door_session.caller_name);  // 2
    skip_lines(1);
    door_session.security_level = int16_t(read_number());  // 4
    skip_lines(1);
    door_session.ansi_enabled = read_flag("Y");             // 6
    door_session.minutes_allowed = int16_t(read_number());  // 7
    read_text(door_session.caller_phone);                   // 8
    skip_lines(2);
    door_session.node_number = int16_t(read_number());  // 11
    door_session.com_port = int16_t(read_number());     // 12
    door_session.connect_baud = read_number();          // 13
    skip_lines(2);
    if (read_flag("Y"))  // 16
        door_session.error_correcting = 1;
    skip_lines(2);
    read_text(door_session.caller_alias);  // 19
    close_dropfile();
}

// PCBOARD.SYS and USERS are read as one block each, then taken apart.
constexpr size_t pcboard_block_size = 128;
constexpr size_t users_block_size = 400;

namespace {

// Binary mode keeps the bytes and offsets unchanged. A longer file is fine, since only its first
// size bytes are used; a shorter one is an error.
void read_block(const char* file_name, uint8_t* block, size_t size)
{
    open_dropfile(file_name, "rb");
    size_t got = dos_fread(block, 1, size, session_file);
    // Closed before the length is checked, so the error path leaves no open handle.
    close_dropfile();
    if (got != size)
        startup_error("\xFE Error reading file: %s!\n\a\a", session_file_name);
}

uint8_t byte_at(const uint8_t* block, size_t offset)
{
    return block[offset];
}

// Low byte first: 0x2C, 0x01 gives 300, and 0xFF, 0xFF gives -1.
int16_t le16_at(const uint8_t* block, size_t offset)
{
    return int16_t(block[offset] | (block[offset + 1] << 8));
}

// A fixed-width text field: its bytes without the zeros, blanks trimmed.
void text_at(const uint8_t* block, size_t offset, size_t width, char* out)
{
    size_t length = 0;
    // A zero is skipped and does not end the field: A, 0, B gives "AB". out needs room for width +
    // 1 characters.
    for (size_t i = 0; i < width; ++i)
        if (block[offset + i] != 0)
            out[length++] = char(block[offset + i]);
    out[length] = '\0';
    trim_blanks(out);
}

}  // namespace

// Offsets in PCBOARD.SYS.
constexpr size_t pcb_ansi = 11;
constexpr size_t pcb_baud = 18, pcb_baud_width = 5;
constexpr size_t pcb_name = 84, pcb_name_width = 25;
// The name ends at 84 + 25 = 109, just where these two bytes start, and the node follows at 111.
constexpr size_t pcb_minutes = 109;
constexpr size_t pcb_node = 111;
constexpr size_t pcb_port = 125;
// Offsets in the first record of USERS.
constexpr size_t users_location = 25, users_location_width = 24;
constexpr size_t users_phone = 61, users_phone_width = 13;
constexpr size_t users_security = 107;

void dropfile_read_pcb()
{
    uint8_t pcboard[pcboard_block_size];
    uint8_t users[users_block_size];
    // Both blocks are loaded before door_session is touched, since the fields below draw on the
    // two in turn.
    read_block("PCBOARD.SYS", pcboard, sizeof pcboard);
    read_block("USERS", users, sizeof users);

    char text[session_buffer_size];
    // The port is stored as a digit character: '2' gives 2, and '0' gives 0.
    door_session.com_port = int16_t(byte_at(pcboard, pcb_port) - '0');
    text_at(pcboard, pcb_baud, pcb_baud_width, text);
    door_session.connect_baud = int32_t(std::strtol(text, nullptr, 10));
    text_at(pcboard, pcb_name, pcb_name_width, text);
    session_copy_text(door_session.caller_name, text);
    text_at(users, users_location, users_location_width, text);
    session_copy_text(door_session.caller_location, text);
    door_session.ansi_enabled = byte_at(pcboard, pcb_ansi) == 'Y';
    // Taken as an unsigned byte, 0 to 255, while the node number below is signed, so there 0xFF
    // gives -1.
    door_session.security_level = byte_at(users, users_security);
    door_session.minutes_allowed = le16_at(pcboard, pcb_minutes);
    text_at(users, users_phone, users_phone_width, text);
    session_copy_text(door_session.caller_phone, text);
    door_session.node_number = int8_t(byte_at(pcboard, pcb_node));
    std::strcpy(door_session.caller_alias, door_session.caller_name);
}
