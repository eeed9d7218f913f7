// The TriBBS message base in MWORK of the main directory: the conference list
// MCONF.DAT (record k describes conference k) and, per conference, a header
// file M####.HDR and a text file M####.TXT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bbsdata/datafile.h"

// The record count of MCONF.DAT, taken when the message base is opened.
extern int16_t conference_count;

// A record of MCONF.DAT.
struct ConferenceRecord {
    uint8_t* bytes;
};
constexpr size_t conference_last_message_offset = 47;
constexpr size_t conference_flags_offset = 53;
constexpr int conference_flags_size = 10;
constexpr int conference_first_free_flag = 8;
constexpr size_t conference_reserved_offset = 63;
constexpr size_t conference_reserved_size = 961;

inline int32_t conference_last_message_number(ConferenceRecord r)
{
    return bbs_get_i32(r.bytes, conference_last_message_offset);
}
inline void conference_set_last_message_number(ConferenceRecord r, int32_t number)
{
    bbs_put_i32(r.bytes, conference_last_message_offset, number);
}
inline bool conference_flag(ConferenceRecord r, int bit)
{
    return bbs_get_bit(r.bytes + conference_flags_offset, bit);
}
// Before a write: the undefined flag bits cleared, the reserved tail zeroed.
void conference_clean(ConferenceRecord r);

// A record of a conference's header file, one per message.
struct MessageHeader {
    uint8_t* bytes;
};
constexpr size_t header_name_size = 61;
constexpr size_t header_from_name_offset = 0;
constexpr size_t header_to_name_offset = 61;
constexpr size_t header_subject_offset = 122;
constexpr size_t header_subject_size = 142;
constexpr size_t header_date_time_offset = 264;
constexpr size_t header_date_time_size = 31;
constexpr size_t header_text_offset_offset = 295;
constexpr size_t header_text_length_offset = 299;
constexpr size_t header_message_number_offset = 303;
constexpr size_t header_from_hash_offset = 311;
constexpr size_t header_to_hash_offset = 315;
constexpr size_t header_flags_offset = 319;
constexpr int header_flags_size = 10;
constexpr int header_first_free_flag = 8;
constexpr size_t header_reserved_offset = 329;
constexpr size_t header_reserved_size = 695;
// Flag bits of a header this system writes.
constexpr int header_flag_copied = 0;  // bit 0 of the conference's flags
constexpr int header_flag_always = 2;  // set in every header

inline std::string header_from_name(MessageHeader h)
{
    return bbs_get_text(h.bytes, header_from_name_offset, header_name_size);
}
inline std::string header_to_name(MessageHeader h)
{
    return bbs_get_text(h.bytes, header_to_name_offset, header_name_size);
}
inline std::string header_subject(MessageHeader h)
{
    return bbs_get_text(h.bytes, header_subject_offset, header_subject_size);
}
inline std::string header_date_time(MessageHeader h)
{
    return bbs_get_text(h.bytes, header_date_time_offset, header_date_time_size);
}
inline int32_t header_text_offset(MessageHeader h)
{
    return bbs_get_i32(h.bytes, header_text_offset_offset);
}
inline int32_t header_text_length(MessageHeader h)
{
    return bbs_get_i32(h.bytes, header_text_length_offset);
}
inline int32_t header_message_number(MessageHeader h)
{
    return bbs_get_i32(h.bytes, header_message_number_offset);
}

inline void header_set_from_name(MessageHeader h, std::string_view name)
{
    bbs_put_text(h.bytes, header_from_name_offset, header_name_size, name);
}
inline void header_set_to_name(MessageHeader h, std::string_view name)
{
    bbs_put_text(h.bytes, header_to_name_offset, header_name_size, name);
}
inline void header_set_subject(MessageHeader h, std::string_view subject)
{
    bbs_put_text(h.bytes, header_subject_offset, header_subject_size, subject);
}
inline void header_set_date_time(MessageHeader h, std::string_view date_time)
{
    bbs_put_text(h.bytes, header_date_time_offset, header_date_time_size, date_time);
}
inline void header_set_text_offset(MessageHeader h, int32_t v)
{
    bbs_put_i32(h.bytes, header_text_offset_offset, v);
}
inline void header_set_text_length(MessageHeader h, int32_t v)
{
    bbs_put_i32(h.bytes, header_text_length_offset, v);
}
inline void header_set_message_number(MessageHeader h, int32_t v)
{
    bbs_put_i32(h.bytes, header_message_number_offset, v);
}
inline void header_set_from_hash(MessageHeader h, int32_t v)
{
    bbs_put_i32(h.bytes, header_from_hash_offset, v);
}
inline void header_set_to_hash(MessageHeader h, int32_t v)
{
    bbs_put_i32(h.bytes, header_to_hash_offset, v);
}
inline void header_set_flag(MessageHeader h, int bit, bool on)
{
    bbs_set_bit(h.bytes + header_flags_offset, bit, on);
}
// Before a write: the undefined flag bits cleared, the reserved tail zeroed.
void header_clean(MessageHeader h);

// "MWORK\M0007.HDR" and the like: the conference number in at least four
// digits.
std::string message_file_name(int conference, const char* extension);
// Opens bbs_hdr on the conference's header file.
void open_message_headers(int conference);
// The conference's file with the extension on a stream at its start, made
// when missing; fatal "Unable to open: %s". The caller closes it.
DosFile* open_message_stream(int conference, const char* extension);
