/*
 * Finds users by name through two hash-table files and maps a user and conference to a record
 * number. A lookup probes from the name's home slot and leaves the matching entry in the handle's
 * record, where find_user_number picks up the user number before another read replaces it. The
 * clean functions pass each record's flag and reserved ranges to bbs_clean_record.
 */
#include "bbsdata/user_records.h"

#include <cstring>

#include "bbsdata/message_base.h"

int16_t file_area_count = 0;

namespace {

bool same_name(const std::string& stored, const char* name)
{
    size_t length = std::strlen(name);
    if (stored.size() != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (bbs_upper(stored[i]) != bbs_upper(name[i]))
            return false;
    }
    return true;
}

int32_t next_slot(int32_t slot)
{
    return slot == index_slot_count ? 1 : slot + 1;
}

}  // namespace

void system_clean(SystemRecord r)
{
    bbs_clean_record(r.bytes, system_flags_offset, system_flags_size, system_first_free_flag, system_reserved_offset,
                     system_reserved_size);
}

void user_clean(UserRecord r)
{
    bbs_clean_record(r.bytes, user_flags_offset, user_flags_size, user_first_free_flag, user_reserved_offset,
                     user_reserved_size);
}

void user_conference_clean(UserConferenceRecord r)
{
    bbs_clean_record(r.bytes, user_conference_flags_offset, 1, user_conference_first_free_flag);
}

int32_t user_conference_record_number(int32_t user, int32_t conference)
{
    // Needs conference_count set first: with 3 conferences, user 2 in conference 1 is record (2 -
    // 1) * 3 + 1 = 4.
    return (user - 1) * conference_count + conference;
}

int32_t index_home_slot(const char* name)
{
    int32_t hash = name_hash(name);
    // Hash 0 gives slot 1; hash -1 becomes 65520 and gives the last slot, 65521.
    return (hash < 0 ? hash + index_slot_count : hash) + 1;
}

int32_t index_lookup(DataFile& index, const char* name)
{
    int32_t slots = datafile_count(index);
    UserIndexEntry entry{index.record};
    int32_t slot = index_home_slot(name);
    for (int32_t probe = 0; probe < index_slot_count; ++probe, slot = next_slot(slot)) {
        if (slot > slots)
            return 0;
        datafile_read(index, slot);
        // index_insert fills the first free slot on the same path, so the name was not placed
        // beyond this one.
        if (index_entry_free(entry))
            return 0;
        if (same_name(index_entry_name(entry), name))
            return slot;
    }
    return 0;
}

int32_t find_user_number(const char* name)
{
    if (index_lookup(bbs_users_idx, name))
        return index_entry_user_number(UserIndexEntry{bbs_users_idx.record});
    if (index_lookup(bbs_alias_idx, name))
        return index_entry_user_number(UserIndexEntry{bbs_alias_idx.record});
    return -1;
}

int32_t index_insert(DataFile& index, const char* name, uint16_t user_number)
{
    int32_t slots = datafile_count(index);
    UserIndexEntry entry{index.record};
    int32_t slot = index_home_slot(name);
    for (int32_t probe = 0; probe < index_slot_count; ++probe, slot = next_slot(slot)) {
        if (slot <= slots) {
            datafile_read(index, slot);
            // An occupied slot is passed over without comparing names, so inserting a name twice
            // makes two entries, and lookups find the earlier one on the path.
            if (!index_entry_free(entry))
                continue;
        }
        std::memset(entry.bytes, 0, size_t(index.record_size));
        bbs_put_text(entry.bytes, 0, index_name_size, name);
        bbs_put_u16(entry.bytes, index_user_number_offset, user_number);
        datafile_write(index, slot);
        return slot;
    }
    return 0;
}
