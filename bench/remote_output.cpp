// Output to a remote caller: door_puts (the sysop's mirror drawn as well) to
// a caller on a loopback TCP connection, on the machine as it runs for real,
// for ANSI art and for scrolling plain text; against libvterm taking the
// same stream, and the same bytes sent into a plain loopback socket.
// Goal: 0.7 times libvterm's rate.
//   remote_output [--mb N] [--ours] [--shape 0|1]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/streams.h"
#include "door/output.h"
#include "door/session.h"
#include "machine/machine.h"
#include "machine/runtime.h"
#include "pc/serial.h"
#include "pc/video.h"
#include "tests/support/caller_terminal.h"

namespace {

constexpr size_t default_mb = 10;

// The caller: takes one connection and reads until it has the bytes.
struct Reader {
    bench::Clock::time_point finished;
    std::thread thread;

    void start(int listener, size_t expected)
    {
        thread = std::thread([this, listener, expected] {
            int fd = accept(listener, nullptr, nullptr);
            std::vector<char> buf(1 << 16);
            size_t got = 0;
            while (got < expected) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            finished = bench::Clock::now();
            close(fd);
        });
    }
};

size_t line_feeds(const std::vector<std::string>& chunks)
{
    size_t count = 0;
    for (const std::string& chunk : chunks)
        for (char c : chunk)
            count += c == '\n';
    return count;
}

double door_mb_per_s(const std::vector<std::string>& chunks)
{
    size_t bytes = bench::total_size(chunks);
    int port = 0;
    int listener = loopback_listener(port);
    Reader reader;
    reader.start(listener, bytes + line_feeds(chunks));  // each LF goes out as LF CR

    std::string line = "tcp:127.0.0.1:" + std::to_string(port);
    setenv("KELV_COM1", line.c_str(), 1);
    setenv("KELV_CONSOLE", "none", 0);  // KELV_CONSOLE=socket:PATH measures a door with its console served
    machine_start();
    video_init();
    serial_port = SerialPort{};
    door_session = door_session_defaults();
    door_session.connect_baud = 38400;
    door_session.com_port = 1;
    door_session.fossil_active = serial_detect_fossil();
    serial_open(door_serial_settings());
    serial_set_port(38400, 8, 0, 1);

    bench::Clock::time_point start = bench::Clock::now();
    for (const std::string& chunk : chunks)
        door_puts(chunk.c_str());
    dos_delay(0);  // what is still buffered leaves
    reader.thread.join();
    close(listener);
    return bench::mb_per_s(bytes, reader.finished - start);
}

// The same bytes written into a loopback socket in 64 KB pieces.
double socket_mb_per_s(const std::vector<std::string>& chunks)
{
    size_t bytes = bench::total_size(chunks);
    int port = 0;
    int listener = loopback_listener(port);
    Reader reader;
    reader.start(listener, bytes);
    int fd = loopback_connect(port);
    bench::Clock::time_point start = bench::Clock::now();
    for (const std::string& chunk : chunks) {
        for (size_t sent = 0; sent < chunk.size();) {
            ssize_t n = send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
    }
    reader.thread.join();
    close(fd);
    close(listener);
    return bench::mb_per_s(bytes, reader.finished - start);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options = bench::parse_options(argc, argv, default_mb);
    bench::run_shapes(options, "door_puts to a loopback TCP caller", door_mb_per_s,
                      [](const bench::StreamShape& shape, const std::vector<std::string>& chunks, bench::Rates rates) {
                          std::printf("%-10s door_puts to a loopback TCP caller %.2f MB/s, libvterm %.1f MB/s, "
                                      "ratio %.3f (goal 0.70); plain socket %.0f MB/s\n",
                                      shape.name, rates.ours, rates.reference, rates.ours / rates.reference,
                                      socket_mb_per_s(chunks));
                      });
    return 0;
}
