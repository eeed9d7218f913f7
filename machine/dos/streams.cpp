/*
 * Buffers reads and writes on file handles and turns CR LF into LF and back for text streams. A
 * stream has one buffer for both directions: begin_read and begin_write switch its state through
 * make_idle, which writes out pending bytes or moves position past the ones read. next_char,
 * read_bytes and put_bytes then work on the buffer, and fill and write_out exchange it with the
 * file at position. What dos_getc took through ahead must be settled into index before the
 * stream's place is used. Error codes end in last_error, which the other file services set too.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/dos/errors.h"
#include "machine/host/files.h"
#include "machine/runtime.h"

namespace {

constexpr size_t stream_buffer_size = 4096;
constexpr uint8_t ctrl_z = 0x1A;

}  // namespace

// Reading: buffer[0, length) came from the file at position, next is the
// byte at index. Writing: buffer[0, length) goes to the file at position (at
// the end in append mode). Idle: the buffer is empty, position is the
// stream's position.
struct DosFile {
    enum class State { idle, reading, writing };
    // What dos_getc may take of buffer[index, length): while next is set,
    // the stream's place in the buffer is next, not index (settle_read_ahead).
    DosReadAhead ahead{};
    int handle = -1;
    bool readable = false;
    bool writable = false;
    // Append writes do not seek first, so position is asked from the file after each one.
    bool append = false;
    bool text = true;
    // Set when a read meets the end of the file or a Ctrl-Z. It does not block later reads; a
    // successful dos_fseek clears it.
    bool at_eof = false;
    State state = State::idle;
    long position = 0;
    size_t index = 0;
    size_t length = 0;
    std::array<uint8_t, stream_buffer_size> buffer{};
};

namespace {

// Owns the streams from open_stream until dos_fclose deletes them. is_open looks pointers up here.
std::vector<DosFile*> open_streams;
// Success does not reset it, so it means something only after a call has failed.
int last_error = 0;

// Returns false so that a bool function can record the code and fail in one statement.
bool fail(int code)
{
    last_error = code;
    return false;
}

// What dos_getc took is taken: the stream's place is index again. Every
// operation on a stream but dos_getc begins with this.
DosFile* settled(DosFile* f)
{
    if (f && f->ahead.next) {
        // If dos_getc has moved next to 5 bytes past the buffer's start, index becomes 5.
        f->index = size_t(f->ahead.next - f->buffer.data());
        f->ahead = {};
    }
    return f;
}

// The bytes from index on that dos_getc may take: up to the first CR or
// Ctrl-Z of a text stream.
void read_ahead(DosFile& f)
{
    const uint8_t* from = f.buffer.data() + f.index;
    const uint8_t* to = f.buffer.data() + f.length;
    if (f.text) {
        if (const void* cr = std::memchr(from, '\r', size_t(to - from)))
            to = static_cast<const uint8_t*>(cr);
        // Searches only as far as the CR, if one was found, so the nearer of the two ends the
        // range. Both bytes need next_char: for "ab", CR, LF only "ab" is offered.
        if (const void* end = std::memchr(from, ctrl_z, size_t(to - from)))
            to = static_cast<const uint8_t*>(end);
    }
    f.ahead = {from, to};
}

int seek_failed(int code)
{
    last_error = code;
    return -1;
}

// "r", "w" or "a", then '+' and 't' or 'b' in any order, each at most once.
bool parse_mode(const char* mode, FilesOpenMode& open, bool& text)
{
    if (!mode)
        return false;
    // The cases below only switch flags on, so all must start off.
    open = {};
    switch (mode[0]) {
    case 'r': open.read = true; break;
    case 'w': open.write = open.create = open.truncate = true; break;
    case 'a': open.write = open.create = open.append = true; break;
    default: return false;
    }
    bool plus = false, kind = false;
    text = true;
    for (const char* c = mode + 1; *c; ++c) {
        if (*c == '+' && !plus) {
            // Adds the missing direction and leaves create, truncate and append as the letter set
            // them: "w+" still empties the file.
            plus = open.read = open.write = true;
        } else if ((*c == 't' || *c == 'b') && !kind) {
            kind = true;
            text = *c == 't';
        } else {
            // "r+b" and "rb+" both pass; "rtb" ends here, as kind is already set at the 'b'.
            return false;
        }
    }
    return true;
}

DosFile* open_stream(const char* path, const char* mode, int share, bool exclusive)
{
    FilesOpenMode open;
    bool text;
    if (!parse_mode(mode, open, text)) {
        fail(dos_error_invalid_access);
        return nullptr;
    }
    if (exclusive) {
        open.exclusive = true;
        // An exclusive open makes a new file, so there is nothing to truncate.
        open.truncate = false;
    }
    int handle = files_open(path, open, share);
    if (handle < 0) {
        fail(-handle);
        return nullptr;
    }
    DosFile* f = new DosFile;
    f->handle = handle;
    f->readable = open.read;
    f->writable = open.write;
    f->append = open.append;
    f->text = text;
    // Lets dos_ftell give the file's end before the first write. A failed seek counts as 0.
    if (open.append)
        f->position = std::max(files_seek(handle, 0, dos_seek_end), 0L);
    open_streams.push_back(f);
    return f;
}

// Writes the pending bytes out; the stream stays in its state.
bool write_out(DosFile& f)
{
    if (f.state != DosFile::State::writing || f.length == 0)
        return true;
    size_t pending = f.length;
    // Emptied before the write is tried: bytes that fail are dropped, and a later flush or close
    // does not write them again.
    f.length = 0;
    if (!f.append) {
        // The handle's own offset may be elsewhere, since fill leaves it behind the last byte it
        // read ahead.
        long at = files_seek(f.handle, f.position, dos_seek_set);
        if (at < 0)
            return fail(int(-at));
    }
    long written = files_write(f.handle, f.buffer.data(), pending);
    if (written < 0)
        return fail(int(-written));
    // A short write moves position only by what was written, and is then reported as a full disk.
    f.position = f.append ? std::max(files_seek(f.handle, 0, dos_seek_cur), 0L) : f.position + written;
    return size_t(written) == pending || fail(dos_error_disk_full);
}

// Leaves position at the stream's place and the buffer empty, even when the write fails. Reading
// with position 4096 and index 10 gives position 4106; the unread bytes are dropped and must be
// read again.
bool make_idle(DosFile& f)
{
    bool ok = true;
    if (f.state == DosFile::State::writing)
        ok = write_out(f);
    else if (f.state == DosFile::State::reading)
        f.position += long(f.index);
    f.index = f.length = 0;
    f.state = DosFile::State::idle;
    return ok;
}

bool begin_read(DosFile& f)
{
    if (!f.readable)
        return fail(dos_error_access_denied);
    if (f.state == DosFile::State::reading)
        return true;
    // If the pending bytes can't be written, this call fails, but the stream is already reading
    // and the next read goes ahead.
    bool ok = make_idle(f);
    f.state = DosFile::State::reading;
    return ok;
}

bool begin_write(DosFile& f)
{
    if (!f.writable)
        return fail(dos_error_access_denied);
    if (f.state == DosFile::State::writing)
        return true;
    // The stream is idle or reading here, so nothing is pending and the result can be ignored.
    make_idle(f);
    // A failed seek is negative, which leaves position as it was.
    if (f.append)
        f.position = std::max(files_seek(f.handle, 0, dos_seek_end), f.position);
    f.state = DosFile::State::writing;
    return true;
}

// Reads more behind the unread bytes, which move to the front. The number of
// bytes added, 0 at the end of the file, -1 on error.
long fill(DosFile& f)
{
    // Callers come with at most one unread byte, a CR, so there is always room to read. With
    // position 4096, index 4095 and length 4096, the CR moves to the front, position becomes 8191
    // and reading goes on at 8192.
    size_t keep = f.length - f.index;
    std::memmove(f.buffer.data(), f.buffer.data() + f.index, keep);
    f.position += long(f.index);
    f.index = 0;
    f.length = keep;
    long at = files_seek(f.handle, f.position + long(keep), dos_seek_set);
    // A failed seek passes its code on in n and skips the read.
    long n = at < 0 ? at : files_read(f.handle, f.buffer.data() + keep, f.buffer.size() - keep);
    if (n < 0) {
        fail(int(-n));
        return -1;
    }
    f.length += size_t(n);
    return n;
}

// The next character in a reading stream: CR LF as LF and Ctrl-Z as the end
// in text mode.
int next_char(DosFile& f)
{
    if (f.index == f.length) {
        long n = fill(f);
        if (n <= 0) {
            // After an error this is false, which lets dos_feof tell an error from the end.
            f.at_eof = n == 0;
            return dos_eof;
        }
    }
    uint8_t c = f.buffer[f.index];
    if (f.text) {
        // The Ctrl-Z is not stepped over, so further reads end here too until the stream is moved.
        if (c == ctrl_z) {
            f.at_eof = true;
            return dos_eof;
        }
        if (c == '\r') {
            // The LF may be the first byte of the next block. fill moves the CR to the front and
            // changes index, so index is read afresh below.
            if (f.index + 1 == f.length)
                fill(f);
            if (f.index + 1 < f.length && f.buffer[f.index + 1] == '\n') {
                f.index += 2;
                return '\n';
            }
        }
    }
    // A CR without an LF behind it comes through unchanged.
    ++f.index;
    return c;
}

// Binary reads take whole buffers straight from the file.
size_t read_bytes(DosFile& f, uint8_t* out, size_t count)
{
    size_t done = 0;
    while (done < count) {
        // Buffered bytes go first. For 10000 bytes with 100 buffered, 100 are copied and 9900
        // asked for directly; if only 8000 come, the last 1900 pass through the buffer.
        if (f.index == f.length && count - done >= f.buffer.size()) {
            // position must take in index before the buffer is dropped, or the seek would go back
            // over bytes already given out.
            f.position += long(f.index);
            f.index = f.length = 0;
            long at = files_seek(f.handle, f.position, dos_seek_set);
            long n = at < 0 ? at : files_read(f.handle, out + done, count - done);
            if (n <= 0) {
                f.at_eof = n == 0;
                if (n < 0)
                    fail(int(-n));
                break;
            }
            f.position += n;
            done += size_t(n);
            continue;
        }
        if (f.index == f.length) {
            long n = fill(f);
            if (n <= 0) {
                f.at_eof = n == 0;
                break;
            }
        }
        size_t part = std::min(f.length - f.index, count - done);
        std::memcpy(out + done, f.buffer.data() + f.index, part);
        f.index += part;
        done += part;
    }
    return done;
}

bool put_raw(DosFile& f, const uint8_t* data, size_t count)
{
    // A large block skips the buffer only when nothing is pending, which keeps the bytes in order.
    if (f.length == 0 && count >= f.buffer.size()) {
        if (!f.append) {
            long at = files_seek(f.handle, f.position, dos_seek_set);
            if (at < 0)
                return fail(int(-at));
        }
        long written = files_write(f.handle, data, count);
        if (written < 0)
            return fail(int(-written));
        f.position = f.append ? std::max(files_seek(f.handle, 0, dos_seek_cur), 0L) : f.position + written;
        return size_t(written) == count || fail(dos_error_disk_full);
    }
    while (count > 0) {
        // A full buffer is written only when more comes. With 3000 bytes pending and 2000 added,
        // 1096 fill it, it is written out, and 904 start the next.
        if (f.length == f.buffer.size() && !write_out(f))
            return false;
        size_t part = std::min(f.buffer.size() - f.length, count);
        std::memcpy(f.buffer.data() + f.length, data, part);
        f.length += part;
        data += part;
        count -= part;
    }
    return true;
}

// Text mode writes each LF as CR LF.
bool put_bytes(DosFile& f, const uint8_t* data, size_t count)
{
    if (!f.text)
        return put_raw(f, data, count);
    static const uint8_t crlf[] = {'\r', '\n'};
    while (count > 0) {
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', count));
        size_t part = lf ? size_t(lf - data) : count;
        // "a", LF, "b" goes out as "a", CR LF, "b". A CR already before the LF is kept, which
        // gives CR CR LF.
        if (!put_raw(f, data, part) || (lf && !put_raw(f, crlf, sizeof crlf)))
            return false;
        part += lf ? 1 : 0;
        data += part;
        count -= part;
    }
    return true;
}

bool is_open(DosFile* f)
{
    // Compares the pointer without following it, so a closed stream can be asked about.
    return f && std::find(open_streams.begin(), open_streams.end(), f) != open_streams.end();
}

// settled reads through the pointer, so a stream that is not open must not reach it.
DosFile* settled_if_open(DosFile* f)
{
    return is_open(f) ? settled(f) : f;
}

}  // namespace

void dos_set_errno(int code)
{
    last_error = code;
}

int dos_errno()
{
    return last_error;
}

const char* dos_error_cause(int code)
{
    // The text is valid until the next call replaces it.
    static std::string cause;
    cause = files_error_cause(code);
    return cause.c_str();
}

DosFile* dos_fopen(const char* path, const char* mode)
{
    return open_stream(path, mode, dos_share_compat, false);
}

DosFile* dos_fsopen(const char* path, const char* mode, int share)
{
    return open_stream(path, mode, share, false);
}

// Fails if the file exists; dos_fcreate_unique then reads dos_errno to decide whether to try the
// next name.
DosFile* dos_fcreate_new(const char* path, const char* mode, int share)
{
    return open_stream(path, mode, share, true);
}

int dos_fclose(DosFile* f)
{
    if (!is_open(settled_if_open(f)))
        return dos_eof;
    // A failed write does not stop the close: the handle is closed and the stream deleted whatever
    // the result, so f must not be used afterwards.
    bool ok = make_idle(*f);
    int closed = files_close(f->handle);
    if (closed < 0)
        ok = fail(-closed);
    open_streams.erase(std::find(open_streams.begin(), open_streams.end(), f));
    delete f;
    return ok ? 0 : dos_eof;
}

void dos_fcloseall()
{
    // dos_fclose takes its stream off the list even when it fails, so this loop ends.
    while (!open_streams.empty())
        dos_fclose(open_streams.back());
}

int dos_fgetc(DosFile* f)
{
    if (!settled(f) || !begin_read(*f))
        return dos_eof;
    int c = next_char(*f);
    // Offers the bytes behind this one to dos_getc; at the end ahead stays empty.
    if (c != dos_eof)
        read_ahead(*f);
    return c;
}

char* dos_fgets(char* buf, int size, DosFile* f)
{
    settled(f);
    if (!buf || size < 1)
        return nullptr;
    int n = 0;
    if (f && begin_read(*f)) {
        // Leaves room for the terminator: size 5 takes at most 4 characters.
        while (n < size - 1) {
            int c = next_char(*f);
            if (c == dos_eof)
                break;
            buf[n++] = char(c);
            if (c == '\n')
                break;
        }
    }
    // As the DOS run-time: the end of the file with nothing read leaves the buffer as it was.
    if (n == 0)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

size_t dos_fread(void* buf, size_t size, size_t count, DosFile* f)
{
    settled(f);
    // The division keeps size * count from overflowing.
    if (!f || !buf || size == 0 || count == 0 || count > SIZE_MAX / size)
        return 0;
    if (!begin_read(*f))
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t total = size * count;
    size_t done = 0;
    if (f->text) {
        // The room is checked first, so no character is taken that has no place in buf.
        for (int c; done < total && (c = next_char(*f)) != dos_eof;)
            out[done++] = uint8_t(c);
    } else {
        done = read_bytes(*f, out, total);
    }
    // Counts whole items: 10 bytes of size 4 give 2, though the stream has moved past all 10.
    return done / size;
}

int dos_fputc(int c, DosFile* f)
{
    settled(f);
    uint8_t byte = uint8_t(c);
    if (!f || !begin_write(*f) || !put_bytes(*f, &byte, 1))
        return dos_eof;
    return byte;
}

int dos_fputs(const char* s, DosFile* f)
{
    settled(f);
    if (!f || !s || !begin_write(*f) || !put_bytes(*f, reinterpret_cast<const uint8_t*>(s), std::strlen(s)))
        return dos_eof;
    return 0;
}

int dos_vfprintf(DosFile* f, const char* format, va_list args)
{
    settled(f);
    if (!f || !format)
        return -1;
    va_list measure;
    // Measuring uses up an argument list, and the second pass needs args untouched.
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return -1;
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    if (!begin_write(*f) || !put_bytes(*f, reinterpret_cast<const uint8_t*>(text.data()), size_t(n)))
        return -1;
    return n;
}

int dos_fprintf(DosFile* f, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = dos_vfprintf(f, format, args);
    va_end(args);
    return n;
}

// A failed write reports no items: what of them reached the file is unknown.
size_t dos_fwrite(const void* buf, size_t size, size_t count, DosFile* f)
{
    settled(f);
    if (!f || !buf || size == 0 || count == 0 || count > SIZE_MAX / size)
        return 0;
    if (!begin_write(*f) || !put_bytes(*f, static_cast<const uint8_t*>(buf), size * count))
        return 0;
    return count;
}

int dos_fseek(DosFile* f, long offset, int whence)
{
    settled(f);
    if (!f)
        return -1;
    if (whence != dos_seek_set && whence != dos_seek_cur && whence != dos_seek_end)
        return seek_failed(dos_error_invalid_function);
    long base = whence == dos_seek_cur ? dos_ftell(f) : 0;
    // Pending bytes must be in the file before its end is measured below.
    if (!make_idle(*f))
        return -1;
    if (whence == dos_seek_end) {
        base = files_seek(f->handle, 0, dos_seek_end);
        if (base < 0)
            return seek_failed(int(-base));
    }
    // From an end at 1000, offset -10 gives 990. A target beyond the end is not refused here.
    long target = base + offset;
    if (target < 0)
        return seek_failed(dos_error_invalid_function);
    long at = files_seek(f->handle, target, dos_seek_set);
    if (at < 0)
        return seek_failed(int(-at));
    f->position = target;
    f->at_eof = false;
    return 0;
}

// Counts bytes of the file, not characters returned: a CR LF read as one LF adds 2.
long dos_ftell(DosFile* f)
{
    settled(f);
    if (!f)
        return -1;
    switch (f->state) {
    case DosFile::State::reading: return f->position + long(f->index);
    case DosFile::State::writing: return f->position + long(f->length);
    case DosFile::State::idle: break;
    }
    return f->position;
}

int dos_feof(DosFile* f)
{
    return f && f->at_eof ? 1 : 0;
}

// Writes out what waits, and forgets what was read ahead, so that the next
// read sees what other processes wrote meanwhile.
int dos_fflush(DosFile* f)
{
    settled(f);
    if (!f) {
        bool ok = true;
        for (DosFile* open : open_streams)
            ok = dos_fflush(open) == 0 && ok;
        return ok ? 0 : dos_eof;
    }
    if (f->state == DosFile::State::writing)
        return write_out(*f) ? 0 : dos_eof;
    make_idle(*f);
    return 0;
}

int dos_fileno(DosFile* f)
{
    return f ? f->handle : -1;
}

int dos_chsize(DosFile* f, long size)
{
    if (!is_open(settled_if_open(f)) || size < 0)
        return seek_failed(dos_error_invalid_function);
    if (!f->writable)
        return seek_failed(dos_error_access_denied);
    // Bytes still pending would otherwise be written after the cut and could lengthen the file
    // again.
    if (!make_idle(*f))
        return -1;
    int cut = files_truncate(f->handle, size);
    return cut < 0 ? seek_failed(-cut) : 0;
}
