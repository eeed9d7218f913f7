#include "tools/kelvweb/telnet_caller.h"

namespace {

constexpr uint8_t ttype_is = 0, ttype_send = 1;
constexpr int columns = 80, rows = 25;

std::string command(uint8_t verb, uint8_t option)
{
    return {char(telnet_iac), char(verb), char(option)};
}

std::string subnegotiation(uint8_t option, const std::string& parameters)
{
    std::string out = {char(telnet_iac), char(telnet_sb), char(option)};
    for (char c : parameters) {
        out += c;
        if (uint8_t(c) == telnet_iac)
            out += c;
    }
    return out + std::string{char(telnet_iac), char(telnet_se)};
}

std::string window_size()
{
    return subnegotiation(telnet_code_naws, {0, char(columns), 0, char(rows)});
}

bool we_offer(uint8_t option)
{
    return option == telnet_code_ttype || option == telnet_code_naws || option == telnet_code_binary;
}

bool we_accept(uint8_t option)
{
    return option == telnet_code_echo || option == telnet_code_sga || option == telnet_code_binary;
}

// Agreed or refused only when an option's state changes, so that the two
// sides never loop.
void negotiate(TelnetCaller& c, uint8_t verb, uint8_t option, std::string& answers)
{
    if (verb == telnet_do || verb == telnet_dont) {
        bool wanted = verb == telnet_do && we_offer(option);
        if (wanted != c.we_will[option] || (verb == telnet_do && !wanted)) {
            answers += command(wanted ? telnet_will : telnet_wont, option);
            if (wanted && option == telnet_code_naws)
                answers += window_size();
        }
        c.we_will[option] = wanted;
        return;
    }
    bool wanted = verb == telnet_will && we_accept(option);
    if (wanted != c.they_will[option] || (verb == telnet_will && !wanted))
        answers += command(wanted ? telnet_do : telnet_dont, option);
    c.they_will[option] = wanted;
}

}  // namespace

void telnet_caller_receive(TelnetCaller& caller, const uint8_t* bytes, size_t count, std::string& screen,
                           std::string& answers)
{
    // The screen's line ends are passed on as they come: CR LF is the NVT's
    // new line, and the terminal needs both.
    caller.receiver.binary = true;
    for (size_t i = 0; i < count; ++i) {
        TelnetToken t = telnet_receive(caller.receiver, bytes[i]);
        if (t.kind == telnet_data)
            screen += char(t.byte);
        else if (t.kind == telnet_negotiation)
            negotiate(caller, t.byte, t.option, answers);
        else if (t.kind == telnet_subnegotiation && t.option == telnet_code_ttype && caller.receiver.sub_length >= 1 &&
                 caller.receiver.sub[0] == ttype_send)
            answers += subnegotiation(telnet_code_ttype, char(ttype_is) + caller.terminal_type);
    }
}

std::string telnet_caller_send(const TelnetCaller& caller, const std::string& typed)
{
    bool binary = caller.we_will[telnet_code_binary];
    std::string out;
    for (size_t i = 0; i < typed.size(); ++i) {
        out += typed[i];
        if (uint8_t(typed[i]) == telnet_iac)
            out += typed[i];
        else if (typed[i] == '\r' && !binary && (i + 1 == typed.size() || typed[i + 1] != '\n'))
            out += '\0';
    }
    return out;
}
