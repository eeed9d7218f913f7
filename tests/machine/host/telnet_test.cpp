// The telnet receiver on its own: what each byte completes.
#include <gtest/gtest.h>

#include <string>

#include "machine/host/telnet.h"

namespace {

struct Received {
    std::string data;
    std::string events;  // one letter per token that is no data: n(egotiation), s(ubnegotiation), c(ommand)
    std::string sub;     // the last subnegotiation: its option, then its parameters
    bool sub_cut = false;
};

Received receive(const std::string& bytes)
{
    // One receiver lives across the whole string, because a command or subnegotiation is spread
    // over several bytes and its state has to carry from call to call.
    TelnetReceiver r{};
    Received got;
    for (char c : bytes) {
        TelnetToken t = telnet_receive(r, uint8_t(c));
        switch (t.kind) {
        case telnet_data: got.data += char(t.byte); break;
        case telnet_negotiation: got.events += 'n'; break;
        case telnet_command: got.events += 'c'; break;
        case telnet_subnegotiation:
            got.events += 's';
            // The parameters are copied from the receiver's own buffer as soon as the token is
            // reported, and by length, since they may hold a NUL.
            got.sub = std::string(1, char(t.option)) + std::string(reinterpret_cast<const char*>(r.sub), r.sub_length);
            got.sub_cut = r.sub_cut;
            break;
        default: break;
        }
    }
    return got;
}

const std::string iac = "\xFF", sb = "\xFA", se = "\xF0", ttype = "\x18";

TEST(TelnetReceiver, TellsDataCommandsAndSubnegotiationsApart)
{
    struct Case {
        std::string in, data, events, sub;
    };
    // FDh 01h after IAC counts as one negotiation. Inside a subnegotiation a doubled IAC gives one
    // FFh, and the command F1h vanishes without a 'c'. CR NUL and CR LF both come out as a lone
    // CR.
    const Case cases[] = {
        {"a" + iac + "\xFD\x01" + "b", "ab", "n", ""},
        {iac + "\xF1" + "x", "x", "c", ""},
        {iac + sb + ttype + std::string(1, '\0') + "XTERM" + iac + se + "y", "y", "s", ttype + '\0' + "XTERM"},
        {iac + sb + ttype + "a" + iac + iac + "b" + iac + "\xF1" + "c" + iac + se, "", "s", ttype + "a\xFF" + "bc"},
        {"\r" + std::string(1, '\0') + "\r\n", "\r\r", "", ""},
    };
    for (const Case& c : cases) {
        Received got = receive(c.in);
        EXPECT_EQ(got.data, c.data);
        EXPECT_EQ(got.events, c.events);
        EXPECT_EQ(got.sub, c.sub);
    }
}

TEST(TelnetReceiver, KeepsNoMoreOfASubnegotiationThanItHasRoomFor)
{
    // The surplus is dropped but still read through to IAC SE, so "z" is data again.
    Received got = receive(iac + sb + ttype + std::string(100000, 'N') + iac + se + "z");
    EXPECT_EQ(got.events, "s");
    EXPECT_EQ(got.sub, ttype + std::string(telnet_sub_kept, 'N'));
    EXPECT_TRUE(got.sub_cut);
    EXPECT_EQ(got.data, "z");
}

}  // namespace
