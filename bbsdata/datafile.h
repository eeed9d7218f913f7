// Record access to the TriBBS data files, which the BBS and its other nodes
// hold open at the same moment: one handle per file with a buffer of one
// record, DOS byte-range locks on every transfer while SHARE is loaded,
// retries for about a minute, and one hook for fatal errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "machine/runtime.h"

enum class DataRoot : uint8_t { main, node };

// A data file as an array of fixed-size records numbered from 1.
struct DataFile {
    int16_t is_open;
    DosFile* stream;
    std::string path;  // as last opened, upper-cased
    uint8_t* record;   // exactly one record
    int32_t record_size;
    const char* relative_name;  // below its root; nullptr for the HDR and NWORK rows
    DataRoot root;
};

// The file table, in its order.
extern DataFile bbs_sysdat1;    // SYSDAT1.DAT, main, 4096
extern DataFile bbs_sysdat2;    // SYSDAT2.DAT, node, 256
extern DataFile bbs_node;       // NODE.DAT, node, 4096
extern DataFile bbs_users;      // MWORK\USERS.DAT, main, 1024
extern DataFile bbs_users_idx;  // MWORK\USERS.IDX, main, 65
extern DataFile bbs_alias_idx;  // MWORK\ALIAS.IDX, main, 65
extern DataFile bbs_spm;        // MWORK\USERS.SPM, main, 13
extern DataFile bbs_spf;        // MWORK\USERS.SPF, main, 1
extern DataFile bbs_mconf;      // MWORK\MCONF.DAT, main, 1024
extern DataFile bbs_network;    // MWORK\NETWORK.DAT, main, 256
extern DataFile bbs_hdr;        // MWORK\M####.HDR, main, 1024
extern DataFile bbs_farea;      // MWORK\FAREA.DAT, main, 4096
extern DataFile bbs_doors_tmp;  // NWORK\DOORS.TMP, node, 42
extern DataFile bbs_whoson;     // MWORK\WHOSON.DAT, main, 4096
extern DataFile bbs_nwork;      // NWORK\<name>, node, 256

// The two roots. The node directory is the current directory when the
// message base is opened; the main directory comes from SYSDAT2.DAT.
extern std::string bbs_node_dir;
extern std::string bbs_main_dir;

// Set by share_detect; without SHARE no locks are taken.
extern bool share_present;
// When set, a locked read keeps its region locked, and the next locked write
// writes without locking, clears the flag and unlocks.
extern bool hold_lock;

// Every fatal condition of the layer goes through the hook, which must not
// return. It points to default_fatal.
using BbsFatal = void (*)(const char* format, ...);
extern BbsFatal bbs_fatal;
[[noreturn]] void default_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The message of the fatal condition that ended the run, as the hook got it.
extern std::string bbs_fatal_text;
// bbs_fatal with a format that takes at most the one text. What was given to
// datafile_undo_at_fatal runs first, and what it says ends the message.
[[noreturn]] void datafile_fatal(const char* format, const char* text = "");
// What to undo should the program end on a fatal condition before the next
// call (nullptr: nothing): it runs once and tells what it could not undo.
void datafile_undo_at_fatal(std::function<std::string()> undo);
// what followed by the path, and what the host said of the DOS error
// ("Unable to open: C:\BBS\MWORK\M0001.TXT: the file system does not
// answer (Transport endpoint is not connected)"), or that the name is no file.
[[noreturn]] void datafile_failed(const char* what, const std::string& path, int error);
// "Unable to open: %s" with the path, and why, from dos_errno().
[[noreturn]] void datafile_unable_to_open(const std::string& path);

// Opens the handle on path (closing it first): the update open, or, when the
// file does not exist, the creating open. An existing file is never emptied.
// Fatal "Unable to open: %s" with the upper-cased path.
void datafile_open(DataFile& file, const std::string& path);
// The opener of a row with a fixed name: its root joined with its name.
void datafile_open_named(DataFile& file);
// The opener of a row whose file must be there already: a missing one is not
// made but fatal "Possibly Corrupted Data File: %s", as an empty one is to
// datafile_require.
void datafile_open_existing(DataFile& file);
// The NWORK row: the node directory's NWORK\ followed by name.
void datafile_open_nwork(const char* name);
// Whole records; 0 when closed. A length the file system does not tell is
// fatal "Unable to read: %s" with its cause.
int32_t datafile_count(const DataFile& file);
bool datafile_has_record(const DataFile& file, int32_t n);     // 1 <= n <= count
void datafile_require(const DataFile& file, int32_t minimum);  // fatal "Possibly Corrupted Data File: %s"
// Record n between the file and file.record, each pass on the file opened
// afresh: while another process holds the record for two waits of a minute
// (then fatal "Record locked by another node: %s"), after another failure
// once. A record beyond the end of the file is fatal "Possibly Corrupted Data
// File: %s"; a transfer the host refused "Unable to read: %s" or "Unable to
// write: %s" with what the host said; a write on a full disk "Disk full: %s".
void datafile_read(DataFile& file, int32_t n);
void datafile_write(DataFile& file, int32_t n);
// The same write, false on a full disk for a caller that has steps to take
// back first. A failed write never leaves the file longer than it was.
bool datafile_try_write(DataFile& file, int32_t n);
// Record n read, changed and written under one lock, so that no other node's
// update between the read and the write is lost; a write that fails is not
// repeated without reading the record again under a new lock. False on a
// full disk, the record as it was; other failures as datafile_read's.
bool datafile_update(DataFile& file, int32_t n, const std::function<void(uint8_t*)>& change);
// The fatal message of a write that failed with the DOS error: "Disk full: %s"
// on a full disk, "Unable to write: %s" with what the host said, else
// "Possibly Corrupted Data File: %s".
[[noreturn]] void datafile_write_failed(const std::string& path, int error);
void datafile_close(DataFile& file);
// Closes every open handle, in the reverse order of the table.
void datafile_close_all();
// Registers datafile_close_all as an exit routine, once per run; every open
// does. (A test that powers the machine on again ends the run first, so that
// the routine runs.)
void datafile_close_all_at_exit();

// The number that a new record appended now gets, count + 1, with its region
// locked (while SHARE is loaded) and the count checked again under the lock,
// so that two nodes appending at once get two records. A lock that cannot be
// had within the retries is fatal, as is a count the file system does not tell.
int32_t datafile_lock_new_record(DataFile& file);
// Writes that record under the lock, which stays until the release: false
// when the write failed (dos_errno() tells why), the file as long as before.
bool datafile_write_new_record(DataFile& file, int32_t n);
void datafile_release_new_record(DataFile& file, int32_t n);

// Up to 60 tries one second apart while what is tried fails for a reason that
// goes away: the file system is away (it does not answer, or fails), or, for
// for_others_and_away, another process holds the file or region (sharing,
// lock or access conflicts). A wait of five tries is shown on the sysop's
// screen with what it waits for. The try returns 0 or its DOS error; the
// result is the last one.
// Waits for a file system that is away count for the whole run: after two
// minutes of them in all, a try that meets it again is not waited on.
enum class Waiting { for_others_and_away, for_the_file_system };
extern int datafile_away_waits;
int datafile_with_retries(const char* what, Waiting waiting, const std::function<int()>& attempt);

// The two opens of a data file on a plain stream: nullptr when neither gives
// one.
DosFile* datafile_open_stream(const char* path);
// With the retries of datafile_with_retries, for others and the file system;
// any other failure (a missing file or directory, no descriptor or memory
// left, a name that is no file) ends them at once. Mode "r+b" opens an existing file for update; "w+b" creates one
// that does not exist yet, exclusively, and fails on an existing file.
DosFile* shared_fopen(const char* path, const char* mode, int share);
// Items moved, 0 when the region could not be locked within 60 attempts. The
// region starts at the stream's position. A write is flushed before its
// region is unlocked.
size_t locked_fread(void* buffer, size_t size, size_t count, DosFile* stream);
size_t locked_fwrite(const void* buffer, size_t size, size_t count, DosFile* stream);
// Writes length bytes at the end of the stream under a lock of those bytes,
// taken at the end as it stands under the lock, so that appenders on other
// nodes never overwrite each other. The offset written at; append_failed when
// the write failed (error tells why; nothing of it stays, unless the file
// system lost the lock after the write); append_beyond_reach, with nothing
// written, when the bytes would not lie within the reach of a signed 32-bit
// offset. A lock that cannot be had is fatal, with the path.
constexpr int32_t append_failed = -1;
constexpr int32_t append_beyond_reach = -2;
constexpr int64_t append_reach = int64_t(INT32_MAX) + 1;
struct Appended {
    int32_t offset;
    int error;  // the DOS error of a failed append
};
Appended locked_append(DosFile* stream, const void* data, uint32_t length, const std::string& path);
// Cuts the file back to offset when an append of length bytes there is still
// its last one; left, with nothing cut, when something was appended after it;
// failed when the bytes could not be locked or cut within the retries.
enum class TakeBack { taken, left, failed };
TakeBack datafile_take_back_append(DosFile* stream, int32_t offset, uint32_t length, const std::string& path);
void share_detect();

// ASCII letters only: the other bytes of code page 437 stay.
inline char bbs_upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// dir, a backslash unless dir ends in one, then name.
std::string join_path(std::string_view dir, std::string_view name);
// Case-blind hash of the user indexes and message headers, modulo 65521.
int32_t name_hash(const char* name);
// Clears the bits from first_bit to the end of a flag area of length bytes.
void clear_bits(uint8_t* area, int first_bit, int length);
// Before a record is written: its flag bits from first_free_flag on cleared,
// its reserved tail (when it has one) zeroed.
void bbs_clean_record(uint8_t* record, size_t flags_offset, int flags_size, int first_free_flag,
                      size_t reserved_offset = 0, size_t reserved_size = 0);

// Little-endian fields of a record, at their byte offsets.
inline uint16_t bbs_get_u16(const uint8_t* record, size_t offset)
{
    return uint16_t(record[offset] | record[offset + 1] << 8);
}
inline void bbs_put_u16(uint8_t* record, size_t offset, uint16_t value)
{
    record[offset] = uint8_t(value);
    record[offset + 1] = uint8_t(value >> 8);
}
inline int32_t bbs_get_i32(const uint8_t* record, size_t offset)
{
    return int32_t(uint32_t(record[offset]) | uint32_t(record[offset + 1]) << 8 | uint32_t(record[offset + 2]) << 16 |
                   uint32_t(record[offset + 3]) << 24);
}
inline void bbs_put_i32(uint8_t* record, size_t offset, int32_t value)
{
    for (int i = 0; i < 4; ++i)
        record[offset + size_t(i)] = uint8_t(uint32_t(value) >> (8 * i));
}
// Bit k of a flag area: bit k mod 8 of byte k div 8.
inline bool bbs_get_bit(const uint8_t* area, int bit)
{
    return (area[bit / 8] >> (bit % 8)) & 1;
}
inline void bbs_set_bit(uint8_t* area, int bit, bool on)
{
    uint8_t mask = uint8_t(1u << (bit % 8));
    area[bit / 8] = uint8_t(on ? area[bit / 8] | mask : area[bit / 8] & ~mask);
}
// A NUL-terminated text field of size bytes; a field without a NUL is taken
// whole.
std::string bbs_get_text(const uint8_t* record, size_t offset, size_t size);
// At most size - 1 characters of text, the rest of the field zero.
void bbs_put_text(uint8_t* record, size_t offset, size_t size, std::string_view text);
