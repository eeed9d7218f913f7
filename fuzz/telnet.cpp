// The telnet receiver of a host line (KELV_FUZZ_LINE_OPTIONS: alone, or
// before the UTF-8 decoder) on any bytes from the caller: no more data comes
// out than went in, and what the line answers is whole option commands (IAC,
// WILL/WONT/DO/DONT, option), never more than it was asked.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz/fuzz_target.h"
#include "machine/host/lines.h"

namespace {

constexpr uint8_t iac = 255;
constexpr uint8_t will = 251, dont = 254;
constexpr size_t greeting_size = 12;

std::string drain(int fd)
{
    std::string got;
    char buf[4096];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 0) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

bool whole_commands(const std::string& answers)
{
    if (answers.size() % 3 != 0)
        return false;
    for (size_t i = 0; i < answers.size(); i += 3) {
        if (uint8_t(answers[i]) != iac || uint8_t(answers[i + 1]) < will || uint8_t(answers[i + 1]) > dont)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int pair[2];
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair");
    auto line = std::make_unique<HostLine>();
    std::string error;
    std::string setting = "fd:" + std::to_string(pair[0]) + KELV_FUZZ_LINE_OPTIONS;
    fuzz_check(line_parse(setting.c_str(), *line, error), "the setting parses");
    line_open(*line);
    fuzz_check(line->up && drain(pair[1]).size() == greeting_size, "the line greets");

    fuzz_check(write(pair[1], data, size) == ssize_t(size), "the caller's bytes are sent");
    size_t data_bytes = 0;
    uint8_t buf[256];
    for (size_t n; (n = line_read(*line, buf, sizeof buf)) > 0;)
        data_bytes += n;
    std::string answers = drain(pair[1]);
    fuzz_check(data_bytes <= size, "no more data than was sent");
    fuzz_check(whole_commands(answers), "the answers are option commands");
    fuzz_check(answers.size() <= size, "no more answers than were asked");

    line_close(*line);
    close(pair[1]);
    return 0;
}
