// The TriBBS system and user files: SYSDAT1.DAT (the system record),
// SYSDAT2.DAT (the node's pointer to the main directory), USERS.DAT, the name
// indexes USERS.IDX and ALIAS.IDX, USERS.SPM (per user and conference) and
// the count of FAREA.DAT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bbsdata/datafile.h"

// The record count of FAREA.DAT, taken when the message base is opened.
extern int16_t file_area_count;

// Record 1 of SYSDAT1.DAT.
struct SystemRecord {
    uint8_t* bytes;
};
constexpr size_t system_bbs_name_offset = 81;
constexpr size_t system_bbs_name_size = 41;
constexpr size_t system_sysop_name_offset = 122;
constexpr size_t system_sysop_name_size = 61;
constexpr size_t system_message_counter_offset = 1431;
constexpr size_t system_flags_offset = 1461;
constexpr int system_flags_size = 10;
constexpr int system_first_free_flag = 19;
constexpr size_t system_reserved_offset = 1471;
constexpr size_t system_reserved_size = 2625;

inline uint16_t system_message_counter(SystemRecord r)
{
    return bbs_get_u16(r.bytes, system_message_counter_offset);
}
inline void system_set_message_counter(SystemRecord r, uint16_t counter)
{
    bbs_put_u16(r.bytes, system_message_counter_offset, counter);
}
void system_clean(SystemRecord r);

// Record 1 of SYSDAT2.DAT.
struct NodeSystemRecord {
    uint8_t* bytes;
};
constexpr size_t node_system_main_dir_size = 81;

inline std::string node_system_main_dir(NodeSystemRecord r)
{
    return bbs_get_text(r.bytes, 0, node_system_main_dir_size);
}

// A record of USERS.DAT; record u is user number u.
struct UserRecord {
    uint8_t* bytes;
};
constexpr size_t user_messages_posted_offset = 448;
constexpr size_t user_flags_offset = 458;
constexpr int user_flags_size = 10;
constexpr int user_first_free_flag = 10;
constexpr size_t user_reserved_offset = 468;
constexpr size_t user_reserved_size = 556;

inline int32_t user_messages_posted(UserRecord r)
{
    return bbs_get_i32(r.bytes, user_messages_posted_offset);
}
inline void user_set_messages_posted(UserRecord r, int32_t count)
{
    bbs_put_i32(r.bytes, user_messages_posted_offset, count);
}
void user_clean(UserRecord r);

// A slot of USERS.IDX or ALIAS.IDX: a hash table of 65521 slots numbered
// from 1 with linear probing; a name's home slot is its hash + 1.
struct UserIndexEntry {
    uint8_t* bytes;
};
constexpr int32_t index_slot_count = 65521;
constexpr size_t index_name_size = 61;
constexpr size_t index_user_number_offset = 61;

inline std::string index_entry_name(UserIndexEntry e)
{
    return bbs_get_text(e.bytes, 0, index_name_size);
}
inline bool index_entry_free(UserIndexEntry e)
{
    return e.bytes[0] == 0;
}
inline uint16_t index_entry_user_number(UserIndexEntry e)
{
    return bbs_get_u16(e.bytes, index_user_number_offset);
}

// A record of USERS.SPM: one per user and conference.
struct UserConferenceRecord {
    uint8_t* bytes;
};
constexpr size_t user_conference_waiting_offset = 8;
constexpr size_t user_conference_flags_offset = 12;
constexpr int user_conference_first_free_flag = 2;

inline uint16_t user_conference_messages_waiting(UserConferenceRecord r)
{
    return bbs_get_u16(r.bytes, user_conference_waiting_offset);
}
inline void user_conference_set_messages_waiting(UserConferenceRecord r, uint16_t count)
{
    bbs_put_u16(r.bytes, user_conference_waiting_offset, count);
}
void user_conference_clean(UserConferenceRecord r);
// Record of user u in conference k: (u - 1) * conference_count + k.
int32_t user_conference_record_number(int32_t user, int32_t conference);

// The name's home slot, 1-65521; a negative hash wraps into the table.
int32_t index_home_slot(const char* name);
// The slot that holds the name (compared without regard to ASCII case),
// with its entry in the handle's record; 0 when absent. A slot beyond the end
// of the file counts as free, and the search ends after every slot.
int32_t index_lookup(DataFile& index, const char* name);
// The user number from USERS.IDX, else from ALIAS.IDX; -1 when neither holds
// the name. Both indexes are open.
int32_t find_user_number(const char* name);
// The BBS's side: the entry written into the first free slot from the name's
// home. The slot, or 0 when the table is full.
int32_t index_insert(DataFile& index, const char* name, uint16_t user_number);
