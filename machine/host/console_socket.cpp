/*
 * Serves one text screen to several viewers over a Unix-domain stream socket and takes their key
 * presses. All state is in one server object, which opening fills and closing resets; nothing
 * locks it, so the calls belong on one thread. A pump accepts connections, then reads each viewer
 * and acts on its messages; a render queues for each viewer what differs from the screen it was
 * last told, and sends as much as its socket takes. Code that finds a viewer unusable only marks
 * it dropped; remove_dropped closes and erases it after the loops, so references into the viewer
 * list hold until then.
 */
#include "machine/host/console_socket.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "machine/host/console_protocol.h"
#include "machine/host/host_wait.h"

namespace {

constexpr int64_t frame_interval_us = 30000;
constexpr size_t viewers_max = 16;
constexpr size_t output_max = 64 * 1024;             // a viewer this far behind has stopped reading
constexpr size_t input_max = 64;                     // more than a few whole messages from a viewer
constexpr int64_t part_message_limit_us = 10000000;  // a viewer has sent part of a message for this long: gone
// With 256 bytes a read, a viewer gets at most 1024 bytes taken per pump, so one that sends
// without pause cannot hold up the others.
constexpr int reads_per_pump = 4;
constexpr int listen_backlog = 8;
constexpr mode_t owner_only = 0600;
constexpr mode_t owner_and_group = 0660;

struct Viewer {
    int fd;
    uint64_t id;
    bool fresh;  // its first screen has not gone yet
    bool dropped;
    // Means something only once fresh is false; until then the viewer has been told no screen.
    uint8_t shown[paint_bytes];  // the screen as this viewer was told it
    TerminalCursor shown_cursor;
    std::vector<uint8_t> out;
    std::vector<uint8_t> in;
    int64_t part_since_us;  // since when what is in waits for the rest of its message; -1: nothing waits
};

struct Server {
    int listener = -1;
    std::string path;
    // With inode, tells the socket file made here from a later one at the same path.
    dev_t device = 0;
    ino_t inode = 0;
    int64_t allowed_group = console_no_group;
    std::vector<Viewer> viewers;
    // Starts at 1 because holder uses 0 for nobody. Ids are not reused while the socket is open,
    // as descriptor numbers may be.
    uint64_t next_id = 1;
    uint64_t holder = 0;  // the viewer holding the keyboard, 0: none
    int64_t last_frame_us = 0;
    bool framed = false;  // a frame of changes has gone
};

Server server;

std::string reason(const std::string& path, const std::string& what)
{
    return "KELV_CONSOLE=socket:" + path + ": " + what;
}

// A name found in the group database wins, even one made of digits; only then is the text read as
// a number. An empty name succeeds with console_no_group.
bool resolve_group(const std::string& name, int64_t& gid, std::string& error)
{
    gid = console_no_group;
    if (name.empty())
        return true;
    if (group* g = getgrnam(name.c_str())) {
        gid = g->gr_gid;
        return true;
    }
    char* end = nullptr;
    unsigned long number = std::strtoul(name.c_str(), &end, 10);
    // strtoul also accepts leading blanks and a sign, so "-5" would parse to its end; the first
    // character must therefore be a digit.
    if (*end || !std::isdigit(static_cast<unsigned char>(name[0]))) {
        error = "KELV_CONSOLE_GROUP=" + name + ": no such group";
        return false;
    }
    gid = int64_t(number);
    return true;
}

// Another user who may write the directory may put a socket of theirs at
// the path; a sticky directory lets only us remove or rename ours.
bool writable_by_others(const struct stat& st)
{
    // Mode 0775 counts as writable by others; 0755 does not, and neither does 1777, for its sticky
    // bit.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

bool directory_is_ours(const std::string& path, std::string& error)
{
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::string dir = parent.empty() ? std::string(".") : parent.string();
    struct stat st { };
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = reason(path, "no directory " + dir);
        return false;
    }
    if (st.st_uid != geteuid()) {
        error = reason(path, "the directory " + dir + " belongs to another user");
        return false;
    }
    if (writable_by_others(st)) {
        error = reason(path, "the directory " + dir + " may be written by others (and is not sticky)");
        return false;
    }
    return true;
}

// Copies without a length check: the caller must have made sure that the path is shorter than
// sun_path. The zeroed structure supplies the closing NUL.
sockaddr_un address_of(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    return a;
}

// A socket left by a machine that ended without removing it is taken over;
// one that still answers belongs to a machine that runs.
bool clear_stale(const std::string& path, std::string& error)
{
    struct stat st { };
    // lstat does not follow links, so a symbolic link at the path is refused below as not being a
    // socket, even if it leads to one.
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        error = reason(path, "something that is not a socket is there");
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address_of(path);
    bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0)
        close(probe);
    if (answered) {
        error = reason(path, "another machine serves its console there");
        return false;
    }
    // bind fails on a name that exists, so the old socket file has to go first.
    unlink(path.c_str());
    return true;
}

// The socket is made with no access for others, then opened to the group.
int make_listener(const std::string& path, int64_t gid, std::string& error)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a = address_of(path);
    // The mask is 0777 & ~0600 = 0177, so bind creates the file with mode 0600. The mask belongs
    // to the whole process and is put back right after.
    mode_t previous = umask(0777 & ~owner_only);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    umask(previous);
    // The group is set before the mode is widened; the other way round, the file's first group
    // would have access for a moment. Nobody can connect before listen, which comes last.
    bool ready = bound &&
        (gid == console_no_group ||
         (chown(path.c_str(), uid_t(-1), gid_t(gid)) == 0 && chmod(path.c_str(), owner_and_group) == 0));
    if (ready)
        ready = listen(fd, listen_backlog) == 0;
    if (ready)
        return fd;
    // The reason is built before unlink and close, which may overwrite errno.
    error = reason(path, std::strerror(errno));
    if (bound)
        unlink(path.c_str());
    if (fd >= 0)
        close(fd);
    return -1;
}

bool peer_of(int fd, ConsolePeer& peer)
{
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    peer = {cred.uid, {cred.gid}};
#ifdef SO_PEERGROUPS
    // If this call fails, the peer is judged by its primary group alone. On success size is the
    // number of bytes filled: 12 bytes are three groups of 4.
    gid_t groups[64];
    socklen_t size = sizeof groups;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0)
        peer.groups.insert(peer.groups.end(), groups, groups + size / sizeof(gid_t));
#endif
    return true;
}

// What is queued leaves as far as the viewer takes it; never blocks.
void flush(Viewer& v)
{
    // A full socket buffer is no error: the rest stays in out for a later flush. MSG_NOSIGNAL
    // turns a closed connection into an error return; without it SIGPIPE would by default end the
    // process.
    while (!v.out.empty() && !v.dropped) {
        ssize_t n = send(v.fd, v.out.data(), v.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            v.out.erase(v.out.begin(), v.out.begin() + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            v.dropped = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    // Checked after sending, so only what the socket would not take counts against the limit.
    if (v.out.size() > output_max)
        v.dropped = true;
}

// The same holder reads differently to each viewer: "yours" to the holder, "taken" to the rest.
// This only queues the message; sending is left to the caller.
void put_keyboard(Viewer& v)
{
    uint8_t state = server.holder == 0 ? console_keyboard_free
        : server.holder == v.id        ? console_keyboard_yours
                                       : console_keyboard_taken;
    console_put_message(v.out, console_msg_keyboard, &state, 1);
}

// May mark viewers as dropped but erases none, so callers in the middle of a loop over the viewers
// can use it.
void tell_holder()
{
    for (Viewer& v : server.viewers) {
        put_keyboard(v);
        flush(v);
    }
}

void remove_dropped()
{
    bool holder_gone = false;
    for (Viewer& v : server.viewers) {
        if (!v.dropped)
            continue;
        // Unwatched while the descriptor is still open, since its number may be given to another
        // file once it is closed.
        host_wait_unwatch(v.fd);
        close(v.fd);
        holder_gone = holder_gone || v.id == server.holder;
    }
    std::erase_if(server.viewers, [](const Viewer& v) { return v.dropped; });
    if (!holder_gone)
        return;
    // Done after the erase, so only the viewers that remain are told that the keyboard is free.
    // One whose send fails here stays marked until the next removal.
    server.holder = 0;
    tell_holder();
}

bool accept_viewers()
{
    bool accepted = false;
    for (;;) {
        int fd = accept4(server.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return accepted;
        }
        ConsolePeer peer;
        // Refused connections are accepted and closed at once, so they do not stay in the backlog.
        // peer_of must run before the permission check, which reads what it filled in.
        if (server.viewers.size() >= viewers_max || !peer_of(fd, peer) ||
            !console_socket_peer_allowed(peer, geteuid(), server.allowed_group)) {
            close(fd);
            continue;
        }
        Viewer& v = server.viewers.emplace_back();
        v.fd = fd;
        v.id = server.next_id++;
        v.fresh = true;
        v.part_since_us = -1;
        // Only queued here; the flush at the end of read_from sends it in the same pump.
        console_put_hello(v.out);
        host_wait_watch(fd);
        accepted = true;
    }
}

// The viewer that last pressed a key holds the keyboard.
void take_key(Viewer& v, uint8_t scan, uint8_t character, bool (*take)(uint8_t, uint8_t))
{
    // The keyboard changes hands before the key is offered, so even a key that take refuses moves
    // it.
    if (server.holder != v.id) {
        server.holder = v.id;
        tell_holder();
    }
    // take runs inside the loop over the viewers. It must not call anything that adds or removes
    // them, such as console_socket_bell, or v may no longer refer to this viewer.
    if (!take(scan, character))
        console_put_message(v.out, console_msg_bell, nullptr, 0);
}

void release_keyboard(const Viewer& v)
{
    // A release that arrives after another viewer has pressed a key is ignored; otherwise it would
    // take the keyboard from the new holder.
    if (server.holder != v.id)
        return;
    server.holder = 0;
    tell_holder();
}

// Whole messages are acted on; anything else from a viewer ends its
// connection. True when one was.
bool take_messages(Viewer& v, bool (*take)(uint8_t, uint8_t))
{
    size_t used = 0;
    while (!v.dropped) {
        ConsoleMessage m;
        // A positive n is the size of a whole message, 0 leaves the bytes for the next read, and a
        // negative n drops the viewer.
        long n = console_next_message(v.in.data() + used, v.in.size() - used, m);
        if (n == 0)
            break;
        if (n > 0 && m.type == console_msg_key && m.length == 2)
            take_key(v, m.payload[0], m.payload[1], take);
        else if (n > 0 && m.type == console_msg_release && m.length == 0)
            release_keyboard(v);
        else
            v.dropped = true;
        used += size_t(std::max(n, 0L));
    }
    v.in.erase(v.in.begin(), v.in.begin() + long(used));
    if (v.in.size() > input_max)
        v.dropped = true;
    return used > 0;
}

// A viewer that stops in the middle of a message holds its slot no longer
// than the limit; the time counts from the last message it completed.
void watch_part_message(Viewer& v, bool completed, int64_t now_us)
{
    // More bytes that complete nothing do not restart the clock. A part first seen at 1000000 and
    // never completed drops the viewer at the first pump from 11000000 on.
    if (v.in.empty())
        v.part_since_us = -1;
    else if (v.part_since_us < 0 || completed)
        v.part_since_us = now_us;
    else if (now_us - v.part_since_us >= part_message_limit_us)
        v.dropped = true;
}

void read_from(Viewer& v, bool (*take)(uint8_t, uint8_t), int64_t now_us)
{
    bool completed = false;
    uint8_t bytes[256];
    for (int i = 0; i < reads_per_pump && !v.dropped; ++i) {
        ssize_t n = recv(v.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // 0 means that the other end has closed the connection.
        if (n <= 0) {
            v.dropped = true;
            break;
        }
        v.in.insert(v.in.end(), bytes, bytes + n);
        completed = take_messages(v, take) || completed;
    }
    watch_part_message(v, completed, now_us);
    // Runs even when nothing was read, so each pump also moves output left over from before.
    flush(v);
}

bool same_cursor(const TerminalCursor& a, const TerminalCursor& b)
{
    return a.row == b.row && a.col == b.col && a.visible == b.visible && a.start == b.start && a.end == b.end;
}

bool changed(const Viewer& v, const uint8_t* screen, const TerminalCursor& cursor)
{
    return !same_cursor(v.shown_cursor, cursor) || std::memcmp(v.shown, screen, paint_bytes) != 0;
}

// Runs of changed cells; unchanged gaps shorter than a message header are sent along.
void put_changed_cells(Viewer& v, const uint8_t* screen)
{
    constexpr int cells = paint_rows * paint_columns;
    constexpr int gap_max = 3;
    auto differs = [&](int c) { return std::memcmp(v.shown + c * 2, screen + c * 2, 2) != 0; };
    for (int c = 0; c < cells;) {
        if (!differs(c)) {
            ++c;
            continue;
        }
        int end = c + 1;
        // end stays one past the last changed cell. With changes at 10 and 14, three equal cells
        // are bridged and 10 to 14 go as one run; with changes at 10 and 15, the gap reaches 4 and
        // cell 10 goes alone.
        for (int gap = 0; end + gap < cells && gap <= gap_max;) {
            if (differs(end + gap)) {
                end += gap + 1;
                gap = 0;
            } else {
                ++gap;
            }
        }
        console_put_cells(v.out, c, screen + c * 2, end - c);
        c = end;
    }
}

void put_frame(Viewer& v, const uint8_t* screen, const TerminalCursor& cursor)
{
    if (v.fresh) {
        console_put_cells(v.out, 0, screen, paint_rows * paint_columns);
        put_keyboard(v);
    } else {
        put_changed_cells(v, screen);
    }
    if (v.fresh || !same_cursor(v.shown_cursor, cursor))
        console_put_cursor(v.out, cursor);
    console_put_message(v.out, console_msg_frame, nullptr, 0);
    // Records what was queued, not what has arrived. That is enough because the stream keeps its
    // order and a viewer whose connection fails is dropped.
    std::memcpy(v.shown, screen, paint_bytes);
    v.shown_cursor = cursor;
    v.fresh = false;
}

}  // namespace

bool console_socket_peer_allowed(const ConsolePeer& peer, uint32_t own_uid, int64_t allowed_group)
{
    if (peer.uid == own_uid)
        return true;
    // Has to come before the search: cast to uint32_t, -1 would become 4294967295 and be compared
    // as if it were a group.
    if (allowed_group == console_no_group)
        return false;
    return std::find(peer.groups.begin(), peer.groups.end(), uint32_t(allowed_group)) != peer.groups.end();
}

bool console_socket_open(const std::string& path, const std::string& group, std::string& error)
{
    // Comes before any check, so a failed open leaves no socket served, not the earlier one.
    console_socket_close();
    int64_t gid;
    if (!resolve_group(group, gid, error))
        return false;
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
        error = reason(path, "a socket path needs 1 to 107 bytes");
        return false;
    }
    // The directory is judged first, so nothing is removed from one that is refused.
    if (!directory_is_ours(path, error) || !clear_stale(path, error))
        return false;
    int fd = make_listener(path, gid, error);
    if (fd < 0)
        return false;
    struct stat st { };
    stat(path.c_str(), &st);
    // Set only after every step that can refuse has passed; a listener of 0 or more is what the
    // other calls take as open.
    server.listener = fd;
    server.path = path;
    server.device = st.st_dev;
    server.inode = st.st_ino;
    server.allowed_group = gid;
    host_wait_watch(fd);
    return true;
}

void console_socket_close()
{
    if (server.listener < 0)
        return;
    for (Viewer& v : server.viewers)
        v.dropped = true;
    remove_dropped();
    host_wait_unwatch(server.listener);
    close(server.listener);
    // Only our own socket: another machine may have taken the path over since.
    struct stat st { };
    if (lstat(server.path.c_str(), &st) == 0 && st.st_dev == server.device && st.st_ino == server.inode)
        unlink(server.path.c_str());
    server = Server{};
}

bool console_socket_pump(bool (*take)(uint8_t scan, uint8_t character), bool look_for_viewers, int64_t now_us)
{
    if (server.listener < 0)
        return false;
    // Accepting comes before the loop because adding a viewer may move the whole list.
    bool arrived = (look_for_viewers || host_wait_take_ready(server.listener)) && accept_viewers();
    for (Viewer& v : server.viewers)
        read_from(v, take, now_us);
    remove_dropped();
    return arrived;
}

int64_t console_socket_render(const uint8_t* screen, const TerminalCursor& cursor, int64_t now_us)
{
    if (server.viewers.empty())
        return -1;
    // Decided once for all viewers. With the last frame at 100000, a call at 120000 holds changes
    // back and returns 130000; what changes meanwhile merges into that one frame.
    bool due = !server.framed || now_us - server.last_frame_us >= frame_interval_us;
    bool sent = false, waiting = false;
    for (Viewer& v : server.viewers) {
        if (!v.fresh && !changed(v, screen, cursor)) {
            flush(v);
            continue;
        }
        if (!v.fresh && !due) {
            waiting = true;
            continue;
        }
        // A first screen does not count as a frame of changes, so a new viewer does not delay the
        // others.
        sent = sent || !v.fresh;
        put_frame(v, screen, cursor);
        flush(v);
    }
    if (sent) {
        server.last_frame_us = now_us;
        server.framed = true;
    }
    remove_dropped();
    return waiting ? server.last_frame_us + frame_interval_us : -1;
}

void console_socket_bell()
{
    for (Viewer& v : server.viewers) {
        console_put_message(v.out, console_msg_bell, nullptr, 0);
        flush(v);
    }
    remove_dropped();
}
