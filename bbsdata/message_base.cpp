/*
 * Prepares conference and header records for writing and opens the per-conference message files,
 * building their paths under bbs_main_dir and leaving the opening to the data file layer.
 */
#include "bbsdata/message_base.h"

#include <cstdio>
#include <cstring>

int16_t conference_count = 0;

void conference_clean(ConferenceRecord r)
{
    // Flag bits 0 to 7 stay; bytes 54 to 62 and the tail from 63 to 1023 become zero.
    bbs_clean_record(r.bytes, conference_flags_offset, conference_flags_size, conference_first_free_flag,
                     conference_reserved_offset, conference_reserved_size);
}

void header_clean(MessageHeader h)
{
    bbs_clean_record(h.bytes, header_flags_offset, header_flags_size, header_first_free_flag, header_reserved_offset,
                     header_reserved_size);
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
    // Unlike datafile_open, this uses the path without upper-casing it.
    DosFile* stream = datafile_open_stream(path.c_str());
    if (!stream)
        datafile_unable_to_open(path);
    return stream;
}
