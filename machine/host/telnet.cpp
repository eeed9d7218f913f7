/*
 * Decodes telnet one byte at a time and decides option negotiation, leaving all sending to the
 * caller. telnet_receive keeps its place in the receiver's phase, so a command may be split across
 * reads. The caller passes negotiation tokens to telnet_line_answer, which updates the option
 * states and, through receiver.binary, how later line ends are read.
 */
#include "machine/host/telnet.h"

namespace {

enum TelnetPhase : uint8_t { tn_data, tn_iac, tn_option, tn_sub_start, tn_sub, tn_sub_iac };

void keep_sub_byte(TelnetReceiver& r, uint8_t b)
{
    if (r.sub_length < telnet_sub_kept)
        r.sub[r.sub_length++] = b;
    else
        r.sub_cut = true;
}

// Other commands leave after_cr alone, so an LF that follows CR IAC NOP is still the line end's
// filler.
TelnetToken after_iac(TelnetReceiver& r, uint8_t b)
{
    r.phase = tn_data;
    if (b == telnet_iac) {
        r.after_cr = false;
        return {telnet_data, b, 0};
    }
    if (b >= telnet_will && b <= telnet_dont) {
        r.verb = b;
        r.phase = tn_option;
        return {telnet_nothing, 0, 0};
    }
    if (b == telnet_sb) {
        r.phase = tn_sub_start;
        return {telnet_nothing, 0, 0};
    }
    return {telnet_command, b, 0};
}

// IAC IAC inside a subnegotiation is an FFh of its parameters, IAC SE its
// end; another command there is no part of it.
TelnetToken inside_sub(TelnetReceiver& r, uint8_t b)
{
    switch (r.phase) {
    case tn_sub_start:
        // The parameters of the last subnegotiation stay in sub until the next one starts here.
        r.sub_option = b;
        r.sub_length = 0;
        r.sub_cut = false;
        r.phase = tn_sub;
        return {telnet_nothing, 0, 0};
    case tn_sub:
        if (b == telnet_iac)
            r.phase = tn_sub_iac;
        else
            keep_sub_byte(r, b);
        return {telnet_nothing, 0, 0};
    default:
        // Back to the parameters unless SE follows; a doubled IAC keeps one FFh.
        r.phase = tn_sub;
        if (b == telnet_se) {
            r.phase = tn_data;
            return {telnet_subnegotiation, 0, r.sub_option};
        }
        if (b == telnet_iac)
            keep_sub_byte(r, b);
        return {telnet_nothing, 0, 0};
    }
}

int option_of(uint8_t code)
{
    switch (code) {
    case telnet_code_binary: return tn_opt_binary;
    case telnet_code_echo: return tn_opt_echo;
    case telnet_code_sga: return tn_opt_sga;
    default: return -1;
    }
}

size_t command(uint8_t verb, uint8_t option, uint8_t out[telnet_answer_max])
{
    out[0] = telnet_iac;
    out[1] = verb;
    out[2] = option;
    return telnet_answer_max;
}

}  // namespace

TelnetToken telnet_receive(TelnetReceiver& r, uint8_t b)
{
    switch (r.phase) {
    case tn_iac: return after_iac(r, b);
    case tn_option: r.phase = tn_data; return {telnet_negotiation, r.verb, b};
    case tn_sub_start:
    case tn_sub:
    case tn_sub_iac: return inside_sub(r, b);
    default: break;
    }
    if (b == telnet_iac) {
        r.phase = tn_iac;
        return {telnet_nothing, 0, 0};
    }
    // Outside binary CR LF LF gives CR and one LF; a NUL after CR is dropped in binary too.
    bool line_end_filler = r.after_cr && (b == 0 || (b == '\n' && !r.binary));
    r.after_cr = b == '\r';
    return {line_end_filler ? telnet_nothing : telnet_data, b, 0};
}

void telnet_line_greet(TelnetLineState& s, uint8_t out[telnet_greeting_size])
{
    // Marked as requested, so the peer's agreement is not answered again.
    s.ours[tn_opt_echo] = s.ours[tn_opt_sga] = s.ours[tn_opt_binary] = tn_want_yes;
    s.theirs[tn_opt_binary] = tn_want_yes;
    command(telnet_will, telnet_code_echo, out);
    command(telnet_will, telnet_code_sga, out + 3);
    command(telnet_will, telnet_code_binary, out + 6);
    command(telnet_do, telnet_code_binary, out + 9);
}

// DO and DONT concern our side, WILL and WONT the peer's; verb must be one of these four. After
// the greeting, DO ECHO finds tn_want_yes, becomes tn_yes and gets no answer.
size_t telnet_line_answer(TelnetLineState& s, uint8_t verb, uint8_t code, uint8_t out[telnet_answer_max])
{
    bool about_ours = verb == telnet_do || verb == telnet_dont;
    bool enable = verb == telnet_do || verb == telnet_will;
    int option = option_of(code);
    bool supported = option >= 0 && (about_ours || option != tn_opt_echo);
    // An unsupported request is refused, but a WONT or DONT for it needs no reply. The peer's
    // offer to echo gets DONT.
    if (!supported)
        return enable ? command(about_ours ? telnet_wont : telnet_dont, code, out) : 0;
    TelnetOptionState& state = about_ours ? s.ours[option] : s.theirs[option];
    uint8_t answer = about_ours ? (enable ? telnet_will : telnet_wont) : (enable ? telnet_do : telnet_dont);
    bool changes = enable ? state == tn_no : state == tn_yes;
    state = enable ? tn_yes : tn_no;
    // Follows the peer's side alone: from its WILL BINARY on, an LF after CR is data.
    s.receiver.binary = s.theirs[tn_opt_binary] == tn_yes;
    return changes ? command(answer, code, out) : 0;
}
