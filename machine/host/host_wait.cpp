#include "machine/host/host_wait.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "machine/host/terminal.h"

namespace {

std::vector<int> watched;
std::vector<pollfd> polled;  // the last wait's descriptors and what it found

}  // namespace

void host_wait_watch(int fd)
{
    if (std::find(watched.begin(), watched.end(), fd) == watched.end())
        watched.push_back(fd);
}

void host_wait_unwatch(int fd)
{
    watched.erase(std::remove(watched.begin(), watched.end(), fd), watched.end());
}

// A signal ends the wait early (EINTR); the caller's next entry point acts on it.
void host_wait(int64_t timeout_us)
{
    polled.clear();
    if (int terminal = terminal_input_fd(); terminal >= 0)
        polled.push_back({terminal, POLLIN, 0});
    for (int fd : watched)
        polled.push_back({fd, POLLIN, 0});
    // To the microsecond: a FIFO's time-out is about a millisecond away.
    int64_t us = std::clamp<int64_t>(timeout_us, 0, int64_t(INT_MAX) * 1000);
    timespec timeout{time_t(us / 1000000), long(us % 1000000) * 1000};
    if (ppoll(polled.data(), polled.size(), &timeout, nullptr) <= 0)
        polled.clear();
}

bool host_wait_take_ready(int fd)
{
    for (pollfd& p : polled) {
        if (p.fd != fd || p.revents == 0)
            continue;
        p.revents = 0;
        return true;
    }
    return false;
}
