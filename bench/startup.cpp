// Start-up: from the start of the program (fork and exec included) to the
// first byte of the title screen on a loopback socket line, and the
// processor time taken until the program waits for the caller's key; kelv
// beside the C door (bench/c_door.c: plain C, libc only), which reads the
// same configuration and drop file, takes the same line and console socket
// and sends the same title and prompt, the two started in turns. Goal: under
// 2 times the C door.
//   startup [STARTS]   starts per side (default 50)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/door_process.h"

namespace {

constexpr int default_starts = 50;
constexpr char title_text[] = "KELVANE TITLE";

struct Side {
    std::vector<double> to_title_ms;
    std::vector<double> cpu_ms;
    std::vector<double> page_faults;

    template <typename Start> void start(Start start_door, const char* waits_at)
    {
        bench::SocketLine line = bench::socket_line();
        bench::Clock::time_point started = bench::Clock::now();
        Child child = start_door(line.door);
        close(line.door);
        bench::Caller caller{line.caller, {}};
        caller.wait_for(title_text);
        to_title_ms.push_back(bench::ms_between(started, bench::Clock::now()));
        caller.wait_for(waits_at);
        caller.drain(20);
        bench::Usage usage = bench::stop(child);
        cpu_ms.push_back(usage.cpu_s * 1000);
        page_faults.push_back(double(usage.page_faults));
        close(line.caller);
    }
};

void print(const char* who, const Side& side)
{
    bench::Spread t = bench::spread(side.to_title_ms);
    bench::Spread c = bench::spread(side.cpu_ms);
    std::printf(
        "%-14s to the title median %6.2f ms, p95 %6.2f ms; processor time median %6.2f ms; %5.0f pages touched\n", who,
        t.median, t.p95, c.median, bench::spread(side.page_faults).median);
}

}  // namespace

int main(int argc, char** argv)
{
    int starts = argc > 1 ? std::atoi(argv[1]) : default_starts;
    if (starts <= 0) {
        std::fprintf(stderr, "usage: startup [STARTS]\n");
        return 2;
    }
    std::string title = std::string("\x1b[0;1;33m") + title_text + "\x1b[0;37;40m\r\n";
    bench::DoorNode node(title);
    Side ours, reference;
    for (int i = 0; i < starts; ++i) {
        ours.start([&](int fd) { return node.start_kelv(fd); }, "-=Hit-A-Key=-");
        reference.start([&](int fd) { return node.start_kelv(fd, "", KELV_BIN_DIR "/c_door"); }, "-=Hit-A-Key=-");
    }
    std::printf("start-up, %d starts each, taken in turns\n", starts);
    print("kelv:", ours);
    print("C door:", reference);
    double ratio = bench::spread(ours.to_title_ms).median / bench::spread(reference.to_title_ms).median;
    std::printf("ratio to the title (median) %.2f (goal under 2); processor time ratio %.1f\n", ratio,
                bench::spread(ours.cpu_ms).median / bench::spread(reference.cpu_ms).median);
    return 0;
}
