#include "bbsdata/message_base.h"

#include <cstdio>
#include <cstring>

int16_t conference_count = 0;

void conference_clean(ConferenceRecord r)
{
    clear_bits(r.bytes + conference_flags_offset, conference_first_free_flag, conference_flags_size);
    std::memset(r.bytes + conference_reserved_offset, 0, conference_reserved_size);
}

void header_clean(MessageHeader h)
{
    clear_bits(h.bytes + header_flags_offset, header_first_free_flag, header_flags_size);
    std::memset(h.bytes + header_reserved_offset, 0, header_reserved_size);
}

std::string message_file_name(int conference, const char* extension)
{
    char name[64];
    std::snprintf(name, sizeof name, "MWORK\\M%04d.%s", conference, extension);
    return name;
}

void open_message_headers(int conference)
{
    datafile_open(bbs_hdr, join_path(bbs_main_dir, message_file_name(conference, "HDR")));
}

DosFile* open_message_stream(int conference, const char* extension)
{
    std::string path = join_path(bbs_main_dir, message_file_name(conference, extension));
    DosFile* stream = datafile_open_stream(path.c_str());
    if (!stream)
        datafile_fatal("Unable to open: %s", path.c_str());
    return stream;
}
