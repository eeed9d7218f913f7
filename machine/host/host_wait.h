// Blocking until there is something to do: bytes on the terminal or on a
// watched descriptor, a signal, or the time-out.
#pragma once
#include <cstdint>

// Descriptors the machine's lines wait on, besides the terminal.
void host_wait_watch(int fd);
void host_wait_unwatch(int fd);
void host_wait(int64_t timeout_us);
// The descriptor had something to read when the last wait ended; asked once.
bool host_wait_take_ready(int fd);
