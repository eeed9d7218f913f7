#include "pc/serial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "machine/board/com_ports.h"
#include "machine/runtime.h"
#include "serial_fixture.h"

namespace {

// The handler in the vector table before the driver hooks it; closing must put it back.
constexpr FarPtr bios_iret = {0xF000, 0xFF53};
constexpr char xon = 0x11;
constexpr char xoff = 0x13;

std::vector<PortAccess> writes(std::initializer_list<std::pair<uint16_t, uint8_t>> list)
{
    std::vector<PortAccess> result;
    for (auto [port, value] : list)
        result.push_back({port, value, true});
    return result;
}

// Lets a byte or two below the FIFO's trigger level reach the ring.
void let_fifo_time_out()
{
    // At 38400 with ten bits per character, the FIFO's timeout of four character times is about 1
    // ms, so 5 ms of virtual time is ample.
    dos_delay(5);
}

using SerialUart = SerialFixture;

TEST_F(SerialUart, OpenProgramsTheUartAndTheController)
{
    machine_test_clear_logs();
    serial_open(port_settings);
    serial_set_port(38400, 8, 0, 1);
    // The order matters: 3F8h and 3F9h mean the divisor only while bit 7 of 3FBh is set, so 83h
    // comes before the divisor and 03h after it. The first write to 3F9h enables the receive
    // interrupt, the second is the divisor's high byte. At 21h, A8h is the mask B8h with bit 4
    // cleared for IRQ 4. The second 03h to 3FBh is the line format's own write.
    EXPECT_EQ(port_writes(),
              writes({{0x3FC, 0x0B},
                      {0x3F9, 0x01},
                      {0x21, 0xA8},
                      {0x3FA, 0xC1},
                      {0x3FB, 0x83},
                      {0x3F8, 0x03},
                      {0x3F9, 0x00},
                      {0x3FB, 0x03},
                      {0x3FB, 0x03}}));
    EXPECT_TRUE(serial_port.port_open);
    EXPECT_EQ(serial_port.saved_vector, bios_iret);
    EXPECT_FALSE(dos_getvect(0x0C) == bios_iret);
    EXPECT_EQ(last_modem_control(1), 0x0B);
}

struct RateCase {
    int32_t rate;
    uint16_t divisor;
};

class UartRate : public SerialFixture, public ::testing::WithParamInterface<RateCase> { };

TEST_P(UartRate, DivisorIsTheClockOverTheRate)
{
    open_port();
    serial_set_baud(GetParam().rate);
    // The divisor is 115200 over the rate. 300 gives 384, or 180h, so 80h goes to 3F8h and 01h to
    // 3F9h; it is the one row whose high byte is not zero.
    uint16_t d = GetParam().divisor;
    EXPECT_EQ(port_writes(),
              writes({{0x3FB, 0x83}, {0x3F8, uint8_t(d & 0xFF)}, {0x3F9, uint8_t(d >> 8)}, {0x3FB, 0x03}}));
}

INSTANTIATE_TEST_SUITE_P(Rates, UartRate,
                         ::testing::Values(RateCase{38400, 3}, RateCase{2400, 48}, RateCase{300, 384},
                                           RateCase{19200, 6}, RateCase{115200, 1}, RateCase{14400, 8}));

TEST_F(SerialUart, RateZeroChangesNothing)
{
    open_port();
    // Zero has no divisor, so the call must return before dividing and before it touches the
    // divisor latch.
    serial_set_baud(0);
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(SerialUart, LineControlFromTheFormat)
{
    struct Case {
        int16_t data, parity, stop;
        int lcr;  // -1: nothing written
    };
    // The value is the data bits less 5, plus 4 for two stop bits, plus 18h for parity 1 or 08h
    // for parity 2. So 7, 2, 2 gives 2 + 8 + 4 = 0Eh. One field out of range is enough to suppress
    // the write.
    const Case cases[] = {{8, 0, 1, 0x03}, {7, 1, 1, 0x1A}, {7, 2, 2, 0x0E}, {5, 0, 2, 0x04},
                          {6, 2, 1, 0x09}, {9, 0, 1, -1},   {4, 0, 1, -1},   {8, 3, 1, -1},
                          {8, -1, 1, -1},  {8, 0, 0, -1},   {8, 0, 3, -1}};
    open_port();
    for (const Case& c : cases) {
        machine_test_clear_logs();
        serial_set_format(c.data, c.parity, c.stop);
        std::vector<PortAccess> expected;
        if (c.lcr >= 0)
            expected = writes({{0x3FB, uint8_t(c.lcr)}});
        EXPECT_EQ(port_writes(), expected) << c.data << c.parity << c.stop;
    }
}

TEST_F(SerialUart, FifoControlFromTheTriggerLevel)
{
    // The level sits in the top two bits and bit 0 enables the FIFO. A level the chip does not
    // have writes 0, which turns the FIFO off.
    const std::pair<int16_t, uint8_t> cases[] = {{1, 0x01}, {4, 0x41}, {8, 0x81}, {14, 0xC1},
                                                 {0, 0x00}, {2, 0x00}, {16, 0x00}};
    open_port();
    for (auto [level, fcr] : cases) {
        machine_test_clear_logs();
        serial_set_fifo(level);
        EXPECT_EQ(port_writes(), writes({{0x3FA, fcr}})) << level;
    }
}

struct IrqCase {
    const char* name;
    int16_t com;
    int16_t irq_argument;
    uint8_t vector;
    uint16_t mask_port;
    uint8_t mask_written;
};

class UartIrq : public SerialFixture, public ::testing::WithParamInterface<IrqCase> { };

TEST_P(UartIrq, VectorAndMaskOfTheIrq)
{
    const IrqCase& c = GetParam();
    start({}, c.com);
    // Set after start, which replaces the settings, and before serial_open, which works out the
    // vector from them.
    port_settings.nonstandard_irq = c.irq_argument;
    // Read after the reset, so it is the handler the driver really finds.
    FarPtr before = dos_getvect(c.vector);
    machine_test_clear_logs();
    serial_open(port_settings);
    EXPECT_EQ(serial_port.irq_vector, c.vector);
    EXPECT_EQ(serial_port.saved_vector, before);
    EXPECT_FALSE(dos_getvect(c.vector) == before);
    EXPECT_EQ(writes_to(c.mask_port), writes({{c.mask_port, c.mask_written}}));
    // IRQs 0 to 7 are masked at 21h and 8 to 15 at A1h.
    uint16_t other = c.mask_port == 0x21 ? 0xA1 : 0x21;
    EXPECT_TRUE(writes_to(other).empty()) << "only the owning controller's mask changes";
}

// An argument of 0 means the port's standard IRQ: 4 for COM1 and COM3, 3 for COM2 and COM4. IRQs
// below 8 use vector 8 + IRQ, the others 70h + IRQ - 8, so IRQ 10 is 72h. Unmasking clears one
// bit: for IRQ 10 bit 2 of FFh, leaving FBh; for IRQ 5 bit 5 of B8h, leaving 98h.
INSTANTIATE_TEST_SUITE_P(
    Ports, UartIrq,
    ::testing::Values(IrqCase{"Com1", 1, 0, 0x0C, 0x21, 0xA8}, IrqCase{"Com2", 2, 0, 0x0B, 0x21, 0xB0},
                      IrqCase{"Com3", 3, 0, 0x0C, 0x21, 0xA8}, IrqCase{"Com4", 4, 0, 0x0B, 0x21, 0xB0},
                      IrqCase{"Com2OnIrq5", 2, 5, 0x0D, 0x21, 0x98}, IrqCase{"Com2OnIrq10", 2, 10, 0x72, 0xA1, 0xFB},
                      IrqCase{"Com1OnIrq8", 1, 8, 0x70, 0xA1, 0xFE}, IrqCase{"Com4OnIrq15", 4, 15, 0x77, 0xA1, 0x7F}),
    [](const ::testing::TestParamInfo<IrqCase>& info) { return std::string(info.param.name); });

TEST_F(SerialUart, ReceiveOnIrq10EndsTheInterruptOnBothControllersSlaveFirst)
{
    // The machine's wiring and the driver's setting must name the same IRQ, or the interrupt
    // reaches a vector the driver has not hooked.
    start({{"KELV_COM2_IRQ", "10"}}, 2);
    port_settings.nonstandard_irq = 10;
    open_port();
    machine_test_modem_send(2, "hi");
    let_fifo_time_out();
    // Two bytes stay below the trigger level of 14, so a single timeout interrupt fetches both and
    // ends once on each controller.
    EXPECT_EQ(port_writes(), writes({{0xA0, 0x20}, {0x20, 0x20}}));
    EXPECT_EQ(take_all(), "hi");
}

TEST_F(SerialUart, ReceiveOnAStandardIrqEndsItOnTheMasterOnly)
{
    open_port();
    machine_test_modem_send(1, "ok");
    let_fifo_time_out();
    // IRQ 4 belongs to the master alone, so a single write to 20h ends it.
    EXPECT_EQ(port_writes(), writes({{0x20, 0x20}}));
    EXPECT_EQ(take_all(), "ok");
}

TEST_F(SerialUart, EmptyRingGivesMinusOneAtOnce)
{
    open_port();
    EXPECT_EQ(serial_rx_ready(), 0);
    EXPECT_EQ(serial_getc(), -1);
    // The virtual clock has not moved since the reset: an empty ring is reported without waiting.
    EXPECT_EQ(machine_test_now_ms(), 0);
}

TEST_F(SerialUart, ReceivedBytesComeInOrderWithoutXonAndXoff)
{
    open_port();
    // The closing FFh shows that a received byte is returned as 255 and is not mistaken for the -1
    // of an empty ring.
    std::string sent = std::string("ab") + xoff + "cd" + xon + "e" + std::string(40, 'f') + "\xFF";
    machine_test_modem_send(1, sent);
    let_fifo_time_out();
    EXPECT_EQ(serial_rx_ready(), 1);
    EXPECT_EQ(take_all(), "abcde" + std::string(40, 'f') + "\xFF");
    EXPECT_FALSE(serial_port.xoff_received) << "bytes after XOFF count as XON";
}

// A telnet client that answers at once: what the caller typed before the
// door opened the port is read once it is open, and what follows is not
// lost either; behind a scripted modem and behind a real line.
class UartEarlyKeys : public SerialFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Stays -1 behind the scripted modem; the other methods go by it to tell the two kinds of line
    // apart.
    int caller = -1;

    void SetUp() override
    {
        if (!GetParam()) {
            start({});
            return;
        }
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        caller = pair[1];
        line = "fd:" + std::to_string(pair[0]);
        machine_test_reset({{"KELV_COM1", line.c_str()}});
        serial_port = SerialPort{};
        port_settings = SerialSettings{};
        port_settings.local = false;
        // Repeats what start does but attaches no scripted modem, as COM1 is the socket here.
        port_settings.port = 1;
    }

    void TearDown() override
    {
        SerialFixture::TearDown();
        if (caller >= 0) {
            // The reset makes the machine let go of its end of the socket before the caller's end
            // is closed.
            machine_test_reset();
            close(caller);
        }
    }

    void type(const std::string& keys)
    {
        if (caller >= 0)
            ASSERT_EQ(write(caller, keys.data(), keys.size()), ssize_t(keys.size()));
        else
            machine_test_modem_send(1, keys);
    }

private:
    std::string line;
};

TEST_P(UartEarlyKeys, KeysTypedBeforeThePortOpensAreKept)
{
    type("x1\r");
    // Gives the keys time to arrive while the port is still closed.
    dos_delay(10);
    open_port();
    type("y2\r");
    dos_delay(10);  // the line's next poll
    let_fifo_time_out();
    EXPECT_EQ(take_all(), "x1\ry2\r");
}

INSTANTIATE_TEST_SUITE_P(Lines, UartEarlyKeys, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "inherited_socket" : "scripted_modem";
});

TEST_F(SerialUart, AFullRingDropsTheNewestBytes)
{
    open_port();
    std::string sent;
    // More bytes than the ring holds, in a pattern that makes a gap or a shift in the kept part
    // visible.
    for (int i = 0; i < 1100; ++i)
        sent += char('A' + i % 26);
    machine_test_modem_send(1, sent);
    dos_delay(100);
    // One slot stays unused, since a ring filled completely would look the same as an empty one.
    EXPECT_EQ(take_all(), sent.substr(0, serial_ring_size - 1));
}

struct XoffCase {
    const char* name;
    int64_t release_at_ms;
    bool by_carrier_loss;
    std::string release_bytes;
    std::string reaches_modem;
    std::string taken_after;
};

class UartXoff : public SerialFixture, public ::testing::WithParamInterface<XoffCase> { };

TEST_P(UartXoff, HoldsTransmitUntilReleased)
{
    const XoffCase& c = GetParam();
    open_port();
    machine_test_modem_send(1, std::string(1, xoff));
    let_fifo_time_out();
    // Without a recorded XOFF serial_putc would not wait, and the timing below would prove
    // nothing.
    ASSERT_TRUE(serial_port.xoff_received);
    // Release times count from here, because opening and the FIFO delay may already have moved the
    // clock.
    int64_t start = machine_test_now_ms();
    if (c.by_carrier_loss)
        machine_test_modem_carrier_at(1, start + c.release_at_ms, false);
    else
        machine_test_modem_send_at(1, start + c.release_at_ms, c.release_bytes);
    serial_putc('A');
    int64_t waited = machine_test_now_ms() - start;
    EXPECT_GE(waited, c.release_at_ms);
    EXPECT_LT(waited, c.release_at_ms + 200) << "within a few timer ticks";
    EXPECT_EQ(machine_test_modem_received(1), c.reaches_modem);
    // A byte that releases the transmitter is still input: "x" can be read afterwards, while XON
    // is swallowed.
    EXPECT_EQ(take_all(), c.taken_after);
}

INSTANTIATE_TEST_SUITE_P(Flow, UartXoff,
                         ::testing::Values(XoffCase{"Xon", 5000, false, std::string(1, xon), "A", ""},
                                           XoffCase{"AnyOtherByte", 3000, false, "x", "A", "x"},
                                           XoffCase{"CarrierLoss", 2000, true, "", "", ""}),
                         [](const ::testing::TestParamInfo<XoffCase>& info) { return std::string(info.param.name); });

TEST_F(SerialUart, WithoutCtsAByteIsDroppedAfter2160Ticks)
{
    open_port();
    machine_test_modem_cts(1, false);
    serial_putc('A');
    double waited = double(machine_test_now_ms()) / 1000;
    // 2160 ticks at 18.2065 per second are about 118.6 s; the bounds allow one tick either way.
    EXPECT_GT(waited, 2159 / 18.2065);
    EXPECT_LT(waited, 2161 / 18.2065);
    EXPECT_EQ(machine_test_modem_received(1), "");
    // The timeout leaves nothing behind: once CTS is back, the next byte goes out within a
    // millisecond.
    machine_test_modem_cts(1, true);
    int64_t before = machine_test_now_ms();
    serial_putc('B');
    EXPECT_EQ(machine_test_modem_received(1), "B");
    EXPECT_LE(machine_test_now_ms() - before, 1);
}

TEST_F(SerialUart, EveryByteRaisesDtrRtsAndOut2Again)
{
    open_port();
    serial_set_dtr(0);
    // 0Bh is DTR, RTS and OUT2; lowering DTR clears bit 0.
    EXPECT_EQ(last_modem_control(1), 0x0A);
    serial_putc('x');
    // Sending writes the full value again, so a DTR lowered earlier does not stay low past the
    // next byte.
    EXPECT_EQ(last_modem_control(1), 0x0B);
    EXPECT_EQ(machine_test_modem_received(1), "x");
}

TEST_F(SerialUart, CarrierIsTheModemStatus)
{
    open_port();
    EXPECT_EQ(serial_carrier(), 1);
    machine_test_modem_carrier(1, false);
    EXPECT_EQ(serial_carrier(), 0);
}

TEST_F(SerialUart, ASecondOpenDoesNothing)
{
    open_port();
    serial_open(port_settings);
    // Asking for another port is ignored just like asking for the same one; the open port has to
    // be closed first.
    serial_open(on_port(2));
    EXPECT_EQ(serial_port.settings.port, 1) << "the open port's settings stay";
    EXPECT_TRUE(port_writes().empty());
    EXPECT_TRUE(machine_test_int_log().empty());
}

TEST_F(SerialUart, OnlyPortsOneToFourOpen)
{
    // The ends just outside the range, and a negative number that must not be turned into a port
    // address.
    for (int16_t port : {0, 5, -1}) {
        serial_open(on_port(port));
        EXPECT_FALSE(serial_port.port_open) << port;
    }
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(SerialUart, CloseRestoresEverythingButDtr)
{
    open_port();
    serial_close();
    // FIFO off, IRQ 4 masked again (A8h back to B8h), UART interrupts off. Modem control then goes
    // down in two steps, 03h without OUT2 and 01h without RTS, which leaves DTR alone raised.
    EXPECT_EQ(port_writes(), writes({{0x3FA, 0x00}, {0x21, 0xB8}, {0x3F9, 0x00}, {0x3FC, 0x03}, {0x3FC, 0x01}}));
    EXPECT_EQ(dos_getvect(0x0C), bios_iret);
    EXPECT_EQ(last_modem_control(1), 0x01) << "DTR still raised: the caller stays on the line";
    EXPECT_FALSE(serial_port.port_open);
    serial_close();
    // The count is still that of the first close, as the log was not cleared in between.
    EXPECT_EQ(port_writes().size(), 5u) << "a second close does nothing";

    serial_open(port_settings);
    // Closing leaves the driver's record fit for another open, which hooks the vector anew.
    EXPECT_TRUE(serial_port.port_open);
    EXPECT_FALSE(dos_getvect(0x0C) == bios_iret);
}

struct ModemCommandCase {
    const char* name;
    const char* command;
    std::string sent;
    std::vector<int64_t> at_ms;
    int64_t takes_ms;
};

class ModemCommand : public SerialFixture, public ::testing::WithParamInterface<ModemCommandCase> { };

TEST_P(ModemCommand, PausesAroundTheCharacters)
{
    const ModemCommandCase& c = GetParam();
    open_port();
    serial_modem_command(c.command);
    EXPECT_EQ(machine_test_modem_received(1), c.sent);
    EXPECT_EQ(machine_test_modem_received_ms(1), c.at_ms);
    // The clock starts at 0 with the reset and opening takes no time, so the absolute time is the
    // command's own duration.
    EXPECT_EQ(machine_test_now_ms(), c.takes_ms);
}

// A tilde waits 500 ms and a character takes 50 ms. "HangUp" thus sends its first '+' at 1500, is
// through with the third at 1650, waits until 3150, and ends at 3400 after the CR. A caret turns
// the next character into a control code: ^M is 0Dh and ^^ is 1Eh. A caret at the end sends
// nothing but still takes its 50 ms.
INSTANTIATE_TEST_SUITE_P(
    Commands, ModemCommand,
    ::testing::Values(
        ModemCommandCase{
            "HangUp", "~~~+++~~~ATH0^M", "+++ATH0\r", {1500, 1550, 1600, 3150, 3200, 3250, 3300, 3350}, 3400},
        ModemCommandCase{"CaretAtTheEnd", "A^", "A", {0}, 100},
        ModemCommandCase{"CaretCaret", "^^x", "\x1Ex", {0, 50}, 100}, ModemCommandCase{"PauseOnly", "~", "", {}, 500}),
    [](const ::testing::TestParamInfo<ModemCommandCase>& info) { return std::string(info.param.name); });

TEST_F(SerialUart, LocalOperationWithAnOpenPortStaysLocal)
{
    port_settings.local = true;
    open_port();
    EXPECT_TRUE(serial_port.port_open);
    machine_test_modem_send(1, "z");
    // Local operation reads as 0, not as the -1 that an empty ring gives, even though the modem
    // has sent a byte.
    EXPECT_EQ(serial_getc(), 0);
    EXPECT_EQ(serial_rx_ready(), 0);
    EXPECT_EQ(serial_carrier(), 1);
    serial_putc('a');
    serial_puts("bc");
    serial_set_dtr(0);
    serial_modem_command("~~~+++");
    // Opening had hooked the vector and its writes were cleared from the log; from then on, local
    // calls reach neither the UART nor the modem and take no time.
    EXPECT_TRUE(port_writes().empty());
    EXPECT_EQ(machine_test_modem_received(1), "");
    EXPECT_EQ(machine_test_now_ms(), 0);
    serial_close();
    EXPECT_EQ(dos_getvect(0x0C), bios_iret) << "the vector goes back all the same";
}

TEST_F(SerialUart, RemoteWithoutAPortHasNoLineAndTouchesNoPort)
{
    // Port 0 does not open, but the session still counts as remote. That is why the carrier reads
    // 0 and serial_getc gives -1, where local operation answers 1 and 0.
    port_settings.port = 0;
    open_port();
    serial_set_baud(2400);
    serial_set_format(8, 0, 1);
    serial_set_fifo(14);
    EXPECT_EQ(serial_carrier(), 0);
    EXPECT_EQ(serial_rx_ready(), 0);
    EXPECT_EQ(serial_getc(), -1);
    serial_putc('a');
    serial_set_dtr(0);
    serial_close();
    EXPECT_TRUE(port_writes().empty());
    EXPECT_EQ(machine_test_modem_received(1), "");
}

class SerialFossil : public SerialFixture {
protected:
    // Replaces the fixture's plain start, so the machine has a FOSSIL driver before the first
    // detection.
    void SetUp() override { start({{"KELV_FOSSIL", "1"}}); }

    static std::vector<uint16_t> fossil_ax()
    {
        // AX carries the function in its high byte and the argument in its low byte, which is
        // enough to tell the driver's calls apart.
        std::vector<uint16_t> ax;
        for (const InterruptCall& call : calls_of(0x14))
            ax.push_back(call.in.ax);
        return ax;
    }
};

TEST_F(SerialFossil, IsFoundByItsSignature)
{
    EXPECT_EQ(serial_detect_fossil(), 1);
    // A machine without the driver must give 0, or the program would send its bytes to an INT 14h
    // that does not take them.
    start({});
    EXPECT_EQ(serial_detect_fossil(), 0);
}

TEST_F(SerialFossil, OpenInitialisesWithoutBreakChecksAndSetsFlowControl)
{
    port_settings.fossil = serial_detect_fossil() != 0;
    // Detection may call INT 14h itself; clearing the log leaves only the two calls of the open.
    machine_test_clear_logs();
    serial_open(port_settings);
    std::vector<InterruptCall> calls = calls_of(0x14);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].in.ax >> 8, 0x04);
    EXPECT_EQ(calls[0].in.bx, 0);
    // The FOSSIL interface counts ports from 0, so COM1 is 0 in DX.
    EXPECT_EQ(calls[0].in.dx, 0);
    EXPECT_EQ(calls[1].in.ax, 0x0F03);
    EXPECT_EQ(calls[1].in.dx, 0);
    EXPECT_TRUE(port_writes().empty()) << "the UART is the FOSSIL driver's";
    EXPECT_TRUE(serial_port.port_open);
}

TEST_F(SerialFossil, RateCodes)
{
    // The top three bits hold the rate, and the low 03h means 8 data bits, no parity, 1 stop bit.
    // So 2400 is A0h + 03h = A3h and 19200 is just 03h. -1 marks a rate without a code, for which
    // no call may be made.
    const std::pair<int32_t, int> cases[] = {{300, 0x43},   {1200, 0x83},  {2400, 0xA3}, {4800, 0xC3}, {9600, 0xE3},
                                             {19200, 0x03}, {38400, 0x23}, {115200, -1}, {14400, -1},  {0, -1}};
    start({{"KELV_FOSSIL", "1"}}, 3);
    open_port();
    for (auto [rate, code] : cases) {
        machine_test_clear_logs();
        serial_set_baud(rate);
        std::vector<InterruptCall> calls = calls_of(0x14);
        if (code < 0) {
            EXPECT_TRUE(calls.empty()) << rate << ": the driver keeps its rate";
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << rate;
        EXPECT_EQ(calls[0].in.ax, code) << rate;
        // COM3 is port 2 in DX.
        EXPECT_EQ(calls[0].in.dx, 2) << rate;
    }
}

TEST_F(SerialFossil, FormatAndFifoAreTheDriversBusiness)
{
    open_port();
    serial_set_format(7, 1, 2);
    serial_set_fifo(14);
    // Both calls return without asking the driver or touching the UART it owns.
    EXPECT_TRUE(machine_test_int_log().empty());
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(SerialFossil, BytesAndLinesGoThroughTheDriver)
{
    open_port();
    serial_puts("hi");
    EXPECT_EQ(machine_test_modem_received(1), "hi");
    EXPECT_EQ(serial_rx_ready(), 0);
    // XOFF and XON are flow control here as well: reading gives 'y' and then 'z' with nothing
    // between them.
    machine_test_modem_send(1, std::string("y") + xoff + xon + "z");
    EXPECT_EQ(serial_rx_ready(), 1);
    EXPECT_EQ(serial_getc(), 'y');
    EXPECT_EQ(serial_getc(), 'z');
    EXPECT_EQ(serial_carrier(), 1);
    serial_set_dtr(0);
    // Function 06h with 0 lowers DTR; the same function with 1 raises it below.
    EXPECT_EQ(fossil_ax().back(), 0x0600);
    serial_set_dtr(1);
    EXPECT_EQ(fossil_ax().back(), 0x0601);
    machine_test_modem_carrier(1, false);
    EXPECT_EQ(serial_carrier(), 0);
    EXPECT_EQ(serial_getc(), 0) << "a failed receive reads as 0";
    EXPECT_TRUE(port_writes().empty());
}

TEST_F(SerialFossil, XoffHoldsTheDriversTransmit)
{
    open_port();
    machine_test_modem_send(1, std::string(1, xoff));
    serial_rx_ready();
    // Scheduled before the send, because serial_putc does not return until the XON has come.
    machine_test_modem_send_at(1, 3000, std::string(1, xon));
    serial_putc('A');
    EXPECT_GE(machine_test_now_ms(), 3000);
    EXPECT_LT(machine_test_now_ms(), 3100);
    EXPECT_EQ(machine_test_modem_received(1), "A");
}

// Output asks for the carrier before every byte: the status calls between
// the bytes sent are no wait on the line, and the machine does not idle.
TEST_F(SerialFossil, SendingWhileLookingAtTheCarrierNeverWaits)
{
    open_port();
    std::string sent(2000, 'x');
    for (char c : sent) {
        ASSERT_EQ(serial_carrier(), 1);
        serial_putc(uint8_t(c));
    }
    EXPECT_EQ(machine_test_modem_received(1), sent);
    // 2000 bytes at 38400 would fill about 520 ms on a wire, so the bound leaves no room for a
    // wait per byte or per status call.
    EXPECT_LT(machine_test_now_ms(), 20);
}

TEST_F(SerialFossil, CloseReleasesThePortAndLeavesDtr)
{
    start({{"KELV_FOSSIL", "1"}}, 2);
    open_port();
    serial_close();
    // Function 05h is the only call made: there is no 06h, so DTR stays as it was.
    EXPECT_EQ(fossil_ax(), (std::vector<uint16_t>{0x0500}));
    // COM2 is port 1 in DX.
    EXPECT_EQ(calls_of(0x14)[0].in.dx, 1);
    EXPECT_FALSE(serial_port.port_open);
    serial_close();
    EXPECT_EQ(calls_of(0x14).size(), 1u);
}

}  // namespace

namespace {

// What a run of the driver shows: every port access with its value and
// virtual time, what reached the caller and when, what the driver received.
struct DriverRun {
    std::vector<PortTrace> trace;
    std::string sent;
    std::vector<int64_t> sent_ms;
    std::string received;
};

}  // namespace

// Outside the unnamed namespace because the comparison of two vectors finds this operator only
// through the namespace of PortTrace; the same holds for PrintTo below.
inline bool operator==(const PortTrace& a, const PortTrace& b)
{
    return a.port == b.port && a.value == b.value && a.write == b.write && a.at_us == b.at_us;
}

inline void PrintTo(const PortTrace& t, std::ostream* os)
{
    *os << std::hex << t.port << (t.write ? "<-" : "->") << int(t.value) << std::dec << " at " << t.at_us << " us";
}

// The quick ways of the registers the driver touches for every byte change
// nothing it sees: a stream sent while the caller types, stops it with XOFF
// and lets it go again gives the same accesses, values, order and times as
// through the full register model.
TEST_F(SerialUart, TheQuickWaysTraceLikeTheFullRegisterModel)
{
    auto run = [this](bool full_model) {
        start({});
        if (full_model)
            machine_test_uart_full_model();
        open_port();
        machine_test_trace_ports();
        machine_test_modem_send_at(1, 1, "typed");
        machine_test_modem_send_at(1, 2, std::string(1, xoff));
        machine_test_modem_send_at(1, 300, std::string(1, xon) + "more");
        std::string stream;
        for (int i = 0; i < 600; ++i)
            stream += i % 40 == 39 ? std::string("\x1b[1;3") + char('0' + i % 8) + "m\r\n" : std::string(1, char(i));
        for (char c : stream)
            serial_putc(uint8_t(c));
        dos_delay(5);
        return DriverRun{machine_test_port_trace(), machine_test_modem_received(1), machine_test_modem_received_ms(1),
                         take_all()};
    };
    DriverRun fast = run(false);
    DriverRun full = run(true);
    EXPECT_GT(fast.trace.size(), 3000u);
    EXPECT_EQ(fast.received, "typedmore");
    EXPECT_EQ(fast.sent.size(), 600u + 15u * 8u);
    EXPECT_GE(fast.sent_ms.back(), 300) << "held by the XOFF";
    EXPECT_EQ(fast.trace, full.trace);
    EXPECT_EQ(fast.sent, full.sent);
    EXPECT_EQ(fast.sent_ms, full.sent_ms);
    EXPECT_EQ(fast.received, full.received);
}

// The quick ways for the registers the driver touches for every byte
// (the holding register's straight into a host line's buffer, the byte's
// run of quick accesses) send what the register model sends: every byte
// value, a rate change on the way (the divisor latch), and more than the
// line's buffer holds; on a bare line, a telnet line (IAC and CR escaped)
// and a UTF-8 line (every byte translated). Through the test's logger they
// make the same accesses at the same times; on the real machine's bus they
// leave the same count of entry points and of status polls.
class UartLineTrace : public SerialFixture, public ::testing::WithParamInterface<const char*> {
protected:
    struct LineRun {
        std::vector<PortTrace> trace;
        std::string sent;
        // Read after the stream, together with polls_left; both are compared between the two
        // models.
        int32_t countdown;
        int polls_left;
        bool quick_byte;  // the byte after the stream took the run of quick accesses
    };

    static LineRun run(bool full_model, bool direct_bus)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string line = "fd:" + std::to_string(pair[0]) + GetParam();
        machine_test_reset({{"KELV_COM1", line.c_str()}});
        serial_port = SerialPort{};
        port_settings = SerialSettings{};
        port_settings.local = false;
        port_settings.port = 1;
        // Without the test's logger the accesses take the real machine's bus, where the quick runs
        // apply.
        if (direct_bus)
            machine_test_unlogged();
        if (full_model)
            machine_test_uart_full_model();
        open_port();
        machine_test_trace_ports();
        // The caller takes everything until the line closes.
        LineRun result;
        // The socket holds only so much, so a second thread empties it while the stream is sent.
        // Until the join, result.sent belongs to that thread alone; the other fields are written
        // by this one.
        std::thread caller([&result, fd = pair[1]] {
            char buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                result.sent.append(buf, size_t(n));
        });
        // As the door sends: the carrier, then the byte.
        for (int i = 0; i < 70000; ++i) {
            // Changing the rate in mid-stream makes 3F8h the divisor latch for a moment, when a
            // short path must not treat a write to it as data.
            if (i == 30000)
                serial_set_baud(19200);
            int16_t carrier;
            // The quick check may decline; the full call then gives the answer.
            if (!serial_carrier_quick(carrier))
                carrier = serial_carrier();
            EXPECT_EQ(carrier, 1);
            // 7 is odd, so 256 steps in a row give 256 different byte values.
            serial_putc(uint8_t(i * 7));
        }
        // Both counters are taken before the extra byte and the delay, which would change them.
        result.countdown = machine_entry.countdown;
        result.polls_left = port_bus.polls_left;
        result.quick_byte = serial_tx_quick('.');
        // If the quick path declines, the byte still goes out, so both runs send the same stream.
        if (!result.quick_byte)
            serial_putc('.');
        dos_delay(5);
        // Copied before the reset, which starts the machine afresh.
        result.trace = machine_test_port_trace();
        // Closes the line, and that ends the reader's loop; joining first would wait for ever.
        machine_test_reset();
        caller.join();
        close(pair[1]);
        return result;
    }
};

TEST_P(UartLineTrace, TheQuickWaysTraceLikeTheFullRegisterModel)
{
    LineRun fast = run(false, false);
    LineRun full = run(true, false);
    EXPECT_GE(fast.sent.size(), 70000u);
    EXPECT_EQ(fast.trace, full.trace);
    EXPECT_TRUE(fast.sent == full.sent) << fast.sent.size() << " bytes against " << full.sent.size();
}

TEST_P(UartLineTrace, TheQuickRunsLeaveWhatTheFullRegisterModelLeaves)
{
    LineRun fast = run(false, true);
    LineRun full = run(true, true);
    // A UTF-8 line translates every byte: the holding register's sink never takes one.
    EXPECT_EQ(fast.quick_byte, std::string(GetParam()) != ",utf8");
    EXPECT_FALSE(full.quick_byte);
    EXPECT_GE(fast.sent.size(), 70000u);
    EXPECT_TRUE(fast.sent == full.sent) << fast.sent.size() << " bytes against " << full.sent.size();
    // A quick run skips entry points and status polls it has no need to perform one by one, but it
    // must still count them, or the machine's later timing would drift from the full model's.
    EXPECT_EQ(fast.countdown, full.countdown);
    EXPECT_EQ(fast.polls_left, full.polls_left);
}

INSTANTIATE_TEST_SUITE_P(Lines, UartLineTrace, ::testing::Values("", ",telnet", ",utf8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Skips the leading comma, so ",telnet" is named "telnet"; the empty
                             // setting needs a name of its own.
                             std::string name = info.param[0] ? info.param + 1 : "bare";
                             return name;
                         });

namespace {

// The driver on a socket line, whose holding register has its sink on the
// bus, on the real machine's bus (no logger): the byte's quick way can be
// taken there. The caller takes everything until it hangs up.
class UartQuickWay : public SerialFixture {
protected:
    int caller = -1;
    std::string taken;
    std::thread reader;

    void open_line(bool full_model, bool logged = false)
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        caller = pair[1];
        std::string line = "fd:" + std::to_string(pair[0]);
        machine_test_reset({{"KELV_COM1", line.c_str()}});
        serial_port = SerialPort{};
        port_settings = SerialSettings{};
        port_settings.local = false;
        port_settings.port = 1;
        if (!logged)
            machine_test_unlogged();
        if (full_model)
            machine_test_uart_full_model();
        open_port();
        machine_test_trace_ports();
        taken.clear();
        reader = std::thread([this] {
            char buf[65536];
            for (ssize_t n; (n = read(caller, buf, sizeof buf)) > 0;)
                taken.append(buf, size_t(n));
        });
    }

    // The caller's end of the connection, shut for sending: the line reads
    // its end and goes down, and the reader still takes what was sent.
    void hang_up() { shutdown(caller, SHUT_WR); }

    void TearDown() override
    {
        SerialFixture::TearDown();
        if (caller < 0)
            return;
        machine_test_reset();
        hang_up();
        reader.join();
        close(caller);
        caller = -1;
    }

    // CTS falls as the modem drops it, and the driver's view of MSR has
    // seen the change (its delta bits read).
    static void drop_cts()
    {
        uart_set_line_inputs(com_ports.com[0].uart, uart_msr_dcd | uart_msr_dsr);
        port_in(0x3FE);
    }

    // What a byte's step leaves that the program could tell: the entry
    // points counted, the poll count, the bytes in the line's buffer or
    // gone out, the virtual time.
    struct Step {
        int32_t countdown;
        int polls_left;
        int64_t now_ms;
        bool operator==(const Step&) const = default;
    };
    static Step step() { return {machine_entry.countdown, port_bus.polls_left, machine_test_now_ms()}; }

    // A stream sent as the door sends it (the carrier, then the byte) while
    // the modem drops CTS for a moment, the caller stops us with XOFF and
    // lets us go again, and at last hangs up. CTS falls at the first byte
    // from 1000 on, and the XOFF comes at the first from 2000 on, whose run
    // no entry point due would refuse: only the guard does.
    static constexpr int cts_low_from = 1000;
    static constexpr int xoff_from = 2000;
    static constexpr int hang_up_at = 3000;
    struct Stream {
        std::vector<Step> steps;
        std::vector<uint64_t> full_accesses;  // of each byte, with the carrier's look before it
        std::vector<PortTrace> trace;
        std::string sent;
        int carried;  // bytes sent before the carrier was gone
        int cts_low_at;
        int xoff_at;
    };

    Stream stream(bool full_model, bool logged)
    {
        open_line(full_model, logged);
        serial_putc('w');  // the sink opens after the first byte
        Stream result{};
        for (int i = 0;; ++i) {
            bool run_fits = machine_entry.countdown > 2 * serial_tx_accesses;
            if (i >= cts_low_from && !result.cts_low_at && run_fits) {
                result.cts_low_at = i;
                drop_cts();
            }
            if (i >= xoff_from && !result.xoff_at && run_fits) {
                result.xoff_at = i;
                // As the receive interrupt takes the caller's XOFF; the XON
                // follows at the line's next read.
                serial_port.xoff_received = true;
                EXPECT_EQ(write(caller, "\x11", 1), 1);
            }
            if (i == hang_up_at) {
                // While the door pauses: the line is served and reads the end.
                hang_up();
                dos_delay(20);
            }
            uint64_t full_accesses = port_bus.full_accesses;
            int16_t carrier;
            if (!serial_carrier_quick(carrier))
                carrier = serial_carrier();
            if (!carrier)
                break;
            serial_tx_byte(uint8_t('a' + i % 26));
            result.steps.push_back(step());
            result.full_accesses.push_back(port_bus.full_accesses - full_accesses);
            result.carried = i + 1;
            if (i > hang_up_at) {
                ADD_FAILURE() << "the hang-up never took the carrier";
                break;
            }
        }
        result.trace = machine_test_port_trace();
        TearDown();
        result.sent = taken;
        return result;
    }
};

// Each guard of the byte's quick way: where it says so, the run is refused
// and leaves nothing (no byte, no entry point counted, no poll, no run);
// otherwise the byte goes out by the quick way as one run. Either way no
// access is made one by one.
TEST_F(UartQuickWay, TheQuickWayIsRefusedWhereAGuardSaysAndOnlyThere)
{
    struct Case {
        const char* what;
        bool cts_low;
        bool xoff;
        bool cts_flow;
        bool xon_xoff_flow;
        int32_t countdown;
        bool quick;
    };
    const Case cases[] = {
        {"nothing in the way", false, false, true, true, 1000, true},
        {"CTS low", true, false, true, true, 1000, false},
        {"CTS low without CTS flow control", true, false, false, true, 1000, true},
        {"stopped by XOFF", false, true, true, true, 1000, false},
        {"an XOFF without XON/XOFF flow control", false, true, true, false, 1000, true},
        {"an entry point due within the run", false, false, true, true, serial_tx_accesses - 1, false},
        {"the run's last entry point just not due", false, false, true, true, serial_tx_accesses, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_line(false);
        serial_putc('w');  // the first byte after the reset leaves THR's condition standing: the sink opens
        serial_port.cts_flow = c.cts_flow;
        serial_port.xon_xoff_flow = c.xon_xoff_flow;
        if (c.cts_low)
            drop_cts();
        serial_port.xoff_received = c.xoff;
        machine_entry.countdown = c.countdown;
        const PortSink* sink = ports_device_of(0x3F8).sink;
        ASSERT_NE(sink, nullptr);
        size_t buffered = *sink->len;
        Step before = step();
        uint64_t full_accesses = port_bus.full_accesses;
        EXPECT_EQ(serial_tx_quick('q'), c.quick);
        EXPECT_EQ(port_bus.full_accesses, full_accesses);
        if (!c.quick) {
            EXPECT_EQ(step(), before);
            EXPECT_EQ(*sink->len, buffered);
        } else {
            EXPECT_EQ(machine_entry.countdown, before.countdown - (c.cts_flow ? 5 : 4));
            EXPECT_EQ(*sink->len, buffered + 1);
        }
        TearDown();
    }
}

// The stream by the quick ways, and through the full register model, where
// no quick way serves, on the real machine's bus: both leave the same entry
// points, polls and times after every byte, and the same bytes; the quick
// ways were taken for every byte but where a guard refused them.
TEST_F(UartQuickWay, AStreamWithCtsLowAnXoffAndAHangUpLeavesWhatTheFullModelLeaves)
{
    Stream quick = stream(false, false);
    Stream full = stream(true, false);
    EXPECT_EQ(quick.carried, hang_up_at);
    EXPECT_EQ(full.carried, hang_up_at);
    EXPECT_TRUE(quick.steps == full.steps);
    EXPECT_EQ(quick.sent.size(), size_t(hang_up_at) + 1);
    EXPECT_EQ(quick.sent, full.sent);
    EXPECT_EQ(std::count(full.full_accesses.begin(), full.full_accesses.end(), 0u), 0)
        << "the full register model has no cells: every byte is made one access by one";
    ASSERT_EQ(quick.full_accesses.size(), size_t(hang_up_at));
    // The byte after CTS fell and the byte after the XOFF wait by the full
    // way; nearly every other byte, and the carrier's look before it, take
    // the quick way and make no access one by one (a service due, or the
    // delta bits of a change of the modem status, leave a look to the full
    // way now and then).
    EXPECT_EQ(quick.cts_low_at, full.cts_low_at);
    EXPECT_EQ(quick.xoff_at, full.xoff_at);
    ASSERT_LT(quick.xoff_at, hang_up_at);
    EXPECT_GE(quick.full_accesses[size_t(quick.cts_low_at)], uint64_t(serial_tx_accesses)) << "CTS low";
    EXPECT_GE(quick.full_accesses[size_t(quick.xoff_at)], uint64_t(serial_tx_accesses)) << "stopped by XOFF";
    EXPECT_GE(std::count(quick.full_accesses.begin(), quick.full_accesses.end(), 0u), hang_up_at - 20);
}

// The same stream through the test's logger, where the cells and THR's sink
// serve behind it: every access, its value and virtual time, as through the
// full register model.
TEST_F(UartQuickWay, AStreamWithCtsLowAnXoffAndAHangUpTracesLikeTheFullModel)
{
    Stream cells = stream(false, true);
    Stream full = stream(true, true);
    EXPECT_EQ(cells.carried, hang_up_at);
    EXPECT_GT(cells.trace.size(), size_t(5 * hang_up_at));
    EXPECT_TRUE(cells.trace == full.trace);
    EXPECT_EQ(cells.sent, full.sent);
    EXPECT_EQ(cells.sent.size(), size_t(hang_up_at) + 1);
}

}  // namespace
