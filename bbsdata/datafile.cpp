/*
 * Moves fixed-size records and plain runs of bytes between memory and DOS files that several
 * processes may have open. A record transfer goes from datafile_read or datafile_write through
 * move_record, which seeks and repeats, to read_locked or write_locked, which lock the region
 * around the transfer. Appending a record takes three calls in order: datafile_lock_new_record,
 * datafile_write_new_record, datafile_release_new_record; locked_append does it all in one call
 * for plain bytes. Both paths depend on share_present, false until share_detect has run; hold_lock
 * ties a read to the write that follows it.
 */
#include "bbsdata/datafile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr int attempts = 60;  // opens and locks, one second apart
constexpr unsigned retry_wait_ms = 1000;
constexpr size_t fatal_message_size = 1024;
constexpr int32_t hash_modulus = 65521;

constexpr uint8_t int_dos = 0x21;
constexpr uint8_t int_multiplex = 0x2F;
constexpr uint8_t dos_lock_function = 0x5C;
constexpr uint8_t lock_subfunction = 0;
constexpr uint8_t unlock_subfunction = 1;
constexpr uint16_t share_install_check = 0x1000;
constexpr uint8_t share_installed = 0xFF;

uint8_t sysdat1_record[4096];
uint8_t sysdat2_record[256];
uint8_t node_record[4096];
uint8_t users_record[1024];
uint8_t users_idx_record[65];
uint8_t alias_idx_record[65];
uint8_t spm_record[13];
uint8_t spf_record[1];
uint8_t mconf_record[1024];
uint8_t network_record[256];
uint8_t hdr_record[1024];
uint8_t farea_record[4096];
uint8_t doors_tmp_record[42];
uint8_t whoson_record[4096];
uint8_t nwork_record[256];

// Keeps the exit routine from being registered at every open; close_all_at_exit clears it, so an
// open after that registers again.
bool close_at_exit_registered = false;

}  // namespace

// Each row takes its record size from its own buffer with sizeof, so a transfer of one record
// cannot run past the buffer.
DataFile bbs_sysdat1 = {0, nullptr, {}, sysdat1_record, sizeof sysdat1_record, "SYSDAT1.DAT", DataRoot::main};
DataFile bbs_sysdat2 = {0, nullptr, {}, sysdat2_record, sizeof sysdat2_record, "SYSDAT2.DAT", DataRoot::node};
DataFile bbs_node = {0, nullptr, {}, node_record, sizeof node_record, "NODE.DAT", DataRoot::node};
DataFile bbs_users = {0, nullptr, {}, users_record, sizeof users_record, "MWORK\\USERS.DAT", DataRoot::main};
DataFile bbs_users_idx = {
    0, nullptr, {}, users_idx_record, sizeof users_idx_record, "MWORK\\USERS.IDX", DataRoot::main};
DataFile bbs_alias_idx = {
    0, nullptr, {}, alias_idx_record, sizeof alias_idx_record, "MWORK\\ALIAS.IDX", DataRoot::main};
DataFile bbs_spm = {0, nullptr, {}, spm_record, sizeof spm_record, "MWORK\\USERS.SPM", DataRoot::main};
DataFile bbs_spf = {0, nullptr, {}, spf_record, sizeof spf_record, "MWORK\\USERS.SPF", DataRoot::main};
DataFile bbs_mconf = {0, nullptr, {}, mconf_record, sizeof mconf_record, "MWORK\\MCONF.DAT", DataRoot::main};
DataFile bbs_network = {0, nullptr, {}, network_record, sizeof network_record, "MWORK\\NETWORK.DAT", DataRoot::main};
DataFile bbs_hdr = {0, nullptr, {}, hdr_record, sizeof hdr_record, nullptr, DataRoot::main};
DataFile bbs_farea = {0, nullptr, {}, farea_record, sizeof farea_record, "MWORK\\FAREA.DAT", DataRoot::main};
DataFile bbs_doors_tmp = {
    0, nullptr, {}, doors_tmp_record, sizeof doors_tmp_record, "NWORK\\DOORS.TMP", DataRoot::node};
DataFile bbs_whoson = {0, nullptr, {}, whoson_record, sizeof whoson_record, "MWORK\\WHOSON.DAT", DataRoot::main};
DataFile bbs_nwork = {0, nullptr, {}, nwork_record, sizeof nwork_record, nullptr, DataRoot::node};

std::string bbs_node_dir;
std::string bbs_main_dir;
bool share_present = false;
bool hold_lock = false;
BbsFatal bbs_fatal = default_fatal;

namespace {

// datafile_close_all reaches a file only through this table: a new row has to be listed here too,
// and its place decides when it is closed.
DataFile* const file_table[] = {
    &bbs_sysdat1, &bbs_sysdat2, &bbs_node, &bbs_users, &bbs_users_idx, &bbs_alias_idx, &bbs_spm,   &bbs_spf,
    &bbs_mconf,   &bbs_network, &bbs_hdr,  &bbs_farea, &bbs_doors_tmp, &bbs_whoson,    &bbs_nwork,
};

bool file_missing(int error)
{
    return error == dos_error_file_not_found || error == dos_error_path_not_found;
}

// Another process holds the file in a way that goes away: worth waiting for.
// Anything else (no descriptor or memory left, a failing disk, a name that is
// no file) stays as it is.
bool sharing_conflict(int error)
{
    return error == dos_error_sharing_violation || error == dos_error_lock_violation ||
        error == dos_error_access_denied;
}

// INT 21h/5Ch on the stream's DOS handle.
bool dos_lock_call(DosFile* stream, uint32_t offset, uint32_t length, uint8_t subfunction)
{
    CpuRegs regs{};
    regs.ax = reg_pair(dos_lock_function, subfunction);
    regs.bx = uint16_t(dos_fileno(stream));
    // DOS takes both 32-bit values as register pairs, high word first: offset 70000 is 0x11170, so
    // CX gets 1 and DX 0x1170.
    regs.cx = uint16_t(offset >> 16);
    regs.dx = uint16_t(offset);
    regs.si = uint16_t(length >> 16);
    regs.di = uint16_t(length);
    cpu_int(int_dos, regs);
    // Carry set means refused. The error code is not looked at, so lock_region waits and retries
    // whatever the reason was.
    return !(regs.flags & cpu_flag_carry);
}

bool lock_region(DosFile* stream, uint32_t offset, uint32_t length)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (dos_lock_call(stream, offset, length, lock_subfunction))
            return true;
        dos_delay(retry_wait_ms);
    }
    return false;
}

void unlock_region(DosFile* stream, uint32_t offset, uint32_t length)
{
    // DOS releases a region only by the same offset and length it was locked with, so callers keep
    // both from before the transfer, which moves the stream.
    dos_lock_call(stream, offset, length, unlock_subfunction);
}

// The length of the file; the stream's position stays.
long stream_end(DosFile* stream)
{
    long at = dos_ftell(stream);
    dos_fseek(stream, 0, dos_seek_end);
    long end = dos_ftell(stream);
    dos_fseek(stream, at, dos_seek_set);
    return end;
}

// The bytes at the stream's position, flushed, under the lock the caller
// holds on them. A write that fails where it would have made the file longer
// leaves it as long as it was: no part of a record or text stays behind.
bool write_whole(DosFile* stream, const void* data, size_t length)
{
    // Lets locked_append succeed with no bytes and still return the offset of the end.
    if (length == 0)
        return true;
    // Both are taken before the write, because a failed write may have moved the position and the
    // end.
    long offset = dos_ftell(stream);
    long end = stream_end(stream);
    // The flush is part of the success: buffered bytes may meet the full disk only here, and they
    // must be in the file before the caller unlocks.
    if (dos_fwrite(data, length, 1, stream) == 1 && dos_fflush(stream) == 0)
        return true;
    // Example: 256 bytes at the end of a 1000-byte file reach 1256. If the write stops with the
    // file at 1100, it is cut back to 1000. An overwrite inside the file has end >= reach and cuts
    // nothing, and neither does a file that by now extends to reach or beyond.
    long reach = offset + long(length);
    if (end >= offset && end < reach && stream_end(stream) < reach)
        dos_chsize(stream, end);
    return false;
}

// A transfer that moved nothing because another process held the region
// is worth repeating; any other failure is not.
struct Transfer {
    size_t items;
    bool lock_refused;
};

Transfer read_locked(void* buffer, size_t size, size_t count, DosFile* stream)
{
    // The region begins where the stream stands, so the caller has to seek first.
    uint32_t offset = uint32_t(dos_ftell(stream));
    uint32_t length = uint32_t(size * count);
    bool locking = share_present && length != 0;
    if (locking && !lock_region(stream, offset, length))
        return {0, true};
    size_t items = dos_fread(buffer, size, count, stream);
    // With hold_lock set the region stays locked, even after a short read. The next write_locked
    // must cover the same offset and length, since it unlocks the region computed from its own
    // position.
    if (locking && !hold_lock)
        unlock_region(stream, offset, length);
    return {items, false};
}

Transfer write_locked(const void* buffer, size_t size, size_t count, DosFile* stream)
{
    uint32_t offset = uint32_t(dos_ftell(stream));
    uint32_t length = uint32_t(size * count);
    bool locking = share_present && length != 0;
    // Under hold_lock the region is still locked from the read, so it is not locked again.
    if (locking && !hold_lock && !lock_region(stream, offset, length))
        return {0, true};
    // The flag serves one write. It is cleared before the outcome is known, and the region is
    // unlocked below either way, so a repeat by move_record takes a lock of its own.
    hold_lock = false;
    // Other nodes read the bytes as soon as the region is free.
    size_t items = length != 0 && write_whole(stream, buffer, length) ? count : 0;
    if (locking)
        unlock_region(stream, offset, length);
    return {items, false};
}

enum class Direction { read, write };

// The record loop: a pass that another process blocked is repeated for as
// long as it takes; a second pass that fails without one ends the program. A
// write that failed for want of room is not repeated: false.
bool move_record(DataFile& file, int32_t n, Direction direction)
{
    // Counts only the passes that failed without a refused lock. They need not follow each other:
    // failed, refused, failed ends the program just as two failures in a row do.
    int failures = 0;
    for (int pass = 0;; ++pass) {
        if (pass > 0) {
            // Every repeat works on a freshly opened handle. The path is copied because
            // open_handle takes it by reference and assigns to file.path.
            std::string path = file.path;
            datafile_open(file, path);
        }
        // A closed file counts as done with nothing moved, so after a read the buffer still has
        // its earlier contents.
        if (!file.is_open)
            return true;
        Transfer moved{0, false};
        // Records count from 1: record 3 of a file with 1024-byte records starts at byte 2048.
        long offset = long((int64_t(n) - 1) * file.record_size);
        if (dos_fseek(file.stream, offset, dos_seek_set) == 0) {
            moved = direction == Direction::read ? read_locked(file.record, size_t(file.record_size), 1, file.stream)
                                                 : write_locked(file.record, size_t(file.record_size), 1, file.stream);
        }
        if (moved.items == 1)
            return true;
        if (direction == Direction::write && !moved.lock_refused && dos_errno() == dos_error_disk_full)
            return false;
        if (!moved.lock_refused && ++failures == 2)
            datafile_fatal("Possibly Corrupted Data File: %s", file.path.c_str());
    }
}

void close_all_at_exit()
{
    close_at_exit_registered = false;
    datafile_close_all();
}

const std::string& root_dir(DataRoot root)
{
    return root == DataRoot::main ? bbs_main_dir : bbs_node_dir;
}

// The update open, then, when the file is missing and may be made, the
// creating open.
void open_handle(DataFile& file, const std::string& path, bool create)
{
    if (file.is_open)
        datafile_close(file);
    // Stored before the open, so that the fatal messages below can name the file.
    file.path = path;
    for (char& c : file.path)
        c = bbs_upper(c);
    DosFile* stream =
        create ? datafile_open_stream(file.path.c_str()) : shared_fopen(file.path.c_str(), "r+b", dos_share_deny_none);
    // A missing directory is no corrupted file: the file cannot be there.
    if (!stream && !create && dos_errno() == dos_error_file_not_found)
        datafile_fatal("Possibly Corrupted Data File: %s", file.path.c_str());
    if (!stream)
        datafile_unable_to_open(file.path);
    file.stream = stream;
    file.is_open = 1;
    datafile_close_all_at_exit();
}

}  // namespace

void datafile_fatal(const char* format, const char* text)
{
    bbs_fatal(format, text);
    std::abort();  // the hook does not return
}

void datafile_unable_to_open(const std::string& path)
{
    if (dos_errno() == dos_error_not_regular_file)
        datafile_fatal("Unable to open: %s: not a regular file", path.c_str());
    datafile_fatal("Unable to open: %s", path.c_str());
}

void default_fatal(const char* format, ...)
{
    {
        // The inner block frees this buffer before dos_exit, which does not come back to run
        // destructors. vsnprintf cuts a longer message to 1023 characters and the NUL.
        std::vector<char> message(fatal_message_size);
        va_list args;
        va_start(args, format);
        std::vsnprintf(message.data(), message.size(), format, args);
        va_end(args);
        dos_fputs_stdout(message.data());
    }
    dos_exit(1);
}

DosFile* shared_fopen(const char* path, const char* mode, int share)
{
    // Only the first letter of the mode decides: "w" goes to the exclusive create, anything else
    // to the plain shared open.
    bool creating = mode[0] == 'w';
    for (int attempt = 0; attempt < attempts; ++attempt) {
        DosFile* stream = creating ? dos_fcreate_new(path, mode, share) : dos_fsopen(path, mode, share);
        if (stream)
            return stream;
        if (!sharing_conflict(dos_errno()))
            return nullptr;
        dos_delay(retry_wait_ms);
    }
    return nullptr;
}

DosFile* datafile_open_stream(const char* path)
{
    DosFile* stream = shared_fopen(path, "r+b", dos_share_deny_none);
    if (stream || !file_missing(dos_errno()))
        return stream;
    // The update open comes first and this create refuses an existing file, so a file that another
    // node makes between the two calls is not emptied; the third open then picks it up.
    stream = shared_fopen(path, "w+b", dos_share_deny_none);
    if (!stream && dos_errno() == dos_error_file_exists)  // another node made it meanwhile
        stream = shared_fopen(path, "r+b", dos_share_deny_none);
    return stream;
}

void datafile_open(DataFile& file, const std::string& path)
{
    open_handle(file, path, true);
}

void datafile_open_named(DataFile& file)
{
    // The row needs a relative_name. bbs_hdr and bbs_nwork have none and are opened with a path
    // built by their own openers.
    datafile_open(file, join_path(root_dir(file.root), file.relative_name));
}

void datafile_open_existing(DataFile& file)
{
    open_handle(file, join_path(root_dir(file.root), file.relative_name), false);
}

void datafile_open_nwork(const char* name)
{
    datafile_open(bbs_nwork, join_path(bbs_node_dir, std::string("NWORK\\") + name));
}

int32_t datafile_count(const DataFile& file)
{
    if (!file.is_open)
        return 0;
    // The division drops a partial record at the end: 2500 bytes of 1024-byte records count as 2.
    // The length is measured at each call, so records appended by other nodes show up.
    return int32_t(stream_end(file.stream) / file.record_size);
}

bool datafile_has_record(const DataFile& file, int32_t n)
{
    return n >= 1 && n <= datafile_count(file);
}

void datafile_require(const DataFile& file, int32_t minimum)
{
    // A closed file passes; with a minimum of 1 an open but empty file is fatal.
    if (file.is_open && datafile_count(file) < minimum)
        datafile_fatal("Possibly Corrupted Data File: %s", file.path.c_str());
}

void datafile_read(DataFile& file, int32_t n)
{
    move_record(file, n, Direction::read);
}

void datafile_write(DataFile& file, int32_t n)
{
    // False comes back only for a full disk; a transfer that fails twice for another reason has
    // already ended the program in move_record.
    if (!datafile_try_write(file, n))
        datafile_write_failed(file.path, dos_errno());
}

bool datafile_try_write(DataFile& file, int32_t n)
{
    return move_record(file, n, Direction::write);
}

void datafile_write_failed(const std::string& path, int error)
{
    datafile_fatal(error == dos_error_disk_full ? "Disk full: %s" : "Possibly Corrupted Data File: %s", path.c_str());
}

void datafile_close(DataFile& file)
{
    // Closing a closed file does nothing, so datafile_close_all can go over the whole table. The
    // path stays.
    if (file.is_open)
        dos_fclose(file.stream);
    file.stream = nullptr;
    file.is_open = 0;
}

void datafile_close_all()
{
    // The test compares i and then lowers it, so the body sees 14 down to 0 and the unsigned index
    // never gets below zero inside the loop.
    for (size_t i = std::size(file_table); i-- > 0;)
        datafile_close(*file_table[i]);
}

void datafile_close_all_at_exit()
{
    if (close_at_exit_registered)
        return;
    close_at_exit_registered = true;
    dos_atexit(close_all_at_exit);
}

int32_t datafile_lock_new_record(DataFile& file)
{
    uint32_t size = uint32_t(file.record_size);
    for (;;) {
        // The file must be open. With 5 records of 1024 bytes n is 6 and the region starts at
        // 5120, just past the end. A refused lock starts over with a new count, without a limit on
        // the rounds.
        int32_t n = datafile_count(file) + 1;
        if (!share_present)
            return n;
        uint32_t offset = uint32_t(n - 1) * size;
        if (!lock_region(file.stream, offset, size))
            continue;
        // If another node appended record 6 before the lock was granted, the count is now 6 and 7
        // is not n: the region is given back and the next number tried.
        if (datafile_count(file) + 1 == n)
            return n;
        unlock_region(file.stream, offset, size);
    }
}

bool datafile_write_new_record(DataFile& file, int32_t n)
{
    long offset = long((int64_t(n) - 1) * file.record_size);
    // Goes straight to write_whole: write_locked would lock the region the caller already holds
    // and unlock it before datafile_release_new_record.
    return dos_fseek(file.stream, offset, dos_seek_set) == 0 &&
        write_whole(file.stream, file.record, size_t(file.record_size));
}

void datafile_release_new_record(DataFile& file, int32_t n)
{
    uint32_t size = uint32_t(file.record_size);
    // Needed after a failed write too, as datafile_write_new_record leaves the lock in place.
    if (share_present)
        unlock_region(file.stream, uint32_t(n - 1) * size, size);
}

size_t locked_fread(void* buffer, size_t size, size_t count, DosFile* stream)
{
    return read_locked(buffer, size, count, stream).items;
}

size_t locked_fwrite(const void* buffer, size_t size, size_t count, DosFile* stream)
{
    return write_locked(buffer, size, count, stream).items;
}

int32_t locked_append(DosFile* stream, const void* data, uint32_t length)
{
    bool locking = share_present && length != 0;
    for (;;) {
        if (dos_fseek(stream, 0, dos_seek_end) != 0)
            return append_failed;
        long offset = dos_ftell(stream);
        // Added in 64 bits so that the sum cannot wrap. From offset 2147483000, 648 bytes still
        // fit and 649 do not.
        if (int64_t(offset) + length > append_reach)
            return append_beyond_reach;
        if (locking) {
            if (!lock_region(stream, uint32_t(offset), length))
                continue;
            // Looks for the end again under the lock; when it has not moved, this seek also leaves
            // the stream where the write has to start.
            dos_fseek(stream, 0, dos_seek_end);
            if (dos_ftell(stream) != offset) {  // another node appended meanwhile
                unlock_region(stream, uint32_t(offset), length);
                continue;
            }
        }
        bool written = write_whole(stream, data, length);
        if (locking)
            unlock_region(stream, uint32_t(offset), length);
        return written ? int32_t(offset) : append_failed;
    }
}

bool datafile_take_back_append(DosFile* stream, int32_t offset, uint32_t length)
{
    // The byte after it too: an appender that has locked the end behind it
    // is waited for, and one that has not yet finds the end moved.
    uint32_t span = length + 1;
    // Waits without limit; without SHARE the loop ends at once. For 300 bytes at 5000 the region
    // is 5000 to 5300, and byte 5300 is where the next append would lock.
    while (share_present && !lock_region(stream, uint32_t(offset), span)) { }
    // In that example an end of 5300 means the append is still the last and the file is cut to
    // 5000; an end of 5500 means another followed, and nothing is cut.
    bool last = stream_end(stream) == int64_t(offset) + length;
    if (last)
        dos_chsize(stream, offset);
    if (share_present)
        unlock_region(stream, uint32_t(offset), span);
    return last;
}

void share_detect()
{
    CpuRegs regs{};
    regs.ax = share_install_check;
    cpu_int(int_multiplex, regs);
    // SHARE answers the multiplex call with 0xFF in AL; any other value leaves the layer working
    // without locks.
    share_present = reg_low(regs.ax) == share_installed;
}

std::string join_path(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    // An empty dir also gets the backslash, which makes the path start at the root of the drive;
    // testing it first keeps back() off an empty string.
    if (path.empty() || path.back() != '\\')
        path += '\\';
    path += name;
    return path;
}

int32_t name_hash(const char* name)
{
    int32_t hash = 0;
    for (const char* p = name; *p; ++p) {
        // "abc" and "ABC" both give 65, then 65 * 256 + 66 = 16706, then 4276803 % 65521 = 17938.
        // Byte 0xFF counts as -1 and % keeps the sign, so a name of just that byte hashes to -1.
        // An empty name gives 0.
        int32_t code = uint8_t(*p) == 0xFF ? -1 : uint8_t(bbs_upper(*p));
        hash = (hash * 256 + code) % hash_modulus;
    }
    return hash;
}

void clear_bits(uint8_t* area, int first_bit, int length)
{
    // first_bit counts bits and length counts bytes: 8 and 10 clear bits 8 to 79 and leave byte 0
    // alone.
    for (int bit = first_bit; bit < length * 8; ++bit)
        bbs_set_bit(area, bit, false);
}

void bbs_clean_record(uint8_t* record, size_t flags_offset, int flags_size, int first_free_flag, size_t reserved_offset,
                      size_t reserved_size)
{
    clear_bits(record + flags_offset, first_free_flag, flags_size);
    std::memset(record + reserved_offset, 0, reserved_size);
}

std::string bbs_get_text(const uint8_t* record, size_t offset, size_t size)
{
    const uint8_t* field = record + offset;
    // The search stops at the field's size, so a field without a NUL does not run into the next
    // one.
    const void* end = std::memchr(field, 0, size);
    size_t length = end ? size_t(static_cast<const uint8_t*>(end) - field) : size;
    return std::string(reinterpret_cast<const char*>(field), length);
}

void bbs_put_text(uint8_t* record, size_t offset, size_t size, std::string_view text)
{
    // size must be at least 1, or size - 1 wraps. A 61-byte field takes up to 60 characters, which
    // leaves room for the NUL.
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(record + offset, text.data(), length);
    std::memset(record + offset + length, 0, size - length);
}
