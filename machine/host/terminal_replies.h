// The replies a caller's terminal sends on its own, asked or not (a cursor
// position report ESC[r;cR, device attributes ESC[?...c and ESC[>...c, a
// device status ESC[0n or ESC[3n), taken out of what the caller types, so
// that no reply is ever taken for keys. A reply may come split across reads:
// what may still become one is held until it is one, until it is not (then
// it passes as it came, as do the escape sequences of keys), or until its
// rest is overdue.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t terminal_reply_held_max = 64;
constexpr int64_t terminal_reply_rest_wait_us = 500000;

struct TerminalReplies {
    uint8_t held[terminal_reply_held_max];
    size_t count;
    int64_t since_us;
};

// The caller's bytes received at now_us without the replies, into out (room
// for count + terminal_reply_held_max).
size_t terminal_replies_filter(TerminalReplies& replies, const uint8_t* bytes, size_t count, uint8_t* out,
                               int64_t now_us);
// At now_us: what is held and overdue, into out (room for
// terminal_reply_held_max); 0 while nothing is.
size_t terminal_replies_release_due(TerminalReplies& replies, int64_t now_us, uint8_t* out);
