// Output to a remote caller: door_puts of a 10 MB ANSI screen file to a
// caller on a loopback TCP connection, on the machine as it runs for real,
// against cat of the same file into the same kind of socket. Goal: at least
// half of cat's throughput.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "door/output.h"
#include "door/session.h"
#include "machine/machine.h"
#include "machine/runtime.h"
#include "pc/serial.h"
#include "pc/video.h"
#include "tests/support/caller_terminal.h"
#include "tests/support/scratch_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t file_bytes = 10u << 20;
constexpr size_t chunk_bytes = 64u << 10;

// Rows of an ANSI screen: a colour, text, and the DOS line end.
std::vector<std::string> ansi_file_chunks()
{
    std::mt19937 random(437);
    std::vector<std::string> chunks;
    std::string chunk;
    size_t total = 0;
    while (total < file_bytes) {
        int colour = std::uniform_int_distribution<int>(0, 7)(random);
        chunk += "\x1b[0;1;3" + std::to_string(colour) + ";40m";
        int length = std::uniform_int_distribution<int>(20, 70)(random);
        for (int i = 0; i < length; ++i)
            chunk += char(std::uniform_int_distribution<int>(0x20, 0xFE)(random));
        chunk += "\r\n";
        if (chunk.size() >= chunk_bytes) {
            total += chunk.size();
            chunks.push_back(std::move(chunk));
            chunk.clear();
        }
    }
    return chunks;
}

// The caller: takes one connection and reads until it has the bytes.
struct Reader {
    std::atomic<bool> done{false};
    Clock::time_point finished;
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
            finished = Clock::now();
            done = true;
            close(fd);
        });
    }
};

double mb_per_s(size_t bytes, Clock::duration elapsed)
{
    return double(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

double door_throughput(const std::vector<std::string>& chunks, size_t bytes, size_t line_feeds)
{
    int port = 0;
    int listener = loopback_listener(port);
    Reader reader;
    reader.start(listener, bytes + line_feeds);  // each LF goes out as LF CR

    std::string line = "tcp:127.0.0.1:" + std::to_string(port);
    setenv("KELV_COM1", line.c_str(), 1);
    setenv("KELV_CONSOLE", "none", 0);  // KELV_CONSOLE=socket:PATH measures a door with its console served
    machine_start();
    video_init();
    door_session = door_session_defaults();
    door_session.connect_baud = 38400;
    door_session.com_port = 1;
    serial_detect_fossil();
    serial_open(1);
    serial_set_port(38400, 8, 0, 1);

    Clock::time_point start = Clock::now();
    for (const std::string& chunk : chunks)
        door_puts(chunk.c_str());
    dos_delay(0);  // what is still buffered leaves
    reader.thread.join();
    close(listener);
    return mb_per_s(bytes, reader.finished - start);
}

double cat_throughput(const std::string& path, size_t bytes)
{
    int port = 0;
    int listener = loopback_listener(port);
    Reader reader;
    reader.start(listener, bytes);
    Clock::time_point start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = loopback_connect(port);
        if (fd < 0)
            _exit(1);
        dup2(fd, 1);
        execlp("cat", "cat", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    reader.thread.join();
    waitpid(pid, nullptr, 0);
    close(listener);
    return mb_per_s(bytes, reader.finished - start);
}

}  // namespace

int main()
{
    std::vector<std::string> chunks = ansi_file_chunks();
    size_t bytes = 0, line_feeds = 0;
    for (const std::string& chunk : chunks) {
        bytes += chunk.size();
        for (char c : chunk)
            line_feeds += c == '\n';
    }
    ScratchDir dir;
    std::string path = dir.path + "/screen.ans";
    std::string whole;
    for (const std::string& chunk : chunks)
        whole += chunk;
    write_file(path, whole);

    double cat = cat_throughput(path, bytes);
    double door = door_throughput(chunks, bytes, line_feeds);
    std::printf("%.1f MB to a loopback TCP caller: door_puts %.2f MB/s, cat %.1f MB/s, ratio %.3f (goal 0.50)\n",
                double(bytes) / (1 << 20), door, cat, door / cat);
    return 0;
}
