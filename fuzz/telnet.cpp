// The telnet receiver of a host line on any bytes from the caller, driven
// directly: no more data comes out than went in, a subnegotiation never
// holds more than the receiver keeps, and what the line answers is whole
// option commands (IAC, WILL/WONT/DO/DONT, option), never more than it was
// asked. With KELV_FUZZ_UTF8 the data goes on through the UTF-8 decoder of a
// utf8 line and the filter of the terminal's replies, which give at most one
// byte per byte they took.
#include <cstdint>

#include "fuzz/fuzz_target.h"
#include "machine/host/line_charset.h"
#include "machine/host/telnet.h"
#include "machine/host/terminal_replies.h"

namespace {

bool whole_command(const uint8_t* answer, size_t n)
{
    return n == 0 ||
        (n == telnet_answer_max && answer[0] == telnet_iac && answer[1] >= telnet_will && answer[1] <= telnet_dont);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TelnetLineState telnet{};
    uint8_t greeting[telnet_greeting_size];
    telnet_line_greet(telnet, greeting);
    size_t data_bytes = 0;
    size_t negotiations = 0;
    size_t answers = 0;
    LineCharset charset{};
    charset.kind = line_utf8;
    TerminalReplies replies{};
    size_t decoded = 0;
    for (size_t i = 0; i < size; ++i) {
        TelnetToken token = telnet_receive(telnet.receiver, data[i]);
        fuzz_check(telnet.receiver.sub_length <= telnet_sub_kept, "a subnegotiation stays within what is kept");
        if (token.kind == telnet_negotiation) {
            uint8_t answer[telnet_answer_max];
            size_t n = telnet_line_answer(telnet, token.byte, token.option, answer);
            fuzz_check(whole_command(answer, n), "the answers are option commands");
            negotiations++;
            answers += n != 0;
        }
        if (token.kind != telnet_data)
            continue;
        data_bytes++;
#ifdef KELV_FUZZ_UTF8
        uint8_t out[2];
        uint8_t kept[2 + terminal_reply_held_max];
        int64_t now_us = int64_t(i) * 1000;
        size_t n = line_charset_receive(charset, &token.byte, 1, out, now_us);
        decoded += terminal_replies_filter(replies, out, n, kept, now_us);
#endif
    }
    uint8_t rest[terminal_reply_held_max];
    decoded += line_charset_give_up_due(charset, INT64_MAX, rest);
    decoded += terminal_replies_release_due(replies, INT64_MAX, rest);
    fuzz_check(data_bytes <= size, "no more data than was sent");
    fuzz_check(answers <= negotiations, "no more answers than were asked");
    fuzz_check(decoded <= data_bytes, "the decoder gives no more than it took");
    return 0;
}
