#include "machine/host/process_io.h"

#include <errno.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/host/cp437.h"
#include "machine/host/utf8.h"

namespace {

bool kept_off[3];  // the standard streams that are the caller's line

void write_all(int fd, const char* bytes, size_t count)
{
    if (kept_off[fd])
        return;
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += written;
        count -= size_t(written);
    }
}

bool locale_is_utf8()
{
    // Copied, because the next setlocale call may overwrite the string behind the returned
    // pointer.
    std::string saved = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "");
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

// A terminal that shows UTF-8 gets the program's CP437 as the glyphs it
// means; a file or a pipe (a BBS's log) keeps the exact bytes.
bool shows_utf8(int fd)
{
    static int known[3] = {-1, -1, -1};
    if (known[fd] < 0)
        known[fd] = isatty(fd) && locale_is_utf8();
    return known[fd] == 1;
}

void write_cp437(int fd, const char* bytes, size_t count)
{
    if (!shows_utf8(fd)) {
        write_all(fd, bytes, count);
        return;
    }
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // Bytes below 80h pass unchanged, so line ends and escape sequences keep working; 82h (é)
        // becomes C3h A9h.
        uint8_t b = uint8_t(bytes[i]);
        uint8_t glyph[utf8_max_length];
        size_t n = b < 0x80 ? (glyph[0] = b, 1) : utf8_encode(cp437_to_unicode(b), glyph);
        text.append(reinterpret_cast<char*>(glyph), n);
    }
    write_all(fd, text.data(), text.size());
}

}  // namespace

void process_write_stdout(const char* bytes, size_t count)
{
    write_cp437(STDOUT_FILENO, bytes, count);
}

void process_write_stderr(const char* bytes, size_t count)
{
    write_cp437(STDERR_FILENO, bytes, count);
}

void process_report(const std::string& line)
{
    std::string text = line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
}

void process_keep_off(int stream)
{
    kept_off[stream] = true;
}

int process_read_stdin_byte()
{
    unsigned char byte;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1)
        return byte;
    // An interrupted read is not the end of input; zero bytes or another error is.
    if (got < 0 && errno == EINTR)
        return process_input_interrupted;
    return process_input_end;
}

void process_exit(int status)
{
    // std::exit runs its handlers before it flushes stdio, so buffered text is pushed out ahead of
    // them.
    std::fflush(nullptr);
    std::exit(status);
}
