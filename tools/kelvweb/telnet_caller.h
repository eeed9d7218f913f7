// The telnet side of a caller calling from a web page: kelvweb dials the
// front door as that caller's terminal would, a UTF-8 terminal of 80 x 25.
#pragma once
#include <cstdint>
#include <string>

#include "machine/host/telnet.h"

constexpr uint8_t telnet_code_naws = 31;

struct TelnetCaller {
    TelnetReceiver receiver{};
    bool we_will[256] = {};    // options on our side agreed
    bool they_will[256] = {};  // options on the front door's side agreed
    std::string terminal_type = "xterm";
};

// What the front door sent: the screen's bytes into screen, and our answers to
// its negotiation into answers.
void telnet_caller_receive(TelnetCaller& caller, const uint8_t* bytes, size_t count, std::string& screen,
                           std::string& answers);

// The caller's typed bytes as telnet data (IAC doubled; a lone CR followed by
// NUL unless we send binary).
std::string telnet_caller_send(const TelnetCaller& caller, const std::string& typed);
