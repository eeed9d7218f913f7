// Throughput of the local ANSI interpreter drawing into screen memory on the
// machine as the door runs it, against libvterm on the same stream, for ANSI
// art and for scrolling plain text; the screen we drew is checked against
// libvterm's, cell by cell. Goal: 4 times libvterm's rate.
//   ansi_throughput [--mb N] [--ours] [--shape 0|1]
#include <vterm.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    ansi_local_puts("\x1b[0m");  // the colours as libvterm starts, whatever the last pass left
    bench::Clock::time_point start = bench::Clock::now();
    for (const std::string& chunk : chunks)
        ansi_local_puts(chunk.c_str());
    return bench::mb_per_s(bench::total_size(chunks), bench::Clock::now() - start);
}

// The final screen of our last pass against libvterm's of the same stream,
// the window the interpreter draws in (the status rows below it are the
// door's); false, with the first cell that differs, when they differ.
bool screens_agree(const std::vector<std::string>& chunks)
{
    VTerm* vt = vterm_new(video_window_bottom, video_columns);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (const std::string& chunk : chunks)
        vterm_input_write(vt, chunk.data(), chunk.size());
    bool agree = true;
    for (int row = 0; row < video_window_bottom && agree; ++row) {
        for (int col = 0; col < video_columns && agree; ++col) {
            const uint8_t* ours = mem_far(video_segment, uint16_t((row * video_columns + col) * 2));
            bench::IbmCell theirs = bench::libvterm_cell(screen, row, col);
            // A blank's colours are each side's own: libvterm scrolls and
            // erases in the pen's colours, the door's window in its own.
            bool blank = theirs.character == ' ';
            if ((ours[0] & 0x7F) != theirs.character || (!blank && ours[1] != theirs.attribute)) {
                std::fprintf(stderr, "row %d column %d: ours %02X/%02X, libvterm's U+%04X/%02X\n", row + 1, col + 1,
                             ours[0], ours[1], unsigned(theirs.character), theirs.attribute);
                agree = false;
            }
        }
    }
    vterm_free(vt);
    return agree;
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
                      [](const bench::StreamShape& shape, const std::vector<std::string>& chunks, bench::Rates rates) {
                          if (!screens_agree(chunks)) {
                              std::fprintf(stderr, "benchmark failed: %s: the screen differs from libvterm's\n",
                                           shape.name);
                              std::exit(1);
                          }
                          std::printf("%-10s local ANSI interpreter %.1f MB/s, libvterm %.1f MB/s, ratio %.2f "
                                      "(goal 4.00); the screens agree\n",
                                      shape.name, rates.ours, rates.reference, rates.ours / rates.reference);
                      });
    return 0;
}
