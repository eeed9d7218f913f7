// TriBBS trees for tests and benchmarks, written and read with host I/O at
// the byte offsets of the BBS's own files, apart from the door's code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t fixture_index_slots = 65521;
constexpr size_t fixture_sysdat1_size = 4096;
constexpr size_t fixture_sysdat2_size = 256;
constexpr size_t fixture_user_size = 1024;
constexpr size_t fixture_index_size = 65;
constexpr size_t fixture_spm_size = 13;
constexpr size_t fixture_conference_size = 1024;
constexpr size_t fixture_header_size = 1024;

struct FixtureUser {
    std::string name;
    std::string alias;  // empty: none
};

// The host paths of a tree.
struct FixtureTree {
    std::string main_dir;
    std::string node_dir;

    std::string sysdat1() const { return main_dir + "/SYSDAT1.DAT"; }
    std::string mconf() const { return main_dir + "/MWORK/MCONF.DAT"; }
    std::string users() const { return main_dir + "/MWORK/USERS.DAT"; }
    std::string users_idx() const { return main_dir + "/MWORK/USERS.IDX"; }
    std::string alias_idx() const { return main_dir + "/MWORK/ALIAS.IDX"; }
    std::string spm() const { return main_dir + "/MWORK/USERS.SPM"; }
    std::string headers(int conference) const;
    std::string texts(int conference) const;
};

// The main directory with SYSDAT1.DAT and MWORK (MCONF.DAT with the given
// number of zeroed conferences, USERS.DAT, both indexes of 65521 slots, the
// users' SPM records, USERS.SPF, FAREA.DAT), and the node directory with a
// SYSDAT2.DAT whose main directory is main_dir_dos. User u is users[u - 1].
FixtureTree fixture_make_tree(const std::string& main_dir, const std::string& main_dir_dos, const std::string& node_dir,
                              int conferences, const std::vector<FixtureUser>& users);
// Appends count messages to the conference, numbered on from its last
// message number, which then holds the last of them.
void fixture_add_messages(const FixtureTree& tree, int conference, int32_t count);

std::string fixture_record(const std::string& path, size_t size, int64_t n);
void fixture_put_record(const std::string& path, size_t size, int64_t n, const std::string& bytes);
int64_t fixture_file_size(const std::string& path);

uint16_t fixture_u16(const std::string& bytes, size_t offset);
int32_t fixture_i32(const std::string& bytes, size_t offset);
void fixture_set_u16(std::string& bytes, size_t offset, uint16_t value);
void fixture_set_i32(std::string& bytes, size_t offset, int32_t value);
// The NUL-terminated text at offset, within size bytes.
std::string fixture_text(const std::string& bytes, size_t offset, size_t size);

// The hash of the BBS's indexes, as its own formula.
int32_t fixture_hash(const std::string& name);
// An index entry at the given slot, or at the first free slot from the
// name's home; the slot.
void fixture_index_put(const std::string& index_path, int32_t slot, const std::string& name, uint16_t user);
int32_t fixture_index_add(const std::string& index_path, const std::string& name, uint16_t user);
