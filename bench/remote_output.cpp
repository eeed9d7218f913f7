// Output to a remote caller: the door shows a title of about 10 MB from its
// file, as it does before the daily test, to a caller on a loopback socket
// line who answers the first "more" prompt with N; in the real set-up (the
// line `fd:N,telnet` as the front door hands it over, the console on its
// socket) and on the bare line (`fd:N`). The references are native doors
// sending the same file on the same kind of line: the lean door (native_door
// lean: telnet encoded, an 80 x 25 cell mirror, its final screen checked
// against libvterm's of the same bytes), the door written for Linux to beat;
// and the native door keeping a libvterm mirror (native_door show
// --mirror). The plain socket (the native door without a mirror) is the
// line's ceiling. Every byte the caller receives is checked; a door that
// stops sending fails the benchmark. Each figure is its best of a few
// passes, taken in turns. Goals: 0.5 times the lean door and 1.0 times the
// libvterm one in the real set-up, 1.3 times the libvterm one on the bare
// line.
//   remote_output [--mb N] [--ours] [--shape 0|1]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/door_process.h"
#include "bench/lean_door.h"
#include "bench/streams.h"

namespace {

constexpr size_t default_mb = 10;
constexpr int stream_timeout_ms = 60000;
constexpr size_t marker_bytes = 64;

// The start of the text, for finding it in what a line carries: up to its
// first line end or FFh, since a telnet line sends CR before another byte as
// CR NUL and FFh as IAC IAC.
std::string start_of(const std::string& text)
{
    return text.substr(0, std::min(marker_bytes, text.find_first_of("\r\n\xff")));
}

// What the caller's terminal makes of a telnet stream: commands and
// subnegotiations taken out, IAC IAC as FFh, CR NUL as CR.
std::string telnet_data(const std::string& in)
{
    constexpr uint8_t iac = 255, sb = 250, se = 240, will = 251;
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint8_t c = uint8_t(in[i]);
        if (c == '\0' && !out.empty() && out.back() == '\r')
            continue;
        if (c != iac || i + 1 >= in.size()) {
            out += char(c);
            continue;
        }
        uint8_t command = uint8_t(in[++i]);
        if (command == iac)
            out += char(iac);
        else if (command >= will)
            ++i;
        else if (command == sb)
            while (i + 1 < in.size() && !(uint8_t(in[i]) == iac && uint8_t(in[i + 1]) == se))
                ++i;
    }
    return out;
}

// The title as the door sends it: read in text mode (CR LF as LF), every LF
// sent as LF CR.
std::string as_the_door_sends(const std::string& title)
{
    std::string out;
    out.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        if (title[i] == '\r' && i + 1 < title.size() && title[i + 1] == '\n') {
            out += "\n\r";
            ++i;
        } else {
            out += title[i];
        }
    }
    return out;
}

struct Title {
    std::string file;  // as stored
    std::string sent;  // as the door sends it
};

// Our door on the node: the rate from the title's first byte to its last,
// less the time the prompt waited for the caller.
double kelv_mb_per_s(const bench::DoorNode& node, const Title& title, bool telnet)
{
    bench::SocketLine line = bench::socket_line();
    Child door = node.start_kelv(line.door, telnet ? ",telnet" : "");
    close(line.door);
    bench::Caller caller{line.caller, {}};
    caller.got.reserve(title.sent.size() + (1 << 20));
    caller.wait_for(start_of(title.sent), stream_timeout_ms);
    bench::Clock::time_point first = bench::Clock::now();
    size_t prompt = caller.wait_for(bench::more_prompt, stream_timeout_ms);
    bench::Clock::time_point prompted = bench::Clock::now();
    caller.send("N");
    bench::Clock::time_point answered = bench::Clock::now();
    caller.wait_for("-=Hit-A-Key=-", stream_timeout_ms, prompt);
    bench::Clock::time_point last = bench::Clock::now();
    bench::stop(door);
    close(line.caller);

    std::string data = telnet ? telnet_data(caller.got) : caller.got;
    size_t at = data.find(bench::more_prompt);
    if (at == std::string::npos ||
        data.compare(at + sizeof bench::more_prompt - 1, sizeof bench::prompt_erase - 1, bench::prompt_erase))
        bench::fail("the more prompt is not as sent");
    data.erase(at, sizeof bench::more_prompt - 1 + sizeof bench::prompt_erase - 1);
    size_t start = data.find(start_of(title.sent));
    if (start == std::string::npos || data.compare(start, title.sent.size(), title.sent) != 0)
        bench::fail(std::string("the caller did not receive the title byte for byte") +
                    (telnet ? " (telnet line)" : " (bare line)"));
    return bench::mb_per_s(title.file.size(), (prompted - first) + (last - answered));
}

// The native door on the same kind of line, with or without its mirror.
double native_mb_per_s(const bench::DoorNode& node, const Title& title, bool mirror)
{
    bench::SocketLine line = bench::socket_line();
    std::vector<std::string> args = {"show", std::to_string(line.door), node.dir.path + "/kelv.cop"};
    if (mirror)
        args.push_back("--mirror");
    Child door = bench::start_native(args, node.dir.path);
    close(line.door);
    bench::Caller caller{line.caller, {}};
    caller.got.reserve(title.file.size());
    caller.wait_for(title.file.substr(0, marker_bytes), stream_timeout_ms);
    bench::Clock::time_point first = bench::Clock::now();
    caller.wait_for(title.file.substr(title.file.size() - marker_bytes), stream_timeout_ms);
    bench::Clock::time_point last = bench::Clock::now();
    bench::stop(door);
    close(line.caller);
    if (caller.got != title.file)
        bench::fail("the native door's caller did not receive the file byte for byte");
    return bench::mb_per_s(title.file.size(), last - first);
}

// The lean door's screen as its mirror's cells are: libvterm's final screen
// of the same bytes, two bytes a cell.
std::string libvterm_screen(const std::string& bytes)
{
    VTerm* vt = vterm_new(lean_rows, lean_columns);
    vterm_set_utf8(vt, 0);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (size_t at = 0; at < bytes.size(); at += bench::chunk_bytes)
        vterm_input_write(vt, bytes.data() + at, std::min(bench::chunk_bytes, bytes.size() - at));
    std::string cells;
    for (int row = 0; row < lean_rows; ++row) {
        for (int col = 0; col < lean_columns; ++col) {
            bench::IbmCell cell = bench::libvterm_cell(screen, row, col);
            cells += char(cell.character);
            cells += char(cell.attribute);
        }
    }
    vterm_free(vt);
    return cells;
}

// The lean door's mirror, as it writes it once the file is sent, against
// libvterm's screen; characters compared without their high bit.
void check_lean_screen(Child& door, const std::string& expected)
{
    bench::Clock::time_point deadline = bench::Clock::now() + std::chrono::milliseconds(stream_timeout_ms);
    while (door.output.size() < expected.size() && bench::Clock::now() < deadline) {
        pollfd p{door.out_fd, POLLIN, 0};
        poll(&p, 1, 100);
        if (!child_read(door))
            break;
    }
    if (door.output.size() != expected.size())
        bench::fail("the lean door did not write its screen");
    for (size_t at = 0; at < expected.size(); at += 2) {
        if ((door.output[at] & 0x7F) == expected[at] && door.output[at + 1] == expected[at + 1])
            continue;
        size_t cell = at / 2;
        std::fprintf(stderr, "row %zu column %zu: lean %02X/%02X, libvterm's %02X/%02X\n", cell / lean_columns + 1,
                     cell % lean_columns + 1, uint8_t(door.output[at]), uint8_t(door.output[at + 1]),
                     uint8_t(expected[at]), uint8_t(expected[at + 1]));
        bench::fail("the lean door's screen differs from libvterm's");
    }
}

// The lean door on a telnet line, from the file's first byte to its last.
double lean_mb_per_s(const bench::DoorNode& node, const Title& title, const std::string& screen)
{
    bench::SocketLine line = bench::socket_line();
    Child door = bench::start_native({"lean", std::to_string(line.door), node.dir.path + "/kelv.cop"}, node.dir.path);
    close(line.door);
    std::string tail = title.file.substr(title.file.size() - marker_bytes);
    std::string encoded_tail(2 * tail.size(), '\0');
    encoded_tail.resize(lean_telnet_encode(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(),
                                           reinterpret_cast<uint8_t*>(encoded_tail.data())));
    bench::Caller caller{line.caller, {}};
    caller.got.reserve(title.file.size() + title.file.size() / 8);
    caller.wait_for(start_of(title.file), stream_timeout_ms);
    bench::Clock::time_point first = bench::Clock::now();
    caller.wait_for(encoded_tail, stream_timeout_ms);
    bench::Clock::time_point last = bench::Clock::now();
    check_lean_screen(door, screen);
    bench::stop(door);
    close(line.caller);
    if (telnet_data(caller.got) != title.file)
        bench::fail("the lean door's caller did not receive the file byte for byte");
    return bench::mb_per_s(title.file.size(), last - first);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::Options options = bench::parse_options(argc, argv, default_mb);
    for (int i = 0; i < bench::shape_count; ++i) {
        if (options.shape >= 0 && options.shape != i)
            continue;
        const bench::StreamShape& shape = bench::shapes[i];
        Title title;
        for (const std::string& chunk : bench::stream_chunks(shape, options.bytes))
            title.file += chunk;
        title.sent = as_the_door_sends(title.file);
        bench::DoorNode node(title.file);
        if (options.ours_only) {
            std::printf("%-10s kelv, real set-up: %.2f MB/s, %zu bytes\n", shape.name, kelv_mb_per_s(node, title, true),
                        title.file.size());
            continue;
        }
        std::string screen = libvterm_screen(title.file);
        double real = 0, bare = 0, lean = 0, mirror = 0, plain = 0;
        for (int pass = 0; pass < bench::passes; ++pass) {
            real = std::max(real, kelv_mb_per_s(node, title, true));
            lean = std::max(lean, lean_mb_per_s(node, title, screen));
            mirror = std::max(mirror, native_mb_per_s(node, title, true));
            bare = std::max(bare, kelv_mb_per_s(node, title, false));
            plain = std::max(plain, native_mb_per_s(node, title, false));
        }
        std::printf("%-10s kelv real set-up (fd:N,telnet, console socket) %.1f MB/s, lean native door (telnet, "
                    "cell mirror) %.1f MB/s: ratio %.2f (goal 0.5); the lean door's screen agrees with libvterm's\n",
                    shape.name, real, lean, real / lean);
        std::printf("%-10s kelv real set-up %.1f MB/s, native door with libvterm mirror %.1f MB/s: ratio %.2f "
                    "(goal 1.0)\n",
                    shape.name, real, mirror, real / mirror);
        std::printf("%-10s kelv bare line (fd:N) %.1f MB/s: ratio %.2f to the native door with mirror (goal 1.3); "
                    "plain socket %.0f MB/s\n",
                    shape.name, bare, bare / mirror, plain);
    }
    return 0;
}
