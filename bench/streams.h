// The two shapes of output the throughput benchmarks draw, and libvterm's
// rate on them as the reference.
#pragma once
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

constexpr size_t chunk_bytes = 64u << 10;

struct StreamShape {
    const char* name;
    void (*append_row)(std::string& out, std::mt19937& random);
};

inline int pick(std::mt19937& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

// A row of ANSI art: colour changes, CP437 shades and blocks, the odd word,
// a cursor move now and then, the DOS line end.
inline void append_ansi_art_row(std::string& out, std::mt19937& random)
{
    static const char blocks[] = "\xB0\xB1\xB2\xDB\xDC\xDD\xDE\xDF";
    int kind = pick(random, 0, 9);
    if (kind == 0)
        out += "\x1b[" + std::to_string(pick(random, 1, 23)) + ";" + std::to_string(pick(random, 1, 60)) + "H";
    int column = 0;
    while (column < 78) {
        int piece = pick(random, 0, 9);
        if (piece < 3) {
            out += "\x1b[0;" + std::string(pick(random, 0, 1) ? "1;" : "") + std::to_string(30 + pick(random, 0, 7)) +
                ";" + std::to_string(40 + pick(random, 0, 7)) + "m";
        } else if (piece < 4) {
            out += "\x1b[3" + std::to_string(pick(random, 0, 7)) + "m";
        } else if (piece < 5 && column < 70) {
            int skip = pick(random, 1, 6);
            out += "\x1b[" + std::to_string(skip) + "C";
            column += skip;
        }
        int length = std::min(pick(random, 2, 12), 78 - column);
        bool text = pick(random, 0, 4) == 0;
        for (int i = 0; i < length; ++i)
            out += text ? char(pick(random, 'a', 'z')) : blocks[pick(random, 0, 7)];
        column += length;
    }
    out += "\r\n";
}

// Plain text: lines of words, scrolling the window at every line end.
inline void append_plain_text_row(std::string& out, std::mt19937& random)
{
    int length = pick(random, 20, 79);
    for (int i = 0; i < length; ++i)
        out += pick(random, 0, 5) == 0 ? ' ' : char(pick(random, 'a', 'z'));
    out += "\r\n";
}

constexpr StreamShape shapes[] = {{"ANSI art", append_ansi_art_row}, {"plain text", append_plain_text_row}};
constexpr int shape_count = 2;

// The stream in NUL-terminated chunks of about 64 KB.
inline std::vector<std::string> stream_chunks(const StreamShape& shape, size_t bytes)
{
    std::mt19937 random(437);
    std::vector<std::string> chunks;
    std::string chunk;
    size_t total = 0;
    while (total < bytes) {
        shape.append_row(chunk, random);
        if (chunk.size() >= chunk_bytes) {
            total += chunk.size();
            chunks.push_back(std::move(chunk));
            chunk.clear();
        }
    }
    return chunks;
}

inline size_t total_size(const std::vector<std::string>& chunks)
{
    size_t total = 0;
    for (const std::string& chunk : chunks)
        total += chunk.size();
    return total;
}

inline double mb_per_s(size_t bytes, Clock::duration elapsed)
{
    return double(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

// libvterm on an 80 x 25 screen taking the same bytes, without UTF-8.
inline double libvterm_mb_per_s(const std::vector<std::string>& chunks)
{
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    Clock::time_point start = Clock::now();
    for (const std::string& chunk : chunks)
        vterm_input_write(vt, chunk.data(), chunk.size());
    Clock::duration elapsed = Clock::now() - start;
    vterm_free(vt);
    return mb_per_s(total_size(chunks), elapsed);
}

// A cell of libvterm's screen as an IBM text cell: its character (libvterm
// takes a byte with the high bit set as the same character without it) and
// the attribute that SGR gives on a PC (the IBM order of the colours, bold
// as the bright foreground).
struct IbmCell {
    uint32_t character;
    uint8_t attribute;
};

inline uint8_t ibm_colour(const VTermColor& colour, uint8_t default_colour)
{
    static const uint8_t from_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour) || !VTERM_COLOR_IS_INDEXED(&colour))
        return default_colour;
    return from_ansi[colour.indexed.idx & 7];
}

inline IbmCell libvterm_cell(VTermScreen* screen, int row, int col)
{
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row, col}, &cell);
    uint8_t fg = ibm_colour(cell.fg, 7);
    uint8_t bg = ibm_colour(cell.bg, 0);
    return {cell.chars[0] ? cell.chars[0] : ' ', uint8_t(bg << 4 | (cell.attrs.bold ? 8 : 0) | fg)};
}

// On a shared machine a pass is only ever slowed down: each side's figure
// is its best of a few passes, taken in turns so that both see the same load.
constexpr int passes = 5;

struct Rates {
    double ours = 0;
    double reference = 0;
};

template <typename Ours, typename Reference> Rates best_of_passes(int count, Ours ours, Reference reference)
{
    Rates best;
    for (int pass = 0; pass < count; ++pass) {
        best.ours = std::max(best.ours, ours());
        best.reference = std::max(best.reference, reference());
    }
    return best;
}

// --mb N (the stream's size), --ours (leave out the references, for a
// profiler) and --shape N (only that one of the shapes) from the command line.
struct Options {
    size_t bytes;
    bool ours_only;
    int shape;  // -1: all
};

inline Options parse_options(int argc, char** argv, size_t default_mb)
{
    Options options{default_mb << 20, false, -1};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ours") == 0)
            options.ours_only = true;
        else if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
            options.bytes = size_t(std::atof(argv[++i]) * (1 << 20));
        else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc)
            options.shape = std::atoi(argv[++i]);
    }
    return options;
}

// Each shape the options ask for: our rate alone (--ours, with the byte
// count for a profiler's figures), or the rates beside libvterm's to report.
template <typename Ours, typename Report>
void run_shapes(const Options& options, const char* what, Ours ours, Report report)
{
    for (int i = 0; i < shape_count; ++i) {
        if (options.shape >= 0 && options.shape != i)
            continue;
        const StreamShape& shape = shapes[i];
        std::vector<std::string> chunks = stream_chunks(shape, options.bytes);
        if (options.ours_only) {
            std::printf("%-10s %s %.2f MB/s, %zu bytes\n", shape.name, what, ours(chunks), total_size(chunks));
            continue;
        }
        Rates rates = best_of_passes(
            passes, [&] { return ours(chunks); }, [&] { return libvterm_mb_per_s(chunks); });
        report(shape, chunks, rates);
    }
}

}  // namespace bench
