// Key echo: a caller on a loopback socket line types at the daily test's
// mask (a digit, then backspace, over and over), and each key's echo is
// timed from the key leaving the caller to the whole echo arriving; beside
// the native echo door's (native_door echo), the two sides' keys taken in
// turns. Goal: p95 under 5 ms.
//   key_echo [KEYS]   keys per side (default 200)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/door_process.h"

namespace {

constexpr int default_keys = 200;
constexpr int echo_timeout_ms = 5000;

struct Side {
    bench::Caller caller;
    std::vector<double> latencies_ms;

    // One key typed and its echo waited for.
    void type(char key)
    {
        const char* echo = key == '\b' ? "\b \b" : "1";
        size_t from = caller.got.size();
        bench::Clock::time_point sent = bench::Clock::now();
        caller.send(std::string(1, key));
        caller.wait_for(echo, echo_timeout_ms, from);
        latencies_ms.push_back(bench::ms_between(sent, bench::Clock::now()));
    }
};

void print(const char* who, const Side& side)
{
    bench::Spread s = bench::spread(side.latencies_ms);
    std::printf("%-34s median %6.2f ms, p95 %6.2f ms\n", who, s.median, s.p95);
}

}  // namespace

int main(int argc, char** argv)
{
    int keys = argc > 1 ? std::atoi(argv[1]) : default_keys;
    if (keys <= 0) {
        std::fprintf(stderr, "usage: key_echo [KEYS]\n");
        return 2;
    }
    bench::DoorNode node("\x1b[0;1;33mKELVANE TITLE\x1b[0;37;40m\r\n");

    bench::SocketLine door_line = bench::socket_line();
    Child door = node.start_kelv(door_line.door);
    close(door_line.door);
    Side ours{{door_line.caller, {}}, {}};
    ours.caller.wait_for("-=Hit-A-Key=-");
    ours.caller.send(" ");
    ours.caller.wait_for("Your Daily Test today is");
    ours.caller.drain(300);  // the mask and its colour: the door now waits for the first key
    if (ours.caller.got.find("###-###-####") == std::string::npos &&
        ours.caller.got.find("MM/DD/YY") == std::string::npos)
        bench::fail("no mask after the test's title");

    bench::SocketLine native_line = bench::socket_line();
    Child native = bench::start_native({"echo", std::to_string(native_line.door)}, node.dir.path);
    close(native_line.door);
    Side reference{{native_line.caller, {}}, {}};

    for (int i = 0; i < keys; ++i) {
        char key = i % 2 ? '\b' : '1';
        ours.type(key);
        reference.type(key);
    }
    double door_cpu = bench::stop(door).cpu_s;
    bench::stop(native);

    std::printf("key echo, %d keys each, taken in turns\n", keys);
    print("kelv at the quiz's mask:", ours);
    print("native echo door:", reference);
    bench::Spread a = bench::spread(ours.latencies_ms);
    bench::Spread b = bench::spread(reference.latencies_ms);
    std::printf("ratio: median %.1f, p95 %.1f; kelv's p95 %s the goal of 5 ms; kelv's processor time %.3f s\n",
                a.median / b.median, a.p95 / b.p95, a.p95 < 5 ? "meets" : "misses", door_cpu);
    return 0;
}
