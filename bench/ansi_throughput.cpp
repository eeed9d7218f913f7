// Throughput of the local ANSI interpreter drawing into screen memory on the
// machine as the door runs it, against libvterm on the same stream, for ANSI
// art and for scrolling plain text. Goal: 3 times libvterm's rate.
//   ansi_throughput [--mb N] [--ours] [--shape 0|1]
#include <cstdio>
#include <cstdlib>

#include "bench/streams.h"
#include "door/ansi.h"
#include "machine/machine.h"
#include "pc/video.h"

namespace {

constexpr size_t default_mb = 20;

double ours_mb_per_s(const std::vector<std::string>& chunks)
{
    video_fill(1, 1, video_rows, video_columns, ' ', 7);
    video_cursor_move(1, 1);
    bench::Clock::time_point start = bench::Clock::now();
    for (const std::string& chunk : chunks)
        ansi_local_puts(chunk.c_str());
    return bench::mb_per_s(bench::total_size(chunks), bench::Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options = bench::parse_options(argc, argv, default_mb);
    // The machine as the door runs it, headless.
    setenv("KELV_CONSOLE", "none", 1);
    machine_start();
    video_init();
    bench::run_shapes(options, "local ANSI interpreter", ours_mb_per_s,
                      [](const bench::StreamShape& shape, const std::vector<std::string>&, bench::Rates rates) {
                          std::printf("%-10s local ANSI interpreter %.1f MB/s, libvterm %.1f MB/s, ratio %.2f "
                                      "(goal 3.00)\n",
                                      shape.name, rates.ours, rates.reference, rates.ours / rates.reference);
                      });
    return 0;
}
