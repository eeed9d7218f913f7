#include "machine/host/recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "machine/host/cp437.h"
#include "machine/host/host_clock.h"
#include "machine/host/line_charset.h"
#include "machine/host/process_io.h"
#include "machine/host/utf8.h"

namespace {

constexpr mode_t owner_only = 0600;
// One event holds at most this much text: a long stretch of output is
// several events, each dropped whole by the size limit.
constexpr size_t event_text_max = 4096;
// Written at once past this much, however short the wait.
constexpr size_t unwritten_max = 65536;
// Room the header takes, the part left out included.
constexpr size_t header_room = 1024;
constexpr char part_suffix[] = ".part";
constexpr char cast_suffix[] = ".cast";

}  // namespace

struct Recording {
    std::string dir;
    bool keep_all = false;
    int keep = recording_keep_default;
    int64_t (*clock)() = nullptr;
    int dir_fd = -1;
    int fd = -1;
    std::string stamp;      // YYYYMMDD-HHMMSS of the start, local time
    std::string temp_base;  // ".STAMP-N", N counting the process's recordings
    std::string temp_name;  // in dir: temp_base, the process id, ".part"
    int64_t start_us = 0;
    int64_t start_unix = 0;
    LineCharset utf8{};  // how a utf8 line sends what the PC sends

    bool named = false;
    int node = 0;
    std::string caller;  // UTF-8

    // The event being gathered: its kind ('o', 'i' or 0 for none), time, text.
    char kind = 0;
    int64_t event_us = 0;
    std::string text;

    // The events as they go into the file. The head is the call's start; past
    // it the events are kept in memory too, as far as the size limit leaves
    // room, so that once the call passes the limit the file can be made of the
    // head and the call's end.
    std::string head;
    bool head_full = false;
    std::deque<std::pair<int64_t, std::string>> tail;
    size_t tail_bytes = 0;
    bool omitted = false;
    int64_t omitted_from_us = 0, omitted_to_us = 0;

    std::string unwritten;  // events for the file, not written yet
    bool header_written = false;
    int64_t last_write_us = 0;
    bool failed = false;
};

namespace {

std::string cp437_text_to_utf8(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] < 0x80) {
            text += char(bytes[i]);
            continue;
        }
        uint8_t glyph[utf8_max_length];
        size_t n = utf8_encode(cp437_to_unicode(bytes[i]), glyph);
        text.append(reinterpret_cast<const char*>(glyph), n);
    }
    return text;
}

std::string seconds_text(int64_t us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

std::string header_of(const Recording& r)
{
    std::string title = "Node " + std::to_string(r.named ? r.node : 0);
    if (r.named && !r.caller.empty())
        title += ": " + r.caller;
    std::string header =
        "{\"version\": 2, \"width\": 80, \"height\": 25, \"timestamp\": " + std::to_string(r.start_unix) +
        ", \"title\": " + recording_json_string(title);
    if (r.omitted)
        header += ", \"omitted\": {\"from\": " + seconds_text(r.omitted_from_us) +
            ", \"to\": " + seconds_text(r.omitted_to_us) + "}";
    return header + "}\n";
}

// The recording is given up: one line for the sysop, its file removed.
void fail(Recording& r, const std::string& why)
{
    if (r.failed)
        return;
    r.failed = true;
    process_report("KELV_RECORD=" + r.dir + ": " + why + "; this call is not recorded");
    if (r.fd >= 0)
        close(r.fd);
    r.fd = -1;
    if (!r.temp_name.empty())
        unlinkat(r.dir_fd, r.temp_name.c_str(), 0);
    r.temp_name.clear();
    r.head.clear();
    r.tail.clear();
    r.unwritten.clear();
    r.text.clear();
}

bool write_all(Recording& r, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(r.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(r, std::string("cannot write ") + r.temp_name + ": " + std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// What waits goes into the file, once the header can lead it.
void write_out(Recording& r)
{
    if (r.failed || !r.named)
        return;
    r.last_write_us = r.clock();
    if (!r.header_written) {
        if (!write_all(r, header_of(r)))
            return;
        r.header_written = true;
    }
    if (!r.unwritten.empty() && write_all(r, r.unwritten))
        r.unwritten.clear();
}

// An event goes to the head while it has room, then to the tail; the oldest
// of the tail is left out when the limit is reached.
void add_event(Recording& r, int64_t us, std::string event)
{
    if (!r.head_full && r.head.size() + event.size() <= recording_head_budget) {
        r.head += event;
        r.unwritten += event;
        return;
    }
    r.head_full = true;
    size_t budget = recording_size_limit - header_room - r.head.size();
    if (!r.omitted)
        r.unwritten += event;
    r.tail_bytes += event.size();
    r.tail.emplace_back(us, std::move(event));
    while (r.tail_bytes > budget && !r.tail.empty()) {
        if (!r.omitted) {
            r.omitted = true;
            r.omitted_from_us = r.tail.front().first;
            // The file as it stands is given up: it is made again at the end.
            r.unwritten.clear();
        }
        r.tail_bytes -= r.tail.front().second.size();
        r.tail.pop_front();
        r.omitted_to_us = r.tail.empty() ? us : r.tail.front().first;
    }
}

void close_event(Recording& r)
{
    if (r.kind == 0)
        return;
    std::string event =
        "[" + seconds_text(r.event_us - r.start_us) + ", \"" + r.kind + "\", " + recording_json_string(r.text) + "]\n";
    r.kind = 0;
    r.text.clear();
    add_event(r, r.event_us - r.start_us, std::move(event));
    if (r.unwritten.size() >= unwritten_max)
        write_out(r);
}

void begin_event(Recording& r, char kind)
{
    if (r.kind == kind && r.text.size() < event_text_max)
        return;
    close_event(r);
    r.kind = kind;
    r.event_us = r.clock();
}

std::string stamp_of(int64_t unix_seconds)
{
    return host_clock_local_text(unix_seconds, "%Y%m%d-%H%M%S");
}

bool ends_with(const std::string& text, const char* suffix)
{
    size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

bool all_digits(const std::string& text, size_t from, size_t to)
{
    if (from >= to || to > text.size())
        return false;
    return std::all_of(text.begin() + long(from), text.begin() + long(to), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYYMMDD-HHMMSS-nodeN.cast or YYYYMMDD-HHMMSS-nodeN-K.cast.
bool is_recording_name(const std::string& name)
{
    if (name.size() < 25 || !all_digits(name, 0, 8) || name[8] != '-' || !all_digits(name, 9, 15) ||
        name.compare(15, 5, "-node") != 0 || !ends_with(name, cast_suffix))
        return false;
    std::string rest = name.substr(20, name.size() - 20 - (sizeof cast_suffix - 1));
    size_t dash = rest.find('-');
    if (dash == std::string::npos)
        return all_digits(rest, 0, rest.size());
    return all_digits(rest, 0, dash) && all_digits(rest, dash + 1, rest.size());
}

std::vector<std::string> names_in(int dir_fd)
{
    std::vector<std::string> names;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

bool regular_file(int dir_fd, const std::string& name)
{
    struct stat st { };
    return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Temporary files of processes that are gone: ".STAMP-N.PID.part".
void remove_abandoned(int dir_fd)
{
    for (const std::string& name : names_in(dir_fd)) {
        if (name.empty() || name[0] != '.' || !ends_with(name, part_suffix))
            continue;
        size_t end = name.size() - (sizeof part_suffix - 1);
        size_t dot = name.rfind('.', end - 1);
        if (dot == std::string::npos || dot == 0 || !all_digits(name, dot + 1, end))
            continue;
        long pid = std::strtol(name.c_str() + dot + 1, nullptr, 10);
        if (pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH && regular_file(dir_fd, name))
            unlinkat(dir_fd, name.c_str(), 0);
    }
}

// The oldest kept recordings beyond the limit; names sort as their start.
void remove_beyond_limit(int dir_fd, int keep)
{
    std::vector<std::string> kept;
    for (std::string& name : names_in(dir_fd))
        if (is_recording_name(name) && regular_file(dir_fd, name))
            kept.push_back(std::move(name));
    if (kept.size() <= size_t(keep))
        return;
    std::sort(kept.begin(), kept.end());
    for (size_t i = 0; i + size_t(keep) < kept.size(); ++i)
        unlinkat(dir_fd, kept[i].c_str(), 0);
}

int create_exclusive(int dir_fd, const std::string& name)
{
    int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only);
    if (fd >= 0)
        fchmod(fd, owner_only);
    return fd;
}

// Under a name no file has: the first free of NAME, NAME-2, NAME-3...
bool rename_to_free_name(int dir_fd, const std::string& from, const std::string& base, std::string& taken)
{
    for (int n = 1; n < 1000; ++n) {
        taken = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + cast_suffix;
        if (renameat2(dir_fd, from.c_str(), dir_fd, taken.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

// A recording past the limit made again: the header with the part left
// out, the head, and the end of the call.
bool write_whole_again(Recording& r)
{
    std::string again = r.temp_base + "-whole." + std::to_string(getpid()) + part_suffix;
    int fd = create_exclusive(r.dir_fd, again);
    if (fd < 0) {
        fail(r, "cannot create " + again + ": " + std::strerror(errno));
        return false;
    }
    close(r.fd);
    unlinkat(r.dir_fd, r.temp_name.c_str(), 0);
    r.fd = fd;
    r.temp_name = again;
    std::string bytes = header_of(r) + r.head;
    for (const auto& event : r.tail)
        bytes += event.second;
    r.header_written = true;
    r.unwritten.clear();
    return write_all(r, bytes);
}

}  // namespace

void RecordingDrop::operator()(Recording* r) const
{
    if (r->fd >= 0)
        close(r->fd);
    if (!r->temp_name.empty())
        unlinkat(r->dir_fd, r->temp_name.c_str(), 0);
    if (r->dir_fd >= 0)
        close(r->dir_fd);
    delete r;
}

bool recording_dir_usable(const std::string& dir, std::string& why)
{
    struct stat st { };
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "no directory " + dir;
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "the directory belongs to another user";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "the directory may be written by others";
        return false;
    }
    return true;
}

RecordingPtr recording_open(const RecordingSettings& settings, int64_t (*clock)())
{
    RecordingPtr r(new Recording);
    r->dir = settings.dir;
    r->keep_all = settings.keep_all;
    r->keep = settings.keep;
    r->clock = clock ? clock : host_clock_steady_us;
    r->utf8.kind = line_utf8;
    r->start_us = r->clock();
    r->last_write_us = r->start_us;
    r->start_unix = int64_t(std::time(nullptr));
    r->stamp = stamp_of(r->start_unix);
    std::string why;
    if (!recording_dir_usable(settings.dir, why)) {
        fail(*r, why);
        return nullptr;
    }
    r->dir_fd = open(settings.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r->dir_fd < 0) {
        fail(*r, std::string("cannot open the directory: ") + std::strerror(errno));
        return nullptr;
    }
    remove_abandoned(r->dir_fd);
    static int opened = 0;
    r->temp_base = "." + r->stamp + "-" + std::to_string(++opened);
    std::string name = r->temp_base + "." + std::to_string(getpid()) + part_suffix;
    r->fd = create_exclusive(r->dir_fd, name);
    if (r->fd < 0) {
        fail(*r, "cannot create " + name + ": " + std::strerror(errno));
        return nullptr;
    }
    r->temp_name = name;
    return r;
}

void recording_name(Recording& r, int node, const char* caller)
{
    if (r.named)
        return;
    r.named = true;
    r.node = node;
    r.caller = cp437_text_to_utf8(reinterpret_cast<const uint8_t*>(caller), std::strlen(caller));
    write_out(r);
}

void recording_sent(Recording& r, uint8_t cp437)
{
    if (r.failed)
        return;
    begin_event(r, 'o');
    uint8_t encoded[line_charset_out_max];
    size_t n = line_charset_transmit(r.utf8, cp437, encoded);
    r.text.append(reinterpret_cast<const char*>(encoded), n);
}

void recording_typed(Recording& r, const uint8_t* cp437, size_t count)
{
    if (r.failed || count == 0)
        return;
    begin_event(r, 'i');
    r.text += cp437_text_to_utf8(cp437, count);
}

void recording_flush(Recording& r)
{
    if (r.failed)
        return;
    close_event(r);
    if (r.clock() - r.last_write_us >= recording_write_interval_us)
        write_out(r);
}

void recording_end(RecordingPtr r, bool keep)
{
    if (!r || r->failed)
        return;
    if (!keep && !r->keep_all)
        return;  // the drop removes the file
    close_event(*r);
    r->named = true;
    if (r->omitted ? !write_whole_again(*r) : (write_out(*r), r->failed))
        return;
    if (fsync(r->fd) != 0) {
        fail(*r, std::string("cannot write ") + r->temp_name + ": " + std::strerror(errno));
        return;
    }
    close(r->fd);
    r->fd = -1;
    std::string taken;
    if (!rename_to_free_name(r->dir_fd, r->temp_name, r->stamp + "-node" + std::to_string(r->node), taken)) {
        fail(*r, "cannot keep " + r->temp_name + ": " + std::strerror(errno));
        return;
    }
    r->temp_name.clear();
    remove_beyond_limit(r->dir_fd, r->keep);
}

std::string recording_json_string(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}
