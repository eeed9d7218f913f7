/*
 * Writes the front door's output lines and works out, once a call is over, what can be said of it.
 * A line goes to stdout with the local time, the node and the caller in front. For the ending, the
 * exit status is combined with the text kelv.log gained past the length stored in the Node, and
 * the recordings directory is searched for the node's newest file. Both rely on log_size and began
 * having been stored in the Node before the door was started.
 */
#include "tools/front_door/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "machine/host/host_clock.h"
#include "tools/front_door/demo_tree.h"
#include "tools/front_door/nodes.h"
#include "tools/front_door/options.h"

namespace fs = std::filesystem;

namespace {

// The local time as ISO 8601 with its offset: 2026-03-06T14:05:09+01:00.
std::string iso_local_time()
{
    // %z gives the offset without a colon, so +0100 becomes +01:00 by an insertion two characters
    // from the end; the length test keeps that position from falling before the start of a short
    // text.
    std::string stamp = host_clock_local_text(time(nullptr), "%Y-%m-%dT%H:%M:%S%z");
    if (stamp.size() >= 5)
        stamp.insert(stamp.size() - 2, ":");
    return stamp;
}

fs::path incident_log(const Options& options)
{
    return fs::path(options.dir) / "kelv.log";
}

// What the incident log gained during the call (the nodes share the log;
// the demo's callers are all the one demo user).
std::string logged_during(const Options& options, const Node& node)
{
    uintmax_t size = log_size(options);
    // Sizes are unsigned, so a log no longer than at the start of the call must leave here, before
    // the subtraction below could wrap round.
    if (size <= node.log_size)
        return "";
    int fd = open(incident_log(options).c_str(), O_RDONLY | O_CLOEXEC);
    // At most 4096 bytes are read, the earliest ones: with 1000 stored and a log of 9000 bytes,
    // this covers offsets 1000 to 5095.
    std::string added(size_t(std::min<uintmax_t>(size - node.log_size, 4096)), '\0');
    ssize_t n = fd >= 0 ? pread(fd, added.data(), added.size(), off_t(node.log_size)) : -1;
    if (fd >= 0)
        close(fd);
    added.resize(size_t(std::max<ssize_t>(n, 0)));
    return added;
}

// The door's entry for a caller who failed the test.
std::string failure_in(const std::string& logged)
{
    for (const char* what : {"Phone Number", "Date of Birth"})
        if (logged.find(std::string("failed to know his ") + what) != std::string::npos)
            return std::string("; the caller failed the test (") + what + ") and was hung up";
    return "";
}

// The door's entry for a warning message it could not post, with its cause
// up to the end of its line.
std::string not_posted_in(const std::string& logged)
{
    const std::string entry = " The warning message to ";
    const std::string cause = " was not posted: ";
    size_t at = logged.find(entry);
    // A missing entry passes npos on through from, so one test covers both searches.
    size_t from = at == std::string::npos ? at : logged.find(cause, at + entry.size());
    if (from == std::string::npos)
        return "";
    from += cause.size();
    size_t end = std::min(logged.find_first_of("\r\n", from), logged.size());
    return "; the warning message was not posted: " + logged.substr(from, end - from);
}

// N of a kept recording's name, STAMP-nodeN.cast or STAMP-nodeN-K.cast
// (STAMP: YYYYMMDD-HHMMSS); 0 for any other name.
int node_of_recording(const std::string& name)
{
    const std::string mark = "-node", suffix = ".cast";
    constexpr size_t stamp = 15;
    if (name.size() <= stamp + mark.size() + suffix.size() || name.compare(stamp, mark.size(), mark) != 0 ||
        !name.ends_with(suffix))
        return 0;
    // For 20260306-140509-node12-2.cast the rest is 12-2, the digits stop at index 2 and the
    // number is 12.
    std::string rest = name.substr(stamp + mark.size(), name.size() - stamp - mark.size() - suffix.size());
    size_t digits = rest.find_first_not_of("0123456789");
    std::string number = rest.substr(0, digits);
    // With fewer than six digits the number is sure to fit an int for atoi; what follows may only
    // be a hyphen and at least one digit, up to the end.
    bool ok = !number.empty() && number.size() < 6 &&
        (digits == std::string::npos ||
         (rest[digits] == '-' && digits + 1 < rest.size() &&
          rest.find_first_not_of("0123456789", digits + 1) == std::string::npos));
    return ok ? std::atoi(number.c_str()) : 0;
}

bool not_before(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

Caller caller_of(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    Caller c;
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
        c.port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        c.port = ntohs(v6.sin6_port);
    }
    c.address = host;
    return c;
}

void log_line(int node, const Caller* caller, const char* format, ...)
{
    std::string prefix = iso_local_time();
    if (node > 0)
        prefix += " node " + std::to_string(node);
    if (caller) {
        bool v6 = caller->address.find(':') != std::string::npos;
        prefix += " " + (v6 ? "[" + caller->address + "]" : caller->address) + ":" + std::to_string(caller->port);
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s: %s\n", prefix.c_str(), text);
    std::fflush(stdout);
}

uintmax_t log_size(const Options& options)
{
    // A log that does not exist yet counts as empty, so that all a call then writes to it is taken
    // as gained.
    std::error_code error;
    uintmax_t size = fs::file_size(incident_log(options), error);
    return error ? 0 : size;
}

std::string how_it_ended(const Options& options, const Node& node, int status, bool known)
{
    if (!known)
        return "the door has ended";
    // The exit code is meaningful only after a normal end, so a death by signal is told first.
    if (WIFSIGNALED(status))
        return "the door was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
            ")";
    std::string logged = logged_during(options, node);
    std::string failed = failure_in(logged);
    int code = WEXITSTATUS(status);
    // An entry in the log outranks the exit code; a nonzero code without one is given as the bare
    // number.
    return "the door has ended, status " + std::to_string(code) +
        (failed.empty() ? (code == 0 ? "; the caller passed the test or left" : "") : failed) + not_posted_in(logged);
}

std::string recording_kept(const Options& options, int n, const Node& node)
{
    std::string dir = recordings_dir(options), newest;
    // Starting from the call's beginning shuts out older recordings; each match then raises the
    // bar for the next, with equal times in favour of the one found later.
    timespec newest_time = node.began;
    std::error_code error;
    for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        struct stat st { };
        if (node_of_recording(name) != n || lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !not_before(st.st_mtim, newest_time))
            continue;
        newest = it->path().string();
        newest_time = st.st_mtim;
    }
    return newest.empty() ? "" : "; its recording: " + newest;
}
