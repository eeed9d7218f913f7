/*
 * Builds and parses the framed messages exchanged between the machine and a console viewer. The
 * put functions append whole messages to a byte vector. On the viewer's side console_view_feed
 * collects bytes in the view's pending buffer, cuts whole messages from it with
 * console_next_message, and applies each through take. A hello that matches in version and screen
 * size must come first; a malformed message makes the feed return false.
 */
#include "machine/host/console_protocol.h"

#include <cstring>

namespace {

constexpr uint8_t hello_magic[4] = {'K', 'E', 'L', 'V'};
constexpr size_t hello_bytes = 7;
constexpr size_t cursor_bytes = 5;
constexpr int cells_total = paint_rows * paint_columns;

bool take_hello(ConsoleView& view, const ConsoleMessage& m)
{
    // A longer hello is accepted; only its first seven bytes are looked at.
    if (m.length < hello_bytes || std::memcmp(m.payload, hello_magic, sizeof hello_magic) != 0)
        return false;
    if (m.payload[4] != console_protocol_version || m.payload[5] != paint_columns || m.payload[6] != paint_rows)
        return false;
    view.greeted = true;
    return true;
}

bool take_cells(ConsoleView& view, const ConsoleMessage& m)
{
    if (m.length < 2 || m.length % 2 != 0)
        return false;
    int first = m.payload[0] | m.payload[1] << 8;
    // Each cell is two bytes. A payload of 6 bytes with first cell 80 holds 2 cells, which go to
    // bytes 160 to 163 of the screen. The range is checked before the copy, so a message cannot
    // write beyond the screen.
    int count = int(m.length - 2) / 2;
    if (first + count > cells_total)
        return false;
    std::memcpy(view.screen + first * 2, m.payload + 2, size_t(count) * 2);
    return true;
}

bool take_cursor(ConsoleView& view, const ConsoleMessage& m)
{
    if (m.length < cursor_bytes)
        return false;
    view.cursor = {m.payload[0], m.payload[1], m.payload[2] != 0, m.payload[3], m.payload[4]};
    return true;
}

// Types a later version may add are passed over.
bool take(ConsoleView& view, const ConsoleMessage& m)
{
    // Until the greeting succeeds, any other message is an error. Afterwards another hello falls
    // to the default case and changes nothing.
    if (!view.greeted)
        return m.type == console_msg_hello && take_hello(view, m);
    switch (m.type) {
    case console_msg_cells: return take_cells(view, m);
    case console_msg_cursor: return take_cursor(view, m);
    case console_msg_bell: ++view.bells; return true;
    case console_msg_keyboard:
        // Checked before the cast, so keyboard only holds values the enumeration names.
        if (m.length < 1 || m.payload[0] > console_keyboard_taken)
            return false;
        view.keyboard = ConsoleKeyboard(m.payload[0]);
        return true;
    case console_msg_frame: ++view.frames; return true;
    default: return true;
    }
}

void put_header(std::vector<uint8_t>& out, uint8_t type, size_t length)
{
    out.push_back(type);
    out.push_back(uint8_t(length));
    out.push_back(uint8_t(length >> 8));
}

}  // namespace

long console_next_message(const uint8_t* bytes, size_t count, ConsoleMessage& message)
{
    if (count < console_header_bytes)
        return 0;
    size_t length = bytes[1] | size_t(bytes[2]) << 8;
    // Tested before waiting for the payload, so an impossible length is refused at once and the
    // reader does not collect bytes for it.
    if (length > console_payload_max)
        return -1;
    if (count < console_header_bytes + length)
        return 0;
    // The payload points into bytes and is valid only while that memory stays unchanged. A bell,
    // 04 00 00, has no payload and returns 3.
    message = {bytes[0], bytes + console_header_bytes, length};
    return long(console_header_bytes + length);
}

void console_put_message(std::vector<uint8_t>& out, uint8_t type, const uint8_t* payload, size_t length)
{
    put_header(out, type, length);
    out.insert(out.end(), payload, payload + length);
}

void console_put_hello(std::vector<uint8_t>& out)
{
    uint8_t payload[hello_bytes] = {hello_magic[0],           hello_magic[1], hello_magic[2], hello_magic[3],
                                    console_protocol_version, paint_columns,  paint_rows};
    console_put_message(out, console_msg_hello, payload, sizeof payload);
}

void console_put_cells(std::vector<uint8_t>& out, int first, const uint8_t* cells, int count)
{
    // Writes the header itself because the payload comes in two pieces. Three cells give a length
    // of 2 + 6 = 8; the caller keeps first and count within the screen.
    put_header(out, console_msg_cells, 2 + size_t(count) * 2);
    out.push_back(uint8_t(first));
    out.push_back(uint8_t(first >> 8));
    out.insert(out.end(), cells, cells + size_t(count) * 2);
}

void console_put_cursor(std::vector<uint8_t>& out, const TerminalCursor& cursor)
{
    uint8_t payload[cursor_bytes] = {uint8_t(cursor.row), uint8_t(cursor.col), uint8_t(cursor.visible ? 1 : 0),
                                     cursor.start, cursor.end};
    console_put_message(out, console_msg_cursor, payload, sizeof payload);
}

void console_put_key(std::vector<uint8_t>& out, uint8_t scan, uint8_t character)
{
    uint8_t payload[2] = {scan, character};
    console_put_message(out, console_msg_key, payload, sizeof payload);
}

bool console_view_feed(ConsoleView& view, const uint8_t* bytes, size_t count)
{
    view.pending.insert(view.pending.end(), bytes, bytes + count);
    size_t used = 0;
    for (;;) {
        ConsoleMessage m;
        long n = console_next_message(view.pending.data() + used, view.pending.size() - used, m);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (!take(view, m))
            return false;
        // Only the offset moves inside the loop, since m points into pending; the bytes used are
        // erased together at the end. When false is returned they are still there, and earlier
        // messages have already changed the view.
        used += size_t(n);
    }
    view.pending.erase(view.pending.begin(), view.pending.begin() + long(used));
    return true;
}
