/*
 * Checks the hashed user indexes, the record number of a user in a conference, the cleaning of
 * records and the names of message files. The index tests write slots straight into the files,
 * then look names up through the opened indexes, counting lock calls to learn how many slots were
 * read. Slots are numbered from 1 to 65521, a lookup starting at the name's hash plus one.
 */
#include <cstring>
#include <filesystem>

#include "bbsdata/message_base.h"
#include "bbsdata/user_records.h"
#include "tests/bbsdata/bbs_test.h"
#include "tests/support/tribbs_fixture.h"

namespace {

// A printable name of four characters whose home slot is the given one: the
// last character is what the first three leave to make up.
std::string name_with_home_slot(int32_t slot)
{
    for (char a = ' '; a <= '~'; ++a) {
        for (char b = ' '; b <= '~'; ++b) {
            for (char c = ' '; c <= '~'; ++c) {
                int32_t partial = fixture_hash(std::string{a, b, c});
                // One more character multiplies the hash by 256 and adds its code, so the last
                // code is the wanted hash minus that product, modulo 65521. Adding 65521 before
                // the second remainder keeps it from being negative.
                int32_t d = ((slot - 1) - partial * 256 % 65521 + 65521) % 65521;
                // Names are hashed without regard to case, so a small letter here would count as
                // its capital and miss the slot.
                if (d >= ' ' && d <= '~' && !(d >= 'a' && d <= 'z'))
                    return std::string{a, b, c, char(d)};
            }
        }
    }
    return {};
}

class IndexTest : public BbsTest {
protected:
    std::string names = host("BBS/MWORK/USERS.IDX");
    std::string aliases = host("BBS/MWORK/ALIAS.IDX");

    void SetUp() override
    {
        BbsTest::SetUp();
        fixture_make_tree(host("BBS"), "C:\\BBS", host("NODE1"), 3, {});
        // Set by hand, since no posting runs here to read it from SYSDAT2.DAT.
        bbs_main_dir = "C:\\BBS";
        share_detect();
        datafile_open_named(bbs_users_idx);
        datafile_open_named(bbs_alias_idx);
    }

    // Reading a slot takes one lock, so the locks since the log was last cleared give the number
    // of slots read. This holds only while locking is on.
    size_t slots_read() { return count_locks(lock_calls(), true); }
};

TEST_F(IndexTest, ACollisionIsResolvedByTheNextSlot)
{
    ASSERT_EQ(index_home_slot("John Doe"), 42124);
    fixture_index_put(names, 42124, "Somebody Else", 4);
    fixture_index_put(names, 42125, "JOHN DOE", 17);
    machine_test_clear_logs();
    EXPECT_EQ(find_user_number("John Doe"), 17);
    EXPECT_EQ(slots_read(), 2u);
    // The slot is returned, not the user number, and the record buffer then holds the entry found,
    // which the next line reads.
    EXPECT_EQ(index_lookup(bbs_users_idx, "john doe"), 42125);
    EXPECT_EQ(index_entry_name(UserIndexEntry{bbs_users_idx.record}), "JOHN DOE");
}

TEST_F(IndexTest, TheProbeWrapsFromTheLastSlotToTheFirst)
{
    std::string name = name_with_home_slot(65521);
    ASSERT_EQ(index_home_slot(name.c_str()), 65521);
    fixture_index_put(names, 65521, "Somebody Else", 4);
    // The name lies in slot 1 although its home is the last slot, so a probe that stopped at the
    // end of the table would miss it.
    fixture_index_put(names, 1, name, 9);
    EXPECT_EQ(find_user_number(name.c_str()), 9);
}

TEST_F(IndexTest, ANameOnlyInTheAliasIndexGivesTheUserNumberThere)
{
    fixture_index_add(aliases, "Shadow", 3);
    EXPECT_EQ(find_user_number("SHADOW"), 3);
}

TEST_F(IndexTest, AFreeHomeSlotEndsTheLookupAtOnce)
{
    machine_test_clear_logs();
    // An unused slot means that the name was never placed further on. The lookup reports this as
    // 0, find_user_number as -1.
    EXPECT_EQ(index_lookup(bbs_users_idx, "John Doe"), 0);
    EXPECT_EQ(slots_read(), 1u);
    EXPECT_EQ(find_user_number("John Doe"), -1);
}

TEST_F(IndexTest, SlotsBeyondTheEndOfAShortIndexCountAsFree)
{
    write_file(aliases, "");
    // Opened again after the file was emptied. The home slot then lies past its end and counts as
    // free without being read.
    datafile_open_named(bbs_alias_idx);
    machine_test_clear_logs();
    EXPECT_EQ(index_lookup(bbs_alias_idx, "John Doe"), 0);
    EXPECT_EQ(slots_read(), 0u);
}

TEST_F(IndexTest, AFullTableWithoutTheNameEndsAfterEverySlot)
{
    std::string entry(fixture_index_size, '\0');
    entry[0] = 'Z';
    std::string image;
    // With no free slot to stop it, the probe must end after one full round. As all entries carry
    // the same name, z is found right at its home slot.
    for (int32_t slot = 0; slot < fixture_index_slots; ++slot)
        image += entry;
    write_file(names, image);
    reset(false);  // no locks: a quicker walk through 65521 slots
    bbs_main_dir = "C:\\BBS";
    datafile_open_named(bbs_users_idx);
    EXPECT_EQ(index_lookup(bbs_users_idx, "John Doe"), 0);
    EXPECT_EQ(index_lookup(bbs_users_idx, "z"), index_home_slot("z"));
}

TEST_F(IndexTest, ANegativeHashWrapsIntoTheTable)
{
    // The byte counts as -1, giving 65521 - 1 + 1 = 65521. Two of them give -1 * 256 - 1 = -257,
    // thus slot 65265.
    EXPECT_EQ(index_home_slot("\xFF"), 65521);
    EXPECT_EQ(index_home_slot("\xFF\xFF"), 65521 - 257 + 1);
    fixture_index_put(names, 65521, "\xFF", 5);
    EXPECT_EQ(find_user_number("\xFF"), 5);
}

TEST_F(IndexTest, InsertTakesTheFirstFreeSlotFromHome)
{
    fixture_index_put(names, 42124, "Somebody Else", 4);
    // The home slot 42124 belongs to someone else and must be kept, so the entry goes into the
    // next one.
    EXPECT_EQ(index_insert(bbs_users_idx, "John Doe", 17), 42125);
    std::string slot = fixture_record(names, fixture_index_size, 42125);
    EXPECT_EQ(fixture_text(slot, 0, 61), "John Doe");
    EXPECT_EQ(fixture_u16(slot, 61), 17);
    EXPECT_EQ(fixture_u16(slot, 63), 0);
}

TEST(UserConferenceRecordNumber, IsUserMajor)
{
    conference_count = 12;
    // With 12 conferences, (3 - 1) * 12 + 5 = 29, and 28 records of 13 bytes come before it.
    EXPECT_EQ(user_conference_record_number(3, 5), 29);
    EXPECT_EQ((user_conference_record_number(3, 5) - 1) * 13, 364);
    EXPECT_EQ(user_conference_record_number(1, 1), 1);
    // The count is global, so it is put back for the tests that follow.
    conference_count = 0;
}

// Each record type keeps its defined flag bits and the bytes it does not
// interpret; undefined bits and the reserved tail are cleared.
TEST(RecordClean, KeepsDefinedBitsAndClearsTheRest)
{
    std::vector<uint8_t> system(4096, 0xFF);
    system_clean(SystemRecord{system.data()});
    EXPECT_EQ(system[1460], 0xFF);
    EXPECT_EQ(system[1461], 0xFF);
    EXPECT_EQ(system[1462], 0xFF);
    // In the bytes with undefined bits only the low ones stay: three here, two in the user records
    // below.
    EXPECT_EQ(system[1463], 0x07);
    for (size_t i = 1464; i < 4096; ++i)
        ASSERT_EQ(system[i], 0) << i;

    std::vector<uint8_t> user(1024, 0xFF);
    user_clean(UserRecord{user.data()});
    EXPECT_EQ(user[457], 0xFF);
    EXPECT_EQ(user[458], 0xFF);
    EXPECT_EQ(user[459], 0x03);
    for (size_t i = 460; i < 1024; ++i)
        ASSERT_EQ(user[i], 0) << i;

    std::vector<uint8_t> spm(13, 0xFF);
    user_conference_clean(UserConferenceRecord{spm.data()});
    EXPECT_EQ(spm[11], 0xFF);
    EXPECT_EQ(spm[12], 0x03);

    std::vector<uint8_t> conference(1024, 0xFF);
    conference_clean(ConferenceRecord{conference.data()});
    EXPECT_EQ(conference[52], 0xFF);
    EXPECT_EQ(conference[53], 0xFF);
    for (size_t i = 54; i < 1024; ++i)
        ASSERT_EQ(conference[i], 0) << i;

    std::vector<uint8_t> header(1024, 0xFF);
    header_clean(MessageHeader{header.data()});
    EXPECT_EQ(header[318], 0xFF);
    EXPECT_EQ(header[319], 0xFF);
    for (size_t i = 320; i < 1024; ++i)
        ASSERT_EQ(header[i], 0) << i;
}

TEST(MessageFileName, HasAtLeastFourDigits)
{
    EXPECT_EQ(message_file_name(1, "HDR"), "MWORK\\M0001.HDR");
    EXPECT_EQ(message_file_name(7, "TXT"), "MWORK\\M0007.TXT");
    // Four digits are a minimum, so a longer number is not cut.
    EXPECT_EQ(message_file_name(12345, "HDR"), "MWORK\\M12345.HDR");
}

}  // namespace
