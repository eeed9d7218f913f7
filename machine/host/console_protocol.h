// The messages of the sysop console on its socket (docs/CONSOLE_PROTOCOL.md):
// each is a type byte, a 16-bit little-endian payload length and the payload.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/host/screen_paint.h"

constexpr uint8_t console_protocol_version = 1;
constexpr size_t console_header_bytes = 3;
constexpr size_t console_payload_max = 2 + paint_bytes;  // every cell at once

// From the machine to a viewer.
constexpr uint8_t console_msg_hello = 0x01;   // "KELV", version, columns, rows
constexpr uint8_t console_msg_cells = 0x02;   // first cell (u16), then character and attribute pairs
constexpr uint8_t console_msg_cursor = 0x03;  // row, column (from 0), visible, start and end scan line
constexpr uint8_t console_msg_bell = 0x04;
constexpr uint8_t console_msg_keyboard = 0x05;  // who holds the keyboard
constexpr uint8_t console_msg_frame = 0x06;     // the screen as told so far was the machine's at one moment
// From a viewer to the machine.
constexpr uint8_t console_msg_key = 0x81;      // scan code, character
constexpr uint8_t console_msg_release = 0x82;  // the keyboard is given back

enum ConsoleKeyboard : uint8_t {
    console_keyboard_free = 0,
    console_keyboard_yours = 1,
    console_keyboard_taken = 2,  // another viewer holds it
};

struct ConsoleMessage {
    uint8_t type;
    const uint8_t* payload;
    size_t length;
};

// The first whole message of bytes: the bytes it takes, 0 when it is not all
// there yet, -1 when its length is beyond any message's.
long console_next_message(const uint8_t* bytes, size_t count, ConsoleMessage& message);

void console_put_message(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, size_t length);
void console_put_hello(std::vector<uint8_t>& out);
void console_put_cells(std::vector<uint8_t>& out, int first, const uint8_t* cells, int count);
void console_put_cursor(std::vector<uint8_t>& out, const TerminalCursor& cursor);
void console_put_key(std::vector<uint8_t>& out, uint8_t scan, uint8_t character);

// A viewer's picture of the machine's console, built from its messages.
struct ConsoleView {
    bool greeted;  // the hello of version 1 came
    uint8_t screen[paint_bytes];
    TerminalCursor cursor;
    ConsoleKeyboard keyboard;
    uint64_t frames;  // frame ends so far
    uint64_t bells;
    std::vector<uint8_t> pending;  // a message not yet whole
};

// False when the bytes are not what a viewer of this version can follow.
bool console_view_feed(ConsoleView& view, const uint8_t* bytes, size_t count);
