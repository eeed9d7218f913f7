// A waiting door: the processor time the door takes while it waits in
// door_getc for a key from a connected caller who types nothing for 30
// seconds, on the machine as it runs for real. Goal: under 0.1 s.
//   waiting_door [SECONDS]   waits that long instead (the figure is given
//                            for 30 s as well, scaled)
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "door/input.h"
#include "door/session.h"
#include "machine/machine.h"
#include "machine/runtime.h"
#include "pc/multitask.h"
#include "pc/serial.h"
#include "pc/video.h"
#include "tests/support/caller_terminal.h"

namespace {

constexpr double reference_seconds = 30;

double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : reference_seconds;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: waiting_door [SECONDS]\n");
        return 2;
    }

    int port = 0;
    int listener = loopback_listener(port);
    if (listener < 0) {
        std::perror("loopback listener");
        return 1;
    }

    // The caller: connected, silent, then one key.
    std::thread caller([listener, seconds] {
        int fd = accept(listener, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        send(fd, "k", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        close(fd);
    });

    std::string line = "tcp:127.0.0.1:" + std::to_string(port);
    setenv("KELV_COM1", line.c_str(), 1);
    setenv("KELV_CONSOLE", "none", 0);  // KELV_CONSOLE=socket:PATH measures a door with its console served
    machine_start();
    multitasker_detect();
    video_init();
    door_session = door_session_defaults();
    door_session.connect_baud = 38400;
    door_session.com_port = 1;
    DosTime now = dos_gettime();
    door_session.start_time = {now.hour, now.minute, now.second};
    door_session.fossil_active = serial_detect_fossil();
    serial_open(door_serial_settings());
    serial_set_port(38400, 8, 0, 1);

    auto start = std::chrono::steady_clock::now();
    double cpu_before = thread_cpu_seconds();
    uint16_t key = door_getc();
    double cpu = thread_cpu_seconds() - cpu_before;
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    caller.join();
    close(listener);

    std::printf("waited %.1f s for a key ('%c'): %.3f s of processor time, %.3f s per 30 s (goal 0.100)\n", waited,
                char(key), cpu, cpu * reference_seconds / waited);
    return 0;
}
