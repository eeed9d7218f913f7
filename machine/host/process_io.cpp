#include "machine/host/process_io.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

void write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += written;
        count -= size_t(written);
    }
}

}  // namespace

void process_write_stdout(const char* bytes, size_t count) {
    write_all(STDOUT_FILENO, bytes, count);
}

void process_write_stderr(const char* bytes, size_t count) {
    write_all(STDERR_FILENO, bytes, count);
}

void process_report(const std::string& line) {
    std::string text = line + "\n";
    write_all(STDERR_FILENO, text.data(), text.size());
}

int process_read_stdin_byte() {
    unsigned char byte;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) return process_input_interrupted;
    return process_input_end;
}

void process_exit(int status) {
    std::fflush(nullptr);
    std::exit(status);
}
