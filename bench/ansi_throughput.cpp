// Throughput of the local ANSI interpreter on the machine, against libvterm
// on the same 20 MB stream of colour changes, cursor moves, text and
// scrolling line feeds.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "door/ansi.h"
#include "machine/machine.h"
#include "pc/video.h"

namespace {

constexpr size_t stream_bytes = 20u << 20;
constexpr size_t chunk_bytes = 64u << 10;

double ours_mb_per_s = 0;
double vterm_mb_per_s = 0;

void append_piece(std::string& out, std::mt19937& random)
{
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    int kind = pick(0, 99);
    if (kind < 10) {
        out += "\x1b[0;" + std::string(pick(0, 1) ? "1;" : "") + std::to_string(30 + pick(0, 7)) + ";" +
               std::to_string(40 + pick(0, 7)) + "m";
    } else if (kind < 15) {
        out += "\x1b[" + std::to_string(30 + pick(0, 7)) + "m";
    } else if (kind < 22) {
        out += "\x1b[" + std::to_string(pick(1, 23)) + ";" + std::to_string(pick(1, 80)) + "H";
    } else if (kind < 25) {
        out += "\x1b[" + std::to_string(pick(1, 5)) + "ABCD"[pick(0, 3)];
    } else if (kind < 27) {
        out += "\x1b[K";
    } else if (kind < 40) {
        int count = pick(1, 3);
        for (int i = 0; i < count; ++i)
            out += "\r\n";
    } else {
        int length = pick(5, 70);
        for (int i = 0; i < length; ++i)
            out += char(pick(' ', '~'));
    }
}

// Chunks of the stream, each NUL-terminated for ansi_local_puts.
const std::vector<std::string>& stream_chunks()
{
    static const std::vector<std::string> chunks = [] {
        std::mt19937 random(437);
        std::vector<std::string> result;
        std::string chunk;
        size_t total = 0;
        while (total < stream_bytes) {
            append_piece(chunk, random);
            if (chunk.size() >= chunk_bytes) {
                total += chunk.size();
                result.push_back(std::move(chunk));
                chunk.clear();
            }
        }
        return result;
    }();
    return chunks;
}

size_t stream_size()
{
    size_t total = 0;
    for (const std::string& chunk : stream_chunks())
        total += chunk.size();
    return total;
}

double mb_per_s(size_t bytes, std::chrono::steady_clock::duration elapsed)
{
    return double(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

void BM_LocalAnsiInterpreter(benchmark::State& state)
{
    const std::vector<std::string>& chunks = stream_chunks();
    video_init();
    video_fill(1, 1, video_rows, video_columns, ' ', 7);
    video_cursor_move(1, 1);
    size_t bytes = 0;
    auto elapsed = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const std::string& chunk : chunks) {
            ansi_local_puts(chunk.c_str());
        }
        elapsed += std::chrono::steady_clock::now() - start;
        bytes += stream_size();
    }
    ours_mb_per_s = mb_per_s(bytes, elapsed);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB/s"] = ours_mb_per_s;
}

void BM_Libvterm(benchmark::State& state)
{
    const std::vector<std::string>& chunks = stream_chunks();
    VTerm* vt = vterm_new(video_rows, video_columns);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    size_t bytes = 0;
    auto elapsed = std::chrono::steady_clock::duration::zero();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const std::string& chunk : chunks)
            vterm_input_write(vt, chunk.data(), chunk.size());
        elapsed += std::chrono::steady_clock::now() - start;
        bytes += stream_size();
    }
    vterm_free(vt);
    vterm_mb_per_s = mb_per_s(bytes, elapsed);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MB/s"] = vterm_mb_per_s;
}

BENCHMARK(BM_LocalAnsiInterpreter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Libvterm)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The machine as the door runs it, headless.
    setenv("KELV_CONSOLE", "none", 1);
    machine_start();
    stream_chunks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ours_mb_per_s > 0 && vterm_mb_per_s > 0)
        std::printf("local ANSI interpreter %.1f MB/s, libvterm %.1f MB/s, ratio %.2f (goal 2.00)\n",
                    ours_mb_per_s, vterm_mb_per_s, ours_mb_per_s / vterm_mb_per_s);
    return 0;
}
