// Telnet on a caller's connection: the receiver, which takes commands and
// subnegotiations out of the data one byte at a time and touches no
// descriptor, and the options a host line agrees to. The front door's
// caller detection uses the same receiver with answers of its own.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t telnet_iac = 255;
constexpr uint8_t telnet_dont = 254;
constexpr uint8_t telnet_do = 253;
constexpr uint8_t telnet_wont = 252;
constexpr uint8_t telnet_will = 251;
constexpr uint8_t telnet_sb = 250;
constexpr uint8_t telnet_se = 240;
constexpr uint8_t telnet_code_binary = 0;
constexpr uint8_t telnet_code_echo = 1;
constexpr uint8_t telnet_code_sga = 3;
constexpr uint8_t telnet_code_ttype = 24;

// What a received byte completed.
enum TelnetTokenKind : uint8_t {
    telnet_nothing,         // inside a command, or the filler of a line end
    telnet_data,            // byte: the peer's data
    telnet_negotiation,     // byte: WILL, WONT, DO or DONT; option
    telnet_subnegotiation,  // option; its parameters in the receiver's sub
    telnet_command,         // byte: another command (NOP, GA, AYT, ...)
};

struct TelnetToken {
    TelnetTokenKind kind;
    uint8_t byte;
    uint8_t option;
};

// A subnegotiation's parameters are kept up to this length and the rest is
// dropped, so that no peer makes the receiver grow.
constexpr size_t telnet_sub_kept = 64;

struct TelnetReceiver {
    uint8_t phase;
    uint8_t verb;
    bool after_cr;  // a NUL, or an LF outside binary, after CR is the NVT's line end
    bool binary;    // the peer sends binary: LF after CR is data
    uint8_t sub_option;
    uint8_t sub_length;
    bool sub_cut;  // parameters beyond telnet_sub_kept were dropped
    uint8_t sub[telnet_sub_kept];
};

TelnetToken telnet_receive(TelnetReceiver& receiver, uint8_t byte);

// One side of an option, as RFC 1143 keeps it (without the queue bit: a host
// line never changes its mind while a request is out).
enum TelnetOptionState : uint8_t { tn_no, tn_yes, tn_want_yes };

// The options a host line speaks: ECHO and SUPPRESS-GO-AHEAD on its side,
// BINARY on both.
enum TelnetOption : uint8_t { tn_opt_binary, tn_opt_echo, tn_opt_sga, tn_opt_count };

struct TelnetLineState {
    TelnetReceiver receiver;
    TelnetOptionState ours[tn_opt_count];    // we WILL
    TelnetOptionState theirs[tn_opt_count];  // the peer WILL
};

constexpr size_t telnet_greeting_size = 12;
constexpr size_t telnet_answer_max = 3;

// Character at a time and eight bits clean: we offer to echo, to suppress
// go-ahead and to send binary, and ask the peer to send binary.
void telnet_line_greet(TelnetLineState& state, uint8_t out[telnet_greeting_size]);
// The answer to the peer's WILL, WONT, DO or DONT (none, or one command in
// out): agreed to, or refused, only when it changes an option's state, so
// that the two sides never loop.
size_t telnet_line_answer(TelnetLineState& state, uint8_t verb, uint8_t option, uint8_t out[telnet_answer_max]);
