#include "tests/support/console_viewer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

void viewer_send_raw(TestViewer& v, const std::string& bytes)
{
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
            v.garbled = v.garbled || !console_view_feed(v.view, bytes, size_t(n));
            continue;
        }
        v.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        if (!v.closed)
            return;
    }
}

void viewer_close(TestViewer& v)
{
    if (v.fd >= 0)
        close(v.fd);
    v.fd = -1;
}

uint8_t viewer_char(const TestViewer& v, int row, int col)
{
    return v.view.screen[((row - 1) * paint_columns + col - 1) * 2];
}

std::string viewer_row_text(const TestViewer& v, int row)
{
    std::string text;
    for (int col = 1; col <= paint_columns; ++col)
        text += char(viewer_char(v, row, col));
    return text;
}
