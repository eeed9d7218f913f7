// Input flood: a caller on a loopback socket line sends NUL bytes as fast as
// the connection takes them while the door waits at its title, and the
// door's processor time per second of the flood is measured, beside the
// native echo door's (native_door echo) under the same flood, which takes
// every byte as it comes. The door takes no more than its port's rate lets a
// UART receive (3,840 bytes a second at 38400 bit/s), the rest waits in the
// connection: the benchmark checks from the connection's queues that the door
// took no more than that. Goal: under 0.05 s a second.
//   input_flood [SECONDS]   floods that long (default 5)
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/door_process.h"

namespace {

constexpr double default_seconds = 5;
constexpr double door_bytes_per_second = 38400 / 10;
constexpr double goal_cpu_per_second = 0.05;
constexpr double tick_seconds = 0.054925;

// User and system time of a running process, from /proc.
double process_cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t fields = text.rfind(')');
    if (fields == std::string::npos)
        bench::fail("no /proc entry of the door");
    unsigned long utime = 0, stime = 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    if (std::sscanf(text.c_str() + fields + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2)
        bench::fail("unreadable /proc entry of the door");
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Flood {
    double cpu_per_second;
    double sent_bytes;
};

// NULs to the door for the given time, what it sends back read as it comes.
Flood flood(Child& door, int fd, double seconds)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    static const char nuls[1 << 16] = {};
    char buf[1 << 16];
    double sent = 0;
    double cpu_before = process_cpu_seconds(door.pid);
    bench::Clock::time_point start = bench::Clock::now();
    bench::Clock::time_point end =
        start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
    for (bench::Clock::time_point now = start; now < end; now = bench::Clock::now()) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        int left_ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
        if (poll(&p, 1, left_ms) < 0)
            bench::fail("poll");
        if (p.revents & POLLIN) {
            if (recv(fd, buf, sizeof buf, 0) <= 0)
                bench::fail("the door closed the line during the flood");
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, nuls, sizeof nuls, MSG_NOSIGNAL);
            if (n > 0)
                sent += double(n);
        }
        if (p.revents & (POLLERR | POLLHUP))
            bench::fail("the line broke during the flood");
    }
    double wall = bench::ms_between(start, bench::Clock::now()) / 1000;
    return {(process_cpu_seconds(door.pid) - cpu_before) / wall, sent};
}

// What the door has taken of what was sent: the rest is still in the
// caller's send queue or in the door's receive queue (the benchmark keeps a
// descriptor of the door's end to look).
double taken_bytes(double sent, int caller_fd, int door_fd)
{
    int unsent = 0, unread = 0;
    ioctl(caller_fd, SIOCOUTQ, &unsent);
    ioctl(door_fd, FIONREAD, &unread);
    return sent - double(unsent) - double(unread);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : default_seconds;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: input_flood [SECONDS]\n");
        return 2;
    }
    bench::DoorNode node("\x1b[0;1;33mKELVANE TITLE\x1b[0;37;40m\r\n");

    bench::SocketLine door_line = bench::socket_line();
    Child door = node.start_kelv(door_line.door);
    bench::Caller caller{door_line.caller, {}};
    caller.wait_for("-=Hit-A-Key=-");
    Flood ours = flood(door, door_line.caller, seconds);
    if (waitpid(door.pid, nullptr, WNOHANG) != 0)
        bench::fail("the door ended during the flood");
    double taken = taken_bytes(ours.sent_bytes, door_line.caller, door_line.door);
    bench::stop(door);
    close(door_line.door);
    close(door_line.caller);

    bench::SocketLine native_line = bench::socket_line();
    Child native = bench::start_native({"echo", std::to_string(native_line.door)}, node.dir.path);
    close(native_line.door);
    Flood reference = flood(native, native_line.caller, seconds);
    bench::stop(native);
    close(native_line.caller);

    // The door took at most its rate, and what the line carries in a tick
    // besides; the rest of what the caller sent waits in the connection.
    double taken_at_most = door_bytes_per_second * (seconds + tick_seconds);
    if (taken > taken_at_most)
        bench::fail("the door took " + std::to_string(taken) + " bytes in " + std::to_string(seconds) +
                    " s, more than its rate lets a UART receive");
    std::printf("%-44s %8.3f s a second (%.0f bytes sent, %.0f taken, at most %.0f)\n",
                "kelv, flooded from its title on", ours.cpu_per_second, ours.sent_bytes, taken, taken_at_most);
    std::printf("%-44s %8.3f s a second (%.0f bytes sent)\n", "native echo door, flooded", reference.cpu_per_second,
                reference.sent_bytes);
    std::printf("ratio %.3f; goal: kelv under %.2f s a second\n", ours.cpu_per_second / reference.cpu_per_second,
                goal_cpu_per_second);
    return 0;
}
