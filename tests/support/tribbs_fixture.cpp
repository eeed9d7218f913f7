/*
 * Lays out a BBS tree as fixed-size records built in strings and moved to and from disk with host
 * streams. fixture_make_tree comes first: it creates and sizes the files that later calls rewrite
 * or extend. No state is kept between calls; all of it lives in the files. The two name indexes
 * are hash tables with linear probing, filled in memory while the tree is made and on disk by
 * fixture_index_add afterwards, both from the same home slot.
 */
#include "tests/support/tribbs_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Equal to fixture_index_slots, so a remainder brought into 0-65520, plus 1, is a valid slot.
constexpr int32_t hash_modulus = 65521;

std::string with_size(std::string bytes, size_t size)
{
    bytes.resize(size, '\0');
    return bytes;
}

// Keeps at most size - 1 bytes of the text, so a NUL always ends the field, and zeroes the rest,
// so nothing of a longer old value stays. The field must lie within bytes, or replace would
// lengthen the record.
void put_text(std::string& bytes, size_t offset, size_t size, const std::string& text)
{
    std::string field = with_size(text.substr(0, size - 1), size);
    bytes.replace(offset, size, field);
}

// A file of count zero records; sparse where the file system allows.
void make_zeroed(const std::string& path, size_t size, int64_t count)
{
    // The temporary stream empties or creates the file and closes it at once; resize_file needs an
    // existing file, and growing it from nothing makes every byte zero.
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    std::filesystem::resize_file(path, uintmax_t(size) * uintmax_t(count));
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// A remainder in C++ takes the dividend's sign, so the hash can be negative: -1 becomes 65520 and
// then slot 65521, while 0 gives slot 1.
int32_t home_slot(const std::string& name)
{
    int32_t hash = fixture_hash(name);
    return (hash < 0 ? hash + hash_modulus : hash) + 1;
}

// Linear probing in an index image of 65521 slots.
void index_add(std::string& image, const std::string& name, uint16_t user)
{
    int32_t slot = home_slot(name);
    // A slot is taken when its name's first byte is not NUL. The search wraps from the last slot
    // to the first and ends only if one is free.
    while (image[size_t(slot - 1) * fixture_index_size] != '\0')
        slot = slot == fixture_index_slots ? 1 : slot + 1;
    std::string entry(fixture_index_size, '\0');
    put_text(entry, 0, 61, name);
    fixture_set_u16(entry, 61, user);
    image.replace(size_t(slot - 1) * fixture_index_size, fixture_index_size, entry);
}

void write_whole(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string conference_name(const char* format, int conference)
{
    char name[32];
    std::snprintf(name, sizeof name, format, conference);
    return name;
}

}  // namespace

std::string FixtureTree::headers(int conference) const
{
    return main_dir + conference_name("/MWORK/M%04d.HDR", conference);
}

std::string FixtureTree::texts(int conference) const
{
    return main_dir + conference_name("/MWORK/M%04d.TXT", conference);
}

FixtureTree fixture_make_tree(const std::string& main_dir, const std::string& main_dir_dos, const std::string& node_dir,
                              int conferences, const std::vector<FixtureUser>& users)
{
    FixtureTree tree{main_dir, node_dir};
    std::filesystem::create_directories(main_dir + "/MWORK");
    std::filesystem::create_directories(node_dir);

    std::string system(fixture_sysdat1_size, '\0');
    put_text(system, 81, 41, "Fixture BBS");
    put_text(system, 122, 61, "The Sysop");
    write_whole(tree.sysdat1(), system);

    std::string node(fixture_sysdat2_size, '\0');
    put_text(node, 0, 81, main_dir_dos);
    write_whole(node_dir + "/SYSDAT2.DAT", node);

    make_zeroed(tree.mconf(), fixture_conference_size, conferences);
    make_zeroed(tree.users(), fixture_user_size, int64_t(users.size()));
    // One record per user and conference: 3 users and 2 conferences make 6 records, 78 bytes.
    make_zeroed(tree.spm(), fixture_spm_size, int64_t(users.size()) * conferences);
    make_zeroed(tree.main_dir + "/MWORK/USERS.SPF", 1, int64_t(users.size()));
    make_zeroed(tree.main_dir + "/MWORK/FAREA.DAT", 4096, 1);

    std::string names(size_t(fixture_index_slots) * fixture_index_size, '\0');
    std::string aliases = names;
    for (size_t i = 0; i < users.size(); ++i) {
        index_add(names, users[i].name, uint16_t(i + 1));
        // An entry with an empty name would still look free to the probing.
        if (!users[i].alias.empty())
            index_add(aliases, users[i].alias, uint16_t(i + 1));
    }
    write_whole(tree.users_idx(), names);
    write_whole(tree.alias_idx(), aliases);
    return tree;
}

void fixture_add_messages(const FixtureTree& tree, int conference, int32_t count)
{
    std::string entry = fixture_record(tree.mconf(), fixture_conference_size, conference);
    int32_t number = fixture_i32(entry, 47);
    // file_size throws for a missing file, and a conference has no text file until its first
    // messages are added.
    int64_t offset = std::filesystem::exists(tree.texts(conference)) ? fixture_file_size(tree.texts(conference)) : 0;
    std::ofstream headers(tree.headers(conference), std::ios::binary | std::ios::app);
    std::ofstream texts(tree.texts(conference), std::ios::binary | std::ios::app);
    for (int32_t i = 0; i < count; ++i) {
        ++number;
        std::string text = "Message " + std::to_string(number) + "\r";
        std::string header(fixture_header_size, '\0');
        put_text(header, 0, 61, "The Sysop");
        put_text(header, 61, 61, "All");
        put_text(header, 122, 142, "Message " + std::to_string(number));
        put_text(header, 264, 31, "01/01/26 12:00");
        fixture_set_i32(header, 295, int32_t(offset));
        // The length counts the closing NUL: "Message 1" with its CR is 10 bytes, stored as 11, so
        // a first message at offset 0 puts the next at 11.
        fixture_set_i32(header, 299, int32_t(text.size() + 1));
        fixture_set_i32(header, 303, number);
        fixture_set_i32(header, 311, fixture_hash("The Sysop"));
        fixture_set_i32(header, 315, fixture_hash("All"));
        header[319] = 0x04;
        headers.write(header.data(), std::streamsize(header.size()));
        texts.write(text.c_str(), std::streamsize(text.size() + 1));
        offset += int64_t(text.size() + 1);
    }
    // Only the last message number changes; the rest of the conference record goes back as it was
    // read.
    fixture_set_i32(entry, 47, number);
    fixture_put_record(tree.mconf(), fixture_conference_size, conference, entry);
}

// Records count from 1. One past the end, or in a file that cannot be opened, comes back empty,
// and a partial one comes back short.
std::string fixture_record(const std::string& path, size_t size, int64_t n)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff((n - 1) * int64_t(size)));
    std::string bytes(size, '\0');
    in.read(bytes.data(), std::streamsize(size));
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

void fixture_put_record(const std::string& path, size_t size, int64_t n, const std::string& bytes)
{
    // Opening for reading as well keeps the other records; writing alone would truncate the file.
    // A missing file is not created.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff((n - 1) * int64_t(size)));
    std::string record = with_size(bytes, size);
    out.write(record.data(), std::streamsize(size));
}

int64_t fixture_file_size(const std::string& path)
{
    return int64_t(std::filesystem::file_size(path));
}

uint16_t fixture_u16(const std::string& bytes, size_t offset)
{
    // Low byte first: 0x34, 0x12 reads as 0x1234. Without the casts a byte above 0x7F could be
    // sign-extended and spoil the result.
    return uint16_t(uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8);
}

int32_t fixture_i32(const std::string& bytes, size_t offset)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[offset + size_t(i)]);
    return int32_t(value);
}

void fixture_set_u16(std::string& bytes, size_t offset, uint16_t value)
{
    bytes[offset] = char(value & 0xFF);
    bytes[offset + 1] = char(value >> 8);
}

void fixture_set_i32(std::string& bytes, size_t offset, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + size_t(i)] = char(uint32_t(value) >> (8 * i) & 0xFF);
}

std::string fixture_text(const std::string& bytes, size_t offset, size_t size)
{
    std::string field = bytes.substr(offset, size);
    // Without a NUL, find gives npos and the whole field is returned.
    return field.substr(0, field.find('\0'));
}

int32_t fixture_hash(const std::string& name)
{
    int32_t hash = 0;
    for (char c : name) {
        // Byte 0xFF counts as -1, the one way a hash turns negative. Case is folded first, so
        // "All" and "ALL" both give 20507: 65, then 16716, then 4279372 modulo 65521.
        int32_t code = uint8_t(c) == 0xFF ? -1 : uint8_t(upper(c));
        hash = (hash * 256 + code) % hash_modulus;
    }
    return hash;
}

// Overwrites whatever the slot holds, without probing, so a test can place an entry away from its
// home.
void fixture_index_put(const std::string& index_path, int32_t slot, const std::string& name, uint16_t user)
{
    std::string entry(fixture_index_size, '\0');
    put_text(entry, 0, 61, name);
    fixture_set_u16(entry, 61, user);
    fixture_put_record(index_path, fixture_index_size, slot, entry);
}

int32_t fixture_index_add(const std::string& index_path, const std::string& name, uint16_t user)
{
    int32_t slot = home_slot(name);
    // An empty record, past the end of the file, stops the search as a free slot does. A name
    // already present is not looked for and gets a second entry.
    for (std::string entry; !(entry = fixture_record(index_path, fixture_index_size, slot)).empty() && entry[0];)
        slot = slot == fixture_index_slots ? 1 : slot + 1;
    fixture_index_put(index_path, slot, name, user);
    return slot;
}
