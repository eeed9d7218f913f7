// The door as a caller meets it, for the benchmarks that time a whole
// program: `kelv` started on a scratch TriBBS node with its COM1 on one end
// of a loopback TCP connection, or the native reference door (native_door)
// on the same kind of line; the caller's end read with a deadline, so that a
// door that stops sending fails the benchmark instead of hanging it.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/caller_terminal.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/tribbs_fixture.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

// A connected loopback pair: the caller's end (kept from children) and the
// door's, which the door inherits.
struct SocketLine {
    int caller = -1;
    int door = -1;
};

inline SocketLine socket_line()
{
    int port = 0;
    int listener = loopback_listener(port);
    SocketLine line;
    line.caller = loopback_connect(port);
    line.door = accept(listener, nullptr, nullptr);
    close(listener);
    if (line.caller < 0 || line.door < 0)
        fail("no loopback connection");
    fcntl(line.caller, F_SETFD, FD_CLOEXEC);
    return line;
}

// The caller's end: what the door sent, read as it comes, with a deadline
// for every wait.
struct Caller {
    int fd;
    std::string got;

    // Waits up to timeout_ms for more bytes; false when none came.
    bool take(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[1 << 16];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, size_t(n));
        return true;
    }

    // Reads until the text is there (searched from `from`), failing after
    // timeout_ms.
    size_t wait_for(std::string_view text, int timeout_ms = 20000, size_t from = 0)
    {
        Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t at = got.find(text, from);
            if (at != std::string::npos)
                return at;
            if (got.size() >= text.size())  // what was searched is not searched again
                from = std::max(from, got.size() - text.size() + 1);
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !take(left))
                fail("the door did not send \"" + std::string(text) + "\" in time; got " + std::to_string(got.size()) +
                     " bytes");
        }
    }

    // Takes whatever comes until the line is quiet for quiet_ms.
    void drain(int quiet_ms)
    {
        while (take(quiet_ms)) { }
    }

    void send(std::string_view bytes)
    {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
            fail("the caller's key did not go out");
    }
};

// The file display's prompt after each page, and what erases it once answered.
constexpr char more_prompt[] = "<N>onstop or <ENTER> for more? ";
constexpr char prompt_erase[] = "\r                               \r";

// A node of a scratch TriBBS tree with the door's configuration, a caller
// in TRIBBS.SYS (ANSI, phone 555-123-4567, born 01/02/70, on COM1 at the
// connect rate given, 0 for a caller at the sysop's keyboard) and the title.
struct DoorNode {
    ScratchDir dir;

    explicit DoorNode(const std::string& title, const std::string& connect_rate = "38400")
    {
        std::filesystem::create_directory("node1");
        fixture_make_tree(dir.path + "/tribbs", "C:\\TRIBBS", dir.path + "/tribbs/node1", 3,
                          {{"The Sysop", ""}, {"John Doe", ""}});
        write_file("kelv.cfg",
                   dos_lines({"TRIBBS", "C:\\NODE1", "Bench BBS", "The Sysop", "0", "C:\\TRIBBS\\NODE1", "0", "2"}));
        write_file("kelv.cop", title);
        write_file("kelv.bop", title);
        write_file("kelv.msg", "You failed the daily test.\r\n");
        write_file("node1/TRIBBS.SYS",
                   dos_lines({"1", "JOHN DOE", "x", "10", "x", "Y", "60", "555-123-4567", "x", "01/02/70", "1", "1",
                              connect_rate, "x", "x", "N", "x", "x", "JD"}));
    }

    // The door as the front door starts it: its console on a socket of the
    // node, COM1 on the inherited descriptor (`options` after it, e.g.
    // ",telnet"). Another program given is started the same way.
    Child start_kelv(int door_fd, const std::string& options = "",
                     const std::string& program = KELV_BIN_DIR "/kelv") const
    {
        return child_start(
            {program,
             {"KELV.CFG"},
             {"KELV_CLOCK_START=2026-01-01T12:00:00", "KELV_DRIVE_C=" + dir.path,
              "KELV_COM1=fd:" + std::to_string(door_fd) + options, "KELV_CONSOLE=socket:" + dir.path + "/console.sock"},
             dir.path});
    }
};

inline Child start_native(const std::vector<std::string>& args, const std::string& cwd)
{
    return child_start({KELV_BIN_DIR "/native_door", args, {}, cwd});
}

// What a program took until it was stopped.
struct Usage {
    double cpu_s;      // processor time, user and system
    long page_faults;  // memory it touched for the first time, in pages
};

// Ends the program and gives what it took. With BENCH_TERM set in the
// environment the program gets SIGTERM and ends as it would for a sysop, so
// that a profiler it runs under (valgrind --trace-children) writes its output.
inline Usage stop(Child& child)
{
    kill(child.pid, std::getenv("BENCH_TERM") ? SIGTERM : SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(child.pid, &status, 0, &usage);
    if (child.out_fd >= 0)
        close(child.out_fd);
    child.out_fd = -1;
    return {double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
            usage.ru_minflt + usage.ru_majflt};
}

inline double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The median and the 95th percentile of a sample.
struct Spread {
    double median;
    double p95;
};

inline Spread spread(std::vector<double> sample)
{
    std::sort(sample.begin(), sample.end());
    auto at = [&](double q) { return sample[std::min(sample.size() - 1, size_t(q * double(sample.size())))]; };
    return {at(0.5), at(0.95)};
}

}  // namespace bench
