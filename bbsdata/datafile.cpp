#include "bbsdata/datafile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

namespace {

constexpr int attempts = 60;  // opens and locks, one second apart
constexpr unsigned retry_wait_ms = 1000;
constexpr int note_after_attempts = 5;  // a wait this long is shown to the sysop
// Passes of the record loop: waits of a minute for a record another node
// holds unchanged, and failures of any other kind, each on the file opened
// afresh; and the most passes for a record that other nodes keep changing.
constexpr int held_passes = 2;
constexpr int failed_passes = 2;
constexpr int busy_passes = 30;
// Waits of a second for a file system that is away, in all the run's steps.
constexpr int away_wait_limit = 120;
// Tries at the next record of a file that other nodes keep appending to.
constexpr int append_turns = 1000;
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

bool close_at_exit_registered = false;
std::function<std::string()> fatal_undo;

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
std::string bbs_fatal_text;
int datafile_away_waits = 0;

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

// Another process holds the file or the region in a way that goes away.
bool held_by_another(int error)
{
    return error == dos_error_sharing_violation || error == dos_error_lock_violation ||
        error == dos_error_access_denied;
}

// The file system is briefly away (a network file system whose server does
// not answer, a mount that went and came back, a lock it lost meanwhile).
bool file_system_away(int error)
{
    return error == dos_error_general_failure || error == dos_error_network || error == dos_error_lock_lost;
}

// Worth waiting for; anything else (no descriptor or memory left, a name that
// is no file or is not there) stays as it is.
bool worth_waiting(int error, Waiting waiting)
{
    return file_system_away(error) || (waiting == Waiting::for_others_and_away && held_by_another(error));
}

// A wait that lasts is shown on the sysop's screen, once, with what it waits for.
void note_wait(const char* what, int error)
{
    if (held_by_another(error)) {
        dos_printf("\nwaiting for %s (held by another node)\n", what);
        return;
    }
    const char* cause = dos_error_cause(error);
    dos_printf("\nwaiting for %s (%s)\n", what, *cause ? cause : "the file system does not answer");
}

// INT 21h/5Ch on the stream's DOS handle: 0 or the DOS error code.
int dos_lock_call(DosFile* stream, uint32_t offset, uint32_t length, uint8_t subfunction)
{
    CpuRegs regs{};
    regs.ax = reg_pair(dos_lock_function, subfunction);
    regs.bx = uint16_t(dos_fileno(stream));
    regs.cx = uint16_t(offset >> 16);
    regs.dx = uint16_t(offset);
    regs.si = uint16_t(length >> 16);
    regs.di = uint16_t(length);
    cpu_int(int_dos, regs);
    return regs.flags & cpu_flag_carry ? regs.ax : 0;
}

// How a lock request ended: taken; still held by another process after every
// attempt; or refused for good (the DOS error in the result's error).
enum class Locked { taken, held, failed };
struct LockResult {
    Locked how;
    int error;
};

LockResult lock_region(DosFile* stream, uint32_t offset, uint32_t length, const char* what)
{
    int error = datafile_with_retries(what, Waiting::for_others_and_away,
                                      [&] { return dos_lock_call(stream, offset, length, lock_subfunction); });
    if (error == 0)
        return {Locked::taken, 0};
    return {held_by_another(error) ? Locked::held : Locked::failed, error};
}

// 0, or the DOS error of an unlock the file system refused: a lock it lost.
int unlock_region(DosFile* stream, uint32_t offset, uint32_t length)
{
    return dos_lock_call(stream, offset, length, unlock_subfunction);
}

// The length of the file, the stream's position kept; -1 when the file
// system does not tell (dos_errno() says why).
long stream_end(DosFile* stream)
{
    long at = dos_ftell(stream);
    if (at < 0 || dos_fseek(stream, 0, dos_seek_end) != 0)
        return -1;
    long end = dos_ftell(stream);
    return dos_fseek(stream, at, dos_seek_set) == 0 ? end : -1;
}

// The bytes at the stream's position, flushed, under the lock the caller
// holds on them: 0, or the DOS error of the write. A write that fails where
// it would have made the file longer leaves it as long as it was: no part of
// a record or text stays behind.
int write_whole(DosFile* stream, const void* data, size_t length)
{
    if (length == 0)
        return 0;
    long offset = dos_ftell(stream);
    long end = stream_end(stream);
    if (dos_fwrite(data, length, 1, stream) == 1 && dos_fflush(stream) == 0)
        return 0;
    int error = dos_errno();
    long reach = offset + long(length);
    if (end >= offset && end < reach) {
        long now = stream_end(stream);
        if (now >= 0 && now < reach)
            dos_chsize(stream, end);
    }
    return error;
}

// What a locked transfer did: the items moved, how the lock went, and the DOS
// error of a transfer that failed (0 for a read that met the end of the file).
struct Transfer {
    size_t items;
    Locked lock;
    int error;
};

Transfer read_locked(void* buffer, size_t size, size_t count, DosFile* stream, const char* what)
{
    uint32_t offset = uint32_t(dos_ftell(stream));
    uint32_t length = uint32_t(size * count);
    bool locking = share_present && length != 0;
    if (locking) {
        LockResult lock = lock_region(stream, offset, length, what);
        if (lock.how != Locked::taken)
            return {0, lock.how, lock.error};
    }
    size_t items = dos_fread(buffer, size, count, stream);
    int error = items == count || dos_feof(stream) ? 0 : dos_errno();
    if (locking && !hold_lock)
        unlock_region(stream, offset, length);
    return {items, Locked::taken, error};
}

Transfer write_locked(const void* buffer, size_t size, size_t count, DosFile* stream, const char* what)
{
    uint32_t offset = uint32_t(dos_ftell(stream));
    uint32_t length = uint32_t(size * count);
    bool locking = share_present && length != 0;
    if (locking && !hold_lock) {
        LockResult lock = lock_region(stream, offset, length, what);
        if (lock.how != Locked::taken)
            return {0, lock.how, lock.error};
    }
    hold_lock = false;
    // Other nodes read the bytes as soon as the region is free.
    Transfer done{0, Locked::taken, length != 0 ? write_whole(stream, buffer, length) : 0};
    if (length != 0 && done.error == 0)
        done.items = count;
    // An unlock that the file system refuses says that the lock was lost
    // meanwhile: what was written under it is no success.
    if (locking) {
        int error = unlock_region(stream, offset, length);
        if (error != 0 && done.items == count) {
            done.items = 0;
            done.error = error;
        }
    }
    return done;
}

enum class Direction { read, write };

// How the record loop ended, where it does not end the program.
enum class Moved {
    done,
    disk_full,
    // A write under the lock that the read kept failed: the record must be
    // read again, under a new lock, before it is written again.
    read_again,
};

// The DOS error of the last transfer that the record loop gave up on.
int last_transfer_error = 0;

[[noreturn]] void record_failed(const DataFile& file, Direction direction, int error)
{
    if (error != 0 && *dos_error_cause(error))
        datafile_failed(direction == Direction::read ? "Unable to read: " : "Unable to write: ", file.path, error);
    datafile_fatal("Possibly Corrupted Data File: %s", file.path.c_str());
}

// The bytes of the region as they stand, read without a lock: what tells a
// record that other nodes keep changing from one held for ever. Empty when
// they cannot be read.
std::string peek(DosFile* stream, long offset, size_t length)
{
    std::string bytes(length, '\0');
    if (dos_fseek(stream, offset, dos_seek_set) != 0 || dos_fread(bytes.data(), length, 1, stream) != 1)
        return {};
    return bytes;
}

// The record loop: a pass that moved nothing is repeated on the file opened
// afresh, within bounds: while another node holds the record unchanged, for
// two waits of a minute (a record that other nodes keep changing is waited
// for on, up to a number of passes); after any other failure, once. What
// ends it is fatal, and says what stopped it.
Moved move_record(DataFile& file, int32_t n, Direction direction)
{
    const bool under_kept_lock = direction == Direction::write && hold_lock;
    int held = 0, failures = 0;
    std::string held_bytes;
    for (int pass = 0;; ++pass) {
        if (pass > 0) {
            std::string path = file.path;
            datafile_open(file, path);
        }
        if (!file.is_open)
            return Moved::done;
        Transfer moved{0, Locked::taken, 0};
        long offset = long((int64_t(n) - 1) * file.record_size);
        if (dos_fseek(file.stream, offset, dos_seek_set) != 0)
            moved.error = dos_errno();
        else if (direction == Direction::read)
            moved = read_locked(file.record, size_t(file.record_size), 1, file.stream, file.path.c_str());
        else
            moved = write_locked(file.record, size_t(file.record_size), 1, file.stream, file.path.c_str());
        if (moved.items == 1)
            return Moved::done;
        if (moved.lock == Locked::held) {
            std::string now = peek(file.stream, offset, size_t(file.record_size));
            held = held > 0 && now == held_bytes ? held + 1 : 1;
            held_bytes = now;
            if (held == held_passes || pass == busy_passes)
                datafile_fatal("Record locked by another node: %s", file.path.c_str());
            continue;
        }
        last_transfer_error = moved.error;
        if (direction == Direction::write && moved.error == dos_error_disk_full)
            return Moved::disk_full;
        if (under_kept_lock)
            return Moved::read_again;
        if (++failures == failed_passes)
            record_failed(file, direction, moved.error);
    }
}

// The lock of length bytes from offset, at the end of a file: true when
// taken; false when another node held them through every attempt but the
// file's end moved meanwhile (others appended: the caller tries again at the
// new end). Held while the end stayed, or refused for good, it ends the
// program with what stopped it.
bool lock_at_end(DosFile* stream, uint32_t offset, uint32_t length, const std::string& path)
{
    long before = stream_end(stream);
    LockResult lock = lock_region(stream, offset, length, path.c_str());
    if (lock.how == Locked::taken)
        return true;
    if (lock.how == Locked::failed)
        datafile_failed("Unable to lock: ", path, lock.error);
    long now = stream_end(stream);
    if (now < 0)
        datafile_failed("Unable to read: ", path, dos_errno());
    if (now == before)
        datafile_fatal("Record locked by another node: %s", path.c_str());
    return false;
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
    std::vector<char> formatted(fatal_message_size);
    std::snprintf(formatted.data(), formatted.size(), format, text);
    std::string message = formatted.data();
    // What must not outlive the program's end is undone first, once.
    if (fatal_undo) {
        std::function<std::string()> undo = std::move(fatal_undo);
        fatal_undo = nullptr;
        message += undo();
    }
    bbs_fatal_text = message;
    bbs_fatal("%s", message.c_str());
    std::abort();  // the hook does not return
}

void datafile_failed(const char* what, const std::string& path, int error)
{
    std::string message = what + path;
    if (error == dos_error_not_regular_file)
        message += ": not a regular file";
    else if (const char* cause = dos_error_cause(error); *cause)
        message = message + ": " + cause;
    datafile_fatal("%s", message.c_str());
}

void datafile_unable_to_open(const std::string& path)
{
    datafile_failed("Unable to open: ", path, dos_errno());
}

void datafile_undo_at_fatal(std::function<std::string()> undo)
{
    fatal_undo = std::move(undo);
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

int datafile_with_retries(const char* what, Waiting waiting, const std::function<int()>& attempt)
{
    for (int n = 1;; ++n) {
        int error = attempt();
        if (error == 0 || !worth_waiting(error, waiting))
            return error;
        // A file system away for two minutes in all ends the run's waits for it.
        if (file_system_away(error) && ++datafile_away_waits > away_wait_limit)
            return error;
        if (n == note_after_attempts)
            note_wait(what, error);
        dos_delay(retry_wait_ms);
        if (n == attempts)
            return error;
    }
}

DosFile* shared_fopen(const char* path, const char* mode, int share)
{
    bool creating = mode[0] == 'w';
    DosFile* stream = nullptr;
    datafile_with_retries(path, Waiting::for_others_and_away, [&] {
        stream = creating ? dos_fcreate_new(path, mode, share) : dos_fsopen(path, mode, share);
        return stream ? 0 : dos_errno();
    });
    return stream;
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
    long end = stream_end(file.stream);
    if (end < 0)
        datafile_failed("Unable to read: ", file.path, dos_errno());
    return int32_t(end / file.record_size);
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
    if (!datafile_try_write(file, n))
        datafile_write_failed(file.path, dos_error_disk_full);
}

bool datafile_try_write(DataFile& file, int32_t n)
{
    Moved moved = move_record(file, n, Direction::write);
    if (moved == Moved::read_again)  // the record is the caller's to read again: not here
        record_failed(file, Direction::write, last_transfer_error);
    return moved == Moved::done;
}

bool datafile_update(DataFile& file, int32_t n, const std::function<void(uint8_t*)>& change)
{
    for (int failures = 0;;) {
        hold_lock = true;
        datafile_read(file, n);
        if (!file.is_open) {
            hold_lock = false;
            return true;
        }
        change(file.record);
        Moved moved = move_record(file, n, Direction::write);
        if (moved != Moved::read_again)
            return moved == Moved::done;
        if (++failures == failed_passes)
            record_failed(file, Direction::write, last_transfer_error);
        std::string path = file.path;
        datafile_open(file, path);
    }
}

void datafile_write_failed(const std::string& path, int error)
{
    if (error == dos_error_disk_full)
        datafile_fatal("Disk full: %s", path.c_str());
    if (*dos_error_cause(error))
        datafile_failed("Unable to write: ", path, error);
    datafile_fatal("Possibly Corrupted Data File: %s", path.c_str());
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
    for (int turn = 0; turn < append_turns; ++turn) {
        int32_t n = datafile_count(file) + 1;
        if (!share_present)
            return n;
        uint32_t offset = uint32_t(n - 1) * size;
        if (!lock_at_end(file.stream, offset, size, file.path))
            continue;
        if (datafile_count(file) + 1 == n)
            return n;
        unlock_region(file.stream, offset, size);
    }
    datafile_fatal("Unable to append: %s: other nodes kept appending", file.path.c_str());
}

bool datafile_write_new_record(DataFile& file, int32_t n)
{
    long offset = long((int64_t(n) - 1) * file.record_size);
    return dos_fseek(file.stream, offset, dos_seek_set) == 0 &&
        write_whole(file.stream, file.record, size_t(file.record_size)) == 0;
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
    return read_locked(buffer, size, count, stream, "a record").items;
}

size_t locked_fwrite(const void* buffer, size_t size, size_t count, DosFile* stream)
{
    return write_locked(buffer, size, count, stream, "a record").items;
}

Appended locked_append(DosFile* stream, const void* data, uint32_t length, const std::string& path)
{
    bool locking = share_present && length != 0;
    for (int turn = 0; turn < append_turns; ++turn) {
        long offset = stream_end(stream);
        if (offset < 0 || dos_fseek(stream, offset, dos_seek_set) != 0)
            return {append_failed, dos_errno()};
        if (int64_t(offset) + length > append_reach)
            return {append_beyond_reach, 0};
        if (locking) {
            if (!lock_at_end(stream, uint32_t(offset), length, path))
                continue;
            if (stream_end(stream) != offset) {  // another node appended meanwhile
                unlock_region(stream, uint32_t(offset), length);
                continue;
            }
        }
        int error = write_whole(stream, data, length);
        // An unlock refused says the lock was lost meanwhile: no success.
        if (locking && unlock_region(stream, uint32_t(offset), length) != 0 && error == 0)
            error = dos_error_lock_lost;
        return {error == 0 ? int32_t(offset) : append_failed, error};
    }
    datafile_fatal("Unable to append: %s: other nodes kept appending", path.c_str());
}

TakeBack datafile_take_back_append(DosFile* stream, int32_t offset, uint32_t length, const std::string& path)
{
    // The byte after it too: an appender that has locked the end behind it
    // is waited for, and one that has not yet finds the end moved.
    uint32_t span = length + 1;
    if (share_present && lock_region(stream, uint32_t(offset), span, path.c_str()).how != Locked::taken)
        return TakeBack::failed;
    long end = stream_end(stream);
    TakeBack result = TakeBack::left;
    if (end < 0)
        result = TakeBack::failed;
    else if (end == int64_t(offset) + length)
        result = dos_chsize(stream, offset) == 0 ? TakeBack::taken : TakeBack::failed;
    if (share_present)
        unlock_region(stream, uint32_t(offset), span);
    return result;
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
