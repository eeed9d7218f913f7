// The native reference door of the benchmarks: a plain Linux program on the
// caller's descriptor doing what the door does in a benchmark, with no PC in
// between, as a door written for Linux would.
//   native_door echo FD                  echoes keys as the quiz's mask does:
//                                        a digit as itself, backspace as BS
//                                        space BS; ends at end of input
//   native_door show FD FILE [--mirror]  sends the file in 64 KB pieces, with
//                                        --mirror keeping a libvterm screen of
//                                        it as a sysop's mirror would, then
//                                        waits for a key and ends
//   native_door lean FD FILE             the lean door (bench/lean_door.h):
//                                        the file in 64 KB pieces, each kept
//                                        in the cell mirror and sent telnet
//                                        encoded after the line's greeting;
//                                        then the mirror's final screen (25
//                                        rows of 80 byte-attribute pairs) on
//                                        standard output, and a key awaited
#include <sys/socket.h>
#include <unistd.h>
#include <vterm.h>

#include "bench/lean_door.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr size_t piece_bytes = 64u << 10;

bool send_all(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

int echo(int fd)
{
    char key;
    while (read(fd, &key, 1) == 1) {
        if (key >= '0' && key <= '9')
            send_all(fd, &key, 1);
        else if (key == '\b')
            send_all(fd, "\b \b", 3);
    }
    return 0;
}

int show(int fd, const char* path, bool mirror)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VTerm* vt = nullptr;
    if (mirror) {
        vt = vterm_new(25, 80);
        vterm_set_utf8(vt, 0);
        vterm_screen_reset(vterm_obtain_screen(vt), 1);
    }
    for (size_t at = 0; at < bytes.size(); at += piece_bytes) {
        size_t size = std::min(piece_bytes, bytes.size() - at);
        if (vt)
            vterm_input_write(vt, bytes.data() + at, size);
        if (!send_all(fd, bytes.data() + at, size))
            return 1;
    }
    char key;
    ssize_t ignored = read(fd, &key, 1);
    (void)ignored;
    if (vt)
        vterm_free(vt);
    return 0;
}

// Plain C: the file read whole, each piece mirrored, encoded and sent.
int lean(int fd, const char* path)
{
    FILE* in = std::fopen(path, "rb");
    if (!in)
        return 1;
    std::fseek(in, 0, SEEK_END);
    long size = std::ftell(in);
    std::rewind(in);
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(size_t(size) + 1));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(2 * piece_bytes));
    static LeanScreen screen;
    lean_reset(&screen);
    if (!bytes || !out || std::fread(bytes, 1, size_t(size), in) != size_t(size) ||
        !send_all(fd, reinterpret_cast<const char*>(lean_telnet_greeting), sizeof lean_telnet_greeting))
        return 1;
    std::fclose(in);
    for (size_t at = 0; at < size_t(size); at += piece_bytes) {
        size_t piece = std::min(piece_bytes, size_t(size) - at);
        lean_write(&screen, bytes + at, piece);
        if (!send_all(fd, reinterpret_cast<const char*>(out), lean_telnet_encode(bytes + at, piece, out)))
            return 1;
    }
    if (write(1, screen.cells, sizeof screen.cells) != ssize_t(sizeof screen.cells))
        return 1;
    char key;
    ssize_t ignored = read(fd, &key, 1);
    (void)ignored;
    std::free(bytes);
    std::free(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "echo") == 0)
        return echo(std::atoi(argv[2]));
    if (argc >= 4 && std::strcmp(argv[1], "show") == 0)
        return show(std::atoi(argv[2]), argv[3], argc >= 5 && std::strcmp(argv[4], "--mirror") == 0);
    if (argc >= 4 && std::strcmp(argv[1], "lean") == 0)
        return lean(std::atoi(argv[2]), argv[3]);
    std::fprintf(stderr,
                 "usage: native_door echo FD | native_door show FD FILE [--mirror] | native_door lean FD FILE\n");
    return 2;
}
