// A viewer of a machine's console on its socket, for tests in the same
// process as the machine: what the machine has sent so far is taken without
// waiting, since the machine only sends while it runs.
#pragma once
#include <cstdint>
#include <string>

#include "machine/host/console_protocol.h"

struct TestViewer {
    int fd = -1;
    ConsoleView view{};
    bool closed = false;   // the machine ended the connection
    bool garbled = false;  // it sent what a viewer cannot follow

    TestViewer() = default;
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;
    ~TestViewer();
};

// False when the socket does not take the connection.
bool viewer_connect(TestViewer& v, const std::string& path);
// For a machine in another process that is still starting: tries again until
// the socket takes the connection or the time is up.
bool viewer_connect_waiting(TestViewer& v, const std::string& path, int timeout_ms);
void viewer_send_raw(TestViewer& v, const std::string& bytes);
void viewer_send_key(TestViewer& v, uint8_t scan, uint8_t character);
void viewer_release(TestViewer& v);
// Takes in everything that has arrived.
void viewer_take(TestViewer& v);
// For a machine in another process: takes in what arrives until the hello
// has come (true), the connection closed or the time is up.
bool viewer_wait_greeted(TestViewer& v, int timeout_ms);
void viewer_close(TestViewer& v);
// The cell at row and column from 1: character, attribute.
uint8_t viewer_char(const TestViewer& v, int row, int col);
std::string viewer_row_text(const TestViewer& v, int row);
