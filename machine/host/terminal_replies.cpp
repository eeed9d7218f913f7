/*
 * Filters a byte stream one byte at a time, holding at most one escape sequence. Each byte added
 * to the hold has it classified again: a reply is dropped, a bare beginning stays for the next
 * call, and the rest goes out unchanged. A lone Esc leaves only with the next byte or through
 * terminal_replies_release_due, which therefore has to be called regularly.
 */
#include "machine/host/terminal_replies.h"

#include <cstring>

namespace {

constexpr uint8_t esc = 0x1B;

enum class Held { prefix, reply, other };

bool parameter_byte(uint8_t b)
{
    return (b >= '0' && b <= '9') || b == ';';
}

// What the held bytes (ESC first, the newest last) are so far.
Held classify(const uint8_t* p, size_t n)
{
    if (n == 1)
        return Held::prefix;
    if (p[1] != '[')
        return Held::other;
    size_t i = 2;
    uint8_t marker = 0;
    if (i < n && (p[i] == '?' || p[i] == '>'))
        marker = p[i++];
    size_t params = i;
    while (i < n && parameter_byte(p[i]))
        i++;
    if (i == n)
        return Held::prefix;
    const uint8_t* first = p + params;
    size_t length = i - params;
    bool reply = false;
    switch (p[i]) {
    // ESC[12;40R has the parameters 12;40 and is a reply; ESC[R has none and passes.
    case 'R': reply = marker != '>' && length >= 3 && std::memchr(first, ';', length); break;
    case 'c': reply = marker != 0; break;
    case 'n': reply = marker == 0 && length == 1 && (first[0] == '0' || first[0] == '3'); break;
    default: break;
    }
    return reply ? Held::reply : Held::other;
}

size_t release(TerminalReplies& r, uint8_t* out)
{
    size_t n = r.count;
    std::memcpy(out, r.held, n);
    r.count = 0;
    return n;
}

}  // namespace

size_t terminal_replies_filter(TerminalReplies& r, const uint8_t* bytes, size_t count, uint8_t* out, int64_t now_us)
{
    size_t produced = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        if (b == esc) {
            // A new ESC ends the old sequence, which goes out first to keep the order.
            produced += release(r, out + produced);
            // The wait counts from the ESC; later bytes do not extend it.
            r.since_us = now_us;
        } else if (r.count == 0) {
            out[produced++] = b;
            continue;
        }
        r.held[r.count++] = b;
        Held held = classify(r.held, r.count);
        if (held == Held::reply)
            r.count = 0;
        else if (held == Held::other || r.count == terminal_reply_held_max)
            produced += release(r, out + produced);
    }
    return produced;
}

size_t terminal_replies_release_due(TerminalReplies& r, int64_t now_us, uint8_t* out)
{
    if (r.count == 0 || now_us - r.since_us < terminal_reply_rest_wait_us)
        return 0;
    return release(r, out);
}
