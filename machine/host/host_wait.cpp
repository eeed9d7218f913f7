#include "machine/host/host_wait.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "machine/host/terminal.h"

namespace {

std::vector<int> watched;

}  // namespace

void host_wait_watch(int fd) {
    if (std::find(watched.begin(), watched.end(), fd) == watched.end()) watched.push_back(fd);
}

void host_wait_unwatch(int fd) {
    watched.erase(std::remove(watched.begin(), watched.end(), fd), watched.end());
}

// A signal ends the wait early (EINTR); the caller's next entry point acts on it.
void host_wait(int64_t timeout_us) {
    std::vector<pollfd> fds;
    if (int terminal = terminal_input_fd(); terminal >= 0) fds.push_back({terminal, POLLIN, 0});
    for (int fd : watched) fds.push_back({fd, POLLIN, 0});
    int64_t timeout_ms = std::clamp<int64_t>((timeout_us + 999) / 1000, 0, INT_MAX);
    poll(fds.data(), fds.size(), int(timeout_ms));
}
