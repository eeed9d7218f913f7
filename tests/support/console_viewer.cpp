/*
 * Plays a viewer on a machine's Unix-domain socket: it connects, sends keys and messages, and
 * feeds the received bytes into a ConsoleView whose screen the tests read. The screen moves
 * forward only in viewer_take, which viewer_wait_greeted repeats around a poll with a deadline, so
 * one of them has to run before viewer_char or viewer_row_text can show anything new. A lost
 * connection or a stream that cannot be followed is kept in the viewer's flags instead of being
 * returned.
 */
#include "tests/support/console_viewer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

TestViewer::~TestViewer()
{
    viewer_close(*this);
}

bool viewer_connect(TestViewer& v, const std::string& path)
{
    v.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return v.fd >= 0 && connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool viewer_connect_waiting(TestViewer& v, const std::string& path, int timeout_ms)
{
    constexpr int retry_pause_ms = 10;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (viewer_connect(v, path))
            return true;
        // viewer_connect makes a new socket each time and overwrites fd, so the refused one must
        // be closed here or each retry would leak a descriptor.
        viewer_close(v);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        poll(nullptr, 0, retry_pause_ms);  // the machine is still starting
    }
}

void viewer_send_raw(TestViewer& v, const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    send(v.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void viewer_send_key(TestViewer& v, uint8_t scan, uint8_t character)
{
    std::vector<uint8_t> out;
    console_put_key(out, scan, character);
    viewer_send_raw(v, std::string(out.begin(), out.end()));
}

void viewer_release(TestViewer& v)
{
    std::vector<uint8_t> out;
    console_put_message(out, console_msg_release, nullptr, 0);
    viewer_send_raw(v, std::string(out.begin(), out.end()));
}

void viewer_take(TestViewer& v)
{
    uint8_t bytes[8192];
    while (v.fd >= 0 && !v.closed) {
        ssize_t n = recv(v.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) {
            // Once garbled, the view is fed no more and keeps its last state, but the socket is
            // still emptied so that the end of the connection is noticed.
            v.garbled = v.garbled || !console_view_feed(v.view, bytes, size_t(n));
            continue;
        }
        // Zero bytes means the machine closed its end. The three errors listed only mean nothing
        // to take now, and leave the connection open.
        v.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (!v.closed)
            return;
    }
}

bool viewer_wait_greeted(TestViewer& v, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        viewer_take(v);
        if (v.view.greeted || v.closed || v.fd < 0)
            return v.view.greeted;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{v.fd, POLLIN, 0};
        poll(&ready, 1, int(left.count()));
    }
}

void viewer_close(TestViewer& v)
{
    if (v.fd >= 0)
        close(v.fd);
    // Marks the viewer as closed, so that the destructor's second call does nothing.
    v.fd = -1;
}

uint8_t viewer_char(const TestViewer& v, int row, int col)
{
    // Cells lie row by row, two bytes each with the character first: row 1, column 3 is at index
    // 4, and its attribute at 5.
    return v.view.screen[((row - 1) * paint_columns + col - 1) * 2];
}

std::string viewer_row_text(const TestViewer& v, int row)
{
    std::string text;
    for (int col = 1; col <= paint_columns; ++col)
        text += char(viewer_char(v, row, col));
    return text;
}
