// A telnet line over a socket pair: our side is the machine's line, the
// other is the caller's telnet client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/host/lines.h"

namespace {

// The telnet bytes are kept as strings so that the tests can join them with + into whole commands
// and mix them with data.
const std::string iac = "\xFF";
const std::string will = "\xFB", wont = "\xFC", do_ = "\xFD", dont = "\xFE";
// BINARY is option 0, so its string is built from a count and a character; the literal "\0" would
// convert to an empty string and the option would vanish from each command.
const std::string binary = std::string(1, '\0'), echo = "\x01", sga = "\x03", ttype = "\x18";
const std::string greeting = iac + will + echo + iac + will + sga + iac + will + binary + iac + do_ + binary;

// The test plays the caller on pair[1] while the line owns pair[0]. Both ends run in one thread,
// so the helpers take just what is already waiting and never wait for the other side.
class TelnetLine : public testing::Test {
protected:
    // A test that closes pair[1] itself sets it back to -1, so that TearDown's close fails
    // harmlessly instead of hitting a descriptor number in use again.
    int pair[2] = {-1, -1};
    HostLine line{};

    void SetUp() override { open_line(",telnet"); }

    // Comparing the greeting also drains it, so a later from_line holds only what the test itself
    // caused. With descriptor 7 the setting reads "fd:7,telnet".
    void open_line(const std::string& options)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string error;
        std::string setting = "fd:" + std::to_string(pair[0]) + options;
        ASSERT_TRUE(line_parse(setting.c_str(), line, error)) << error;
        line_open(line);
        ASSERT_TRUE(line.up);
        ASSERT_EQ(from_line(), greeting);
    }

    void TearDown() override
    {
        line_close(line);
        close(pair[1]);
    }

    // What the caller's side has received so far.
    std::string from_line()
    {
        std::string got;
        char buf[256];
        pollfd ready{pair[1], POLLIN, 0};
        // The zero timeout ends the loop once nothing is waiting. A closed peer keeps the socket
        // readable for good, which is why a read of 0 must break out.
        while (poll(&ready, 1, 0) > 0) {
            ssize_t n = read(pair[1], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }

    // The caller sends; the data bytes that come through.
    std::string to_line(const std::string& bytes)
    {
        EXPECT_EQ(write(pair[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        std::string got;
        uint8_t buf[256];
        // Answers to telnet commands go out during line_read, so a test can call from_line
        // straight afterwards without a flush.
        for (size_t n; (n = line_read(line, buf, sizeof buf)) > 0;)
            got.append(reinterpret_cast<char*>(buf), n);
        return got;
    }

    void send(const std::string& bytes)
    {
        for (char c : bytes)
            line_write(line, uint8_t(c));
        line_flush(line);
    }
};

TEST_F(TelnetLine, ReceiverTakesTheCommandsOutOfTheData)
{
    struct Case {
        std::string in, data;
    };
    // The cases share one line and its receiver state. The one ending in CR stands last: the CR is
    // handed over at once, and a NUL or LF opening a next case would be dropped as its second
    // half.
    const Case cases[] = {
        {"a" + iac + iac + "b",
         "a\xFF"
         "b"},
        {iac + iac + iac + iac, "\xFF\xFF"},
        {"x" + iac + "\xF1" + "y", "xy"},                                                          // NOP
        {"s" + iac + "\xFA" + ttype + std::string(1, '\0') + "VT100" + iac + "\xF0" + "t", "st"},  // subnegotiation
        {"\r" + std::string(1, '\0') + "n", "\rn"},
        {"\r\nm", "\rm"},
        {"a\nb\r", "a\nb\r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(to_line(c.in), c.data);
}

TEST_F(TelnetLine, ACommandSplitAcrossReadsIsStillACommand)
{
    // IAC, WILL and the option arrive in three reads, so the line has to remember how far into a
    // command it is. Only the third read completes it and draws the refusal.
    EXPECT_EQ(to_line("a" + iac), "a");
    EXPECT_EQ(to_line(will), "");
    EXPECT_EQ(to_line(ttype + "b"), "b");
    EXPECT_EQ(from_line(), iac + dont + ttype);
}

// Answering a command that changes nothing could make two ends acknowledge each other forever, so
// silence is as much a part of the expected result as the answers.
TEST_F(TelnetLine, NegotiationIsAnsweredOnlyWhenAnOptionChanges)
{
    struct Case {
        std::string peer, answer;
    };
    // The order matters, since each case starts from the options the earlier ones left. The first
    // WILL SGA is granted with DO SGA, and the second gets no answer because nothing changes.
    const Case cases[] = {
        {iac + do_ + echo, ""},  // agrees with our WILL ECHO
        {iac + do_ + echo, ""},
        {iac + do_ + ttype, iac + wont + ttype},
        {iac + will + ttype, iac + dont + ttype},
        {iac + will + echo, iac + dont + echo},  // we echo, the caller does not
        {iac + will + binary, ""},               // agrees with our DO BINARY
        {iac + will + sga, iac + do_ + sga},
        {iac + will + sga, ""},
        {iac + dont + echo, iac + wont + echo},
        {iac + dont + echo, ""},
        {iac + do_ + echo, iac + will + echo},
        {iac + wont + sga, iac + dont + sga},
        {iac + wont + ttype, ""},
    };
    for (const Case& c : cases) {
        // The dot shows that the command took exactly its own three bytes and that data flows
        // again right behind it.
        EXPECT_EQ(to_line(c.peer + "."), ".");
        EXPECT_EQ(from_line(), c.answer);
    }
}

TEST_F(TelnetLine, TransmitterDoublesFfAndPadsCrUntilBinary)
{
    send("a\xFF"
         "b\r\n");
    // FFh is doubled because alone it would start a command. Without binary a CR must be followed
    // by LF or NUL, and each CR is padded as it comes, so CR LF leaves as CR NUL LF.
    EXPECT_EQ(from_line(),
              "a\xFF\xFF"
              "b\r" +
                  std::string(1, '\0') + "\n");
    // This accepts the WILL BINARY of the greeting, so no answer mixes with the data that follows.
    // Binary ends the padding of CR but not the doubling of FFh.
    to_line(iac + do_ + binary);
    send("\xFF\r\n");
    EXPECT_EQ(from_line(), "\xFF\xFF\r\n");
}

TEST_F(TelnetLine, BinaryFromThePeerKeepsLfAfterCr)
{
    // WILL BINARY concerns the caller's direction alone. LF after CR is then data, while a NUL
    // after CR is still dropped.
    to_line(iac + will + binary);
    EXPECT_EQ(to_line("\r\n"), "\r\n");
    EXPECT_EQ(to_line("\r" + std::string(1, '\0')), "\r");
}

TEST_F(TelnetLine, ThePeerLeavingIsCarrierLoss)
{
    EXPECT_TRUE(line_carrier(line));
    EXPECT_TRUE(line_cts(line));
    close(pair[1]);
    pair[1] = -1;
    uint8_t buf[256];
    // The read that meets the end of the stream comes before the carrier check.
    EXPECT_EQ(line_read(line, buf, sizeof buf), 0u);
    EXPECT_FALSE(line_carrier(line));
    // Writing to a socket whose other end is closed raises SIGPIPE by default, which would kill
    // the test program, so getting past this call is the check.
    send("lost");  // nothing breaks
}

// For a caller on a UTF-8 terminal, with the options in either order.
class Utf8TelnetLine : public TelnetLine, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        open_line(GetParam());
        EXPECT_EQ(line.charset.kind, line_utf8);
    }
};

TEST_P(Utf8TelnetLine, TranslatesBothWaysAroundTelnet)
{
    send("\xc9\xcd\xff\r");
    // Translation comes before telnet on the way out: FFh has become C2h A0h by then, and the CR
    // is still padded.
    EXPECT_EQ(from_line(), "\u2554\u2550\u00a0\r" + std::string(1, '\0')) << "no FFh to double once translated";
    // On the way in telnet comes first: the NOP is taken out, and C3h and A9h meet as one
    // character, 82h in CP437.
    EXPECT_EQ(to_line("\xc3" + iac + "\xf1" + "\xa9"), "\x82") << "a telnet NOP inside a character";
    EXPECT_EQ(to_line(iac + iac), "?") << "FFh is no UTF-8";
}

TEST_P(Utf8TelnetLine, ACharacterSplitAcrossReadsComesWholeAndHoldsNothingElseUp)
{
    EXPECT_EQ(to_line("ok\xe2"), "ok");
    EXPECT_EQ(to_line("\x95\x94"), "\xc9");
    EXPECT_EQ(to_line("\xe2\x95"), "");
    // The 1 cannot continue E2h 95h, so the held bytes become one question mark, followed by the
    // key in the same read.
    EXPECT_EQ(to_line("1"), "?1") << "a key after a broken character comes at once";
}

TEST_P(Utf8TelnetLine, BackspaceAsDelArrivesAsBs)
{
    EXPECT_EQ(to_line("12\x7f"), "12\b");
}

// Each Utf8TelnetLine test runs once per option string, so the order of the options cannot matter
// unnoticed.
INSTANTIATE_TEST_SUITE_P(Options, Utf8TelnetLine, testing::Values(",telnet,utf8", ",utf8,telnet"));

// The replies a terminal sends on its own, on any line.
TEST_F(TelnetLine, TerminalRepliesNeverReachThePc)
{
    // The digits stand between the replies: "1234" shows that each reply is removed whole and that
    // no neighbouring key goes with it.
    EXPECT_EQ(to_line("1\x1b[24;80R2\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c3\x1b[>41;351;0c\x1b[0n4"), "1234");
    EXPECT_EQ(to_line("5\x1b[12"), "5") << "a reply split across reads";
    EXPECT_EQ(to_line(";3R6"), "6");
    // The last one resembles a cursor report but has one number instead of two, so it passes.
    EXPECT_EQ(to_line("\x1b[A\x1b[11~\x1b[1;5C\x1bOP\x1b[2R"), "\x1b[A\x1b[11~\x1b[1;5C\x1bOP\x1b[2R")
        << "keys pass as they came";
    EXPECT_EQ(to_line("\x1b\x1b[A"), "\x1b\x1b[A");
    // This stands last because the ESC stays held in the line and would run into the input of a
    // further check.
    EXPECT_EQ(to_line("\x1b"), "") << "a lone ESC waits a moment for what may follow";
}

TEST_F(TelnetLine, BackspaceAsDelStaysDelOnABbsTerminalsLine)
{
    EXPECT_EQ(to_line("9\x7f"), "9\x7f");
}

TEST_F(TelnetLine, DroppingDtrHangsUp)
{
    send("bye");
    line_set_dtr(line, false);
    EXPECT_FALSE(line_carrier(line));
    EXPECT_EQ(from_line(), "bye");
    char buf[4];
    // A result of 0 is the end of the stream. The test's end is a blocking socket, so this read
    // would hang if the line had not hung up.
    EXPECT_EQ(read(pair[1], buf, sizeof buf), 0);
}

// An inherited terminal as the line, as a telnet daemon's pty is the
// door's: raw and non-blocking for the call, its own settings back at the end.
class TerminalLine : public testing::Test {
protected:
    int master = -1, slave = -1;
    termios given{};
    HostLine line{};

    void SetUp() override
    {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        // The settings must be read before the line touches the terminal, as they are the measure
        // for what it gives back.
        ASSERT_EQ(tcgetattr(slave, &given), 0);
        std::string error;
        // The line's own descriptor of the terminal, as a child inherits it;
        // the test looks at it through its own.
        std::string setting = "fd:" + std::to_string(dup(slave));
        ASSERT_TRUE(line_parse(setting.c_str(), line, error)) << error;
        ASSERT_TRUE(line_prepare(line, error)) << error;
        line_open(line);
        ASSERT_TRUE(line.up);
    }

    void TearDown() override
    {
        // Some tests have closed the line already, so line_close has to stand a second call.
        line_close(line);
        close(slave);
        close(master);
    }

    termios now() const
    {
        termios t{};
        // On Linux the master side reports the settings of the slave.
        tcgetattr(master, &t);
        return t;
    }

    void expect_given_back() const
    {
        termios t = now();
        EXPECT_EQ(t.c_lflag, given.c_lflag);
        EXPECT_EQ(t.c_iflag, given.c_iflag);
        EXPECT_EQ(t.c_oflag, given.c_oflag);
        EXPECT_EQ(t.c_cflag, given.c_cflag);
        // The line's descriptor is a dup of slave and shares its status flags, so O_NONBLOCK set
        // through one is visible through the other.
        EXPECT_FALSE(fcntl(slave, F_GETFL) & O_NONBLOCK) << "blocking again, as whoever handed it over has it";
    }
};

TEST_F(TerminalLine, IsRawForTheCall)
{
    termios t = now();
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG)) << "keys come one by one, unechoed";
    EXPECT_FALSE(t.c_oflag & OPOST) << "the door's LF CR goes out as it is";
    EXPECT_EQ(t.c_cflag, given.c_cflag) << "the control settings stay as given";
    ASSERT_EQ(write(master, "5", 1), 1);
    uint8_t buf[256];
    pollfd ready{line.fd, POLLIN, 0};
    // In line mode a key without Enter would not make the terminal readable, and this poll would
    // time out after a second.
    ASSERT_EQ(poll(&ready, 1, 1000), 1);
    EXPECT_EQ(line_read(line, buf, sizeof buf), 1u) << "without Enter";
    ready = {master, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "no echo from the terminal";
}

TEST_F(TerminalLine, GetsItsSettingsBackAtTheEnd)
{
    line_close(line);
    expect_given_back();
}

TEST_F(TerminalLine, GetsItsSettingsBackWhenTheProcessDiesOfASignal)
{
    // The function takes no line, so it must find the terminal by itself. The line is still open
    // here, and TearDown closes it afterwards.
    lines_give_back_inherited();
    expect_given_back();
}

TEST_F(TerminalLine, IsOneOfTheProcesssStreamsWhenItIsTheSameTerminal)
{
    int saved = dup(2);
    // Opening by name gives a descriptor unrelated to the line's, so the match must rest on the
    // terminal itself. O_NOCTTY keeps it from becoming the test's controlling terminal.
    int again = open(ttyname(slave), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    EXPECT_FALSE(line_is_stream(line, 2));
    dup2(again, 2);
    EXPECT_TRUE(line_is_stream(line, 2)) << "the same terminal, opened again";
    dup2(saved, 2);
    close(saved);
    close(again);
    EXPECT_FALSE(line_is_stream(line, 2));
}

TEST(LineStreams, StdioIsTheProcesssInputAndOutputAndASocketIsNone)
{
    HostLine line{};
    std::string error;
    ASSERT_TRUE(line_parse("stdio", line, error));
    EXPECT_TRUE(line_is_stream(line, 0));
    EXPECT_TRUE(line_is_stream(line, 1));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string setting = "fd:" + std::to_string(pair[0]);
    ASSERT_TRUE(line_parse(setting.c_str(), line, error));
    for (int stream : {0, 1, 2})
        EXPECT_FALSE(line_is_stream(line, stream)) << stream;
    // This line is parsed but never opened, so the test closes both ends itself.
    close(pair[0]);
    close(pair[1]);
}

// A socket line whose caller left is closed when the glue looks at it, so
// that whoever handed it over sees the end too.
TEST_F(TelnetLine, ALineThatWentDownIsClosed)
{
    close(pair[1]);
    pair[1] = -1;
    uint8_t buf[256];
    line_read(line, buf, sizeof buf);
    // The number is saved first because line_end_if_down sets line.fd to -1, and the check below
    // needs the old one.
    int fd = line.fd;
    line_end_if_down(line);
    EXPECT_EQ(line.fd, -1);
    EXPECT_LT(fcntl(fd, F_GETFD), 0) << "the descriptor is closed";
}

}  // namespace
