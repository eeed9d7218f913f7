// The COM ports as a PC wires them: UART, OUT2, interrupt controllers and
// what stands behind the pins.
#include <gtest/gtest.h>

#include <pty.h>
#include <string>
#include <utility>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/cpu.h"
#include "machine/host/settings.h"
#include "machine/machine.h"
#include "machine/board/machine_state.h"
#include "machine/runtime.h"
#include "machine/testing.h"

namespace {

// Offsets from the base address follow the PC's UART: 0 data, 1 interrupt enable, 2 FIFO control,
// 3 line control, 4 modem control, 5 line status, 6 modem status.
constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com2 = 0x2F8;

int handler_calls = 0;
std::string handler_read;
// Set to false, it makes com1_handler leave the bytes unread for one call; the handler then sets
// it back to true itself.
bool handler_reads = true;

// Takes what the UART holds (unless told not to this time) and ends the
// interrupt on the master.
void com1_handler()
{
    ++handler_calls;
    if (handler_reads)
        while (port_in(com1 + 5) & 0x01)
            handler_read += char(port_in(com1));
    handler_reads = true;
    // The end of interrupt comes after the reading, when the UART has normally dropped its
    // request. If bytes are left, the line is still up and the interrupt comes again.
    port_out(0x20, 0x20);
}

// An interrupt on the second controller also occupies the cascade input of the first, so both need
// an end of interrupt. Without the one to port 0x20, the master would hold back further requests
// from the slave.
void com2_slave_handler()
{
    ++handler_calls;
    while (port_in(com2 + 5) & 0x01)
        handler_read += char(port_in(com2));
    port_out(0xA0, 0x20);
    port_out(0x20, 0x20);
}

class ComPortsTest : public testing::Test {
protected:
    void SetUp() override
    {
        machine_test_reset();
        handler_calls = 0;
        handler_read.clear();
        handler_reads = true;
    }

    // COM1 with its receive interrupt enabled and IRQ 4 open; OUT2 as given.
    static void open_com1(uint8_t mcr)
    {
        // IRQ 4 arrives at vector 0x08 + 4 = 0x0C. The handler is installed before the mask bit is
        // cleared and the UART may interrupt, so no request can reach the old vector.
        dos_setvect(0x0C, cpu_handler_address(com1_handler));
        port_out(0x21, uint8_t(port_in(0x21) & ~0x10));
        port_out(com1 + 1, 0x01);
        port_out(com1 + 4, mcr);
    }
};

TEST_F(ComPortsTest, Out2ConnectsTheInterruptToTheController)
{
    machine_test_modem(1);
    // 0x03 raises DTR and RTS only; OUT2 is bit 3, so 0x0B is the same with the interrupt
    // connected.
    open_com1(0x03);
    machine_test_modem_send(1, "a");
    // The value is not needed; the access gives the machine a point at which to take in the byte
    // and deliver an interrupt.
    port_in(com1 + 5);
    EXPECT_EQ(handler_calls, 0) << "without OUT2 the request never reaches IRQ 4";
    EXPECT_EQ(port_in(0x20) & 0x10, 0);
    // Raising OUT2 with a byte already waiting has to call the handler during this very write,
    // without further port access.
    port_out(com1 + 4, 0x0B);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_read, "a");
}

TEST_F(ComPortsTest, AStillAssertedLineIsServedAgainAfterTheEoi)
{
    machine_test_modem(1);
    port_out(com1 + 2, 0x01);  // FIFO, interrupt from the first byte
    open_com1(0x0B);
    // The first call leaves "xy" unread and ends the interrupt, the second reads both bytes, which
    // makes exactly two calls.
    handler_reads = false;
    machine_test_modem_send(1, "xy");
    port_in(com1 + 5);
    EXPECT_EQ(handler_calls, 2);
    EXPECT_EQ(handler_read, "xy");
}

TEST_F(ComPortsTest, MaskedIrqWaitsUntilUnmasked)
{
    machine_test_modem(1);
    open_com1(0x0B);
    port_out(0x21, uint8_t(port_in(0x21) | 0x10));
    machine_test_modem_send(1, "m");
    port_in(com1 + 5);
    EXPECT_EQ(handler_calls, 0);
    // The request was held while masked, so clearing the bit delivers it during the write.
    port_out(0x21, uint8_t(port_in(0x21) & ~0x10));
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(ComPortsTest, NothingIsDeliveredWhileInterruptsAreDisabled)
{
    machine_test_modem(1);
    open_com1(0x0B);
    cpu_disable();
    machine_test_modem_send(1, "c");
    port_in(com1 + 5);
    EXPECT_EQ(handler_calls, 0);
    // The byte arrived while interrupts were off; its request must outlast that and be delivered
    // once they are on again.
    cpu_enable();
    port_in(com1 + 5);
    EXPECT_EQ(handler_calls, 1);
}

TEST_F(ComPortsTest, AQuietPortOnTheSameIrqDoesNotCancelTheRequest)
{
    machine_test_modem(1);
    machine_test_modem(3);
    port_out(0x3E8 + 4, 0x0B);  // COM3 on IRQ 4 too, OUT2 on, nothing pending
    open_com1(0x0B);
    machine_test_modem_send(1, "s");
    port_in(com1 + 5);
    EXPECT_EQ(handler_read, "s");
}

TEST_F(ComPortsTest, AJumperedIrqArrivesThroughTheSecondController)
{
    // IRQ 10 is input 10 - 8 = 2 of the second controller, so it uses vector 0x70 + 2 = 0x72, and
    // the mask 0xFB has just bit 2 clear.
    machine_test_reset({{"KELV_COM2_IRQ", "10"}});
    machine_test_modem(2);
    dos_setvect(0x72, cpu_handler_address(com2_slave_handler));
    port_out(0xA1, 0xFB);
    port_out(com2 + 2, 0x01);
    port_out(com2 + 1, 0x01);
    port_out(com2 + 4, 0x0B);
    machine_test_modem_send(2, "10");
    port_in(com2 + 5);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(handler_read, "10");
}

TEST_F(ComPortsTest, CarrierStaysUpUntilTheReceivedBytesAreInTheFifo)
{
    machine_test_modem(1);
    port_out(com1 + 2, 0xC1);
    // The FIFO holds 16 bytes, so 4 of the 20 stay behind until reading makes room, and the
    // carrier may not fall before they are in.
    machine_test_modem_send(1, std::string(20, 'r'));
    port_in(com1 + 5);
    machine_test_modem_carrier(1, false);
    EXPECT_TRUE(port_in(com1 + 6) & 0x80) << "four bytes still on their way";
    std::string got;
    while (port_in(com1 + 5) & 0x01)
        got += char(port_in(com1));
    EXPECT_EQ(got, std::string(20, 'r'));
    EXPECT_FALSE(port_in(com1 + 6) & 0x80);
}

TEST_F(ComPortsTest, ScheduledModemEventsHappenInVirtualTime)
{
    machine_test_modem(1);
    machine_test_modem_send_at(1, 2000, "late");
    machine_test_modem_carrier_at(1, 3000, false);
    dos_delay(1999);
    EXPECT_FALSE(port_in(com1 + 5) & 0x01);
    EXPECT_TRUE(port_in(com1 + 6) & 0x80);
    dos_delay(1);
    EXPECT_EQ(char(port_in(com1)), 'l');
    // The rest of "late" has to be read out before the carrier is checked, since bytes still on
    // their way would keep it up past its time.
    while (port_in(com1 + 5) & 0x01)
        port_in(com1);
    dos_delay(1000);
    EXPECT_FALSE(port_in(com1 + 6) & 0x80);
}

TEST_F(ComPortsTest, PollingAnUnchangedStatusLetsTheClockRun)
{
    machine_test_modem(1);
    machine_test_modem_carrier_at(1, 10000, false);
    long reads = 0;
    while ((port_in(com1 + 6) & 0x80) && reads < 1000000)
        ++reads;
    // Fewer than 20000 reads over 10000 ms means that a read advances the clock by more than half
    // a millisecond on average. The limit in the loop only stops a clock that stands still.
    EXPECT_GE(machine_test_now_ms(), 10000);
    EXPECT_LT(machine_test_now_ms(), 10100);
    EXPECT_LT(reads, 20000) << "each read of the same status should not have to pass on its own";
}

// A key below the FIFO's trigger level reaches the handler at the FIFO's
// time-out (four character times at 38400 bit/s), not at the next tick.
TEST_F(ComPortsTest, AnIdleWaitEndsAtTheFifoTimeOut)
{
    machine_test_modem(1);
    // 0x83 opens the divisor latch, so the next two writes set the rate: 115200 / 3 = 38400 bit/s.
    // Writing 0x03 closes it again, and the base address is the data register once more.
    port_out(com1 + 3, 0x83);
    port_out(com1, 3);
    port_out(com1 + 1, 0);
    port_out(com1 + 3, 0x03);
    port_out(com1 + 2, 0xC1);  // trigger level 14
    open_com1(0x0B);
    machine_test_advance_ms(20);  // away from the tick
    int64_t typed = machine_test_now_ms();
    machine_test_modem_send(1, "k");
    for (int waits = 0; handler_read.empty() && waits < 100; ++waits)
        machine_idle();
    EXPECT_EQ(handler_read, "k");
    // Four characters of 10 bits take 40 / 38400 s, about 1 ms, while the next timer tick may be
    // up to 55 ms away.
    EXPECT_LE(machine_test_now_ms() - typed, 2);
}

TEST_F(ComPortsTest, BytesSentReachTheModemWithTheirTimes)
{
    machine_test_modem(1);
    port_out(com1, 'A');
    dos_delay(50);
    port_out(com1, 'B');
    EXPECT_EQ(machine_test_modem_received(1), "AB");
    EXPECT_EQ(machine_test_modem_received_ms(1), (std::vector<int64_t>{0, 50}));
}

TEST_F(ComPortsTest, ModemControlChangesAreRecorded)
{
    machine_test_modem(1);
    port_out(com1 + 4, 0x0B);
    // Writing the same value again is not a change, so the three writes leave only two entries.
    port_out(com1 + 4, 0x0B);
    dos_delay(100);
    port_out(com1 + 4, 0x0A);
    const std::vector<ModemControlChange>& controls = machine_test_modem_controls(1);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].mcr, 0x0B);
    EXPECT_EQ(controls[1].mcr, 0x0A);
    EXPECT_EQ(controls[1].at_ms, 100);
}

TEST_F(ComPortsTest, WrongLineSettingsAreRefused)
{
    struct Case {
        const char* name;
        const char* value;
    };
    // Among these, 99999 is above the highest TCP port, 65535, IRQ 16 is past the last one, 15,
    // and "4x" has text after the number. The message must name the variable at fault.
    const Case cases[] = {
        {"KELV_COM1", "tcp:nohost"},  {"KELV_COM1", "listen:99999"}, {"KELV_COM2", "fd:x"},
        {"KELV_COM3", "stdio,ssh"},   {"KELV_COM4", "serial"},       {"KELV_COM1_IRQ", "2"},
        {"KELV_COM1_IRQ", "16"},      {"KELV_COM1_IRQ", "4x"},       {"KELV_FOSSIL", "yes"},
        {"KELV_COM2", "stdio,utf-8"}, {"KELV_COM3", "fd:3,telnet,"}, {"KELV_COM4", "stdio,utf8,ssh"},
    };
    for (const Case& c : cases) {
        settings_for_test({{c.name, c.value}});
        std::string error;
        EXPECT_FALSE(machine_configure(error)) << c.name << "=" << c.value;
        EXPECT_NE(error.find(c.name), std::string::npos) << error;
    }
    // The last configuration was refused, so a plain reset gives the following tests a working
    // machine again.
    machine_test_reset();
}

// An inherited socket as the line of COM1: DTR brings it up, bytes pass
// both ways, a DTR drop hangs the caller up after a moment.
TEST_F(ComPortsTest, AnInheritedSocketCarriesTheLine)
{
    // pair[0] is handed to the machine as the line and pair[1] plays the caller, so this test
    // closes only its own end.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string setting = "fd:" + std::to_string(pair[0]);
    machine_test_reset({{"KELV_COM1", setting.c_str()}});
    EXPECT_FALSE(port_in(com1 + 6) & 0x80) << "no carrier before DTR";
    port_out(com1 + 2, 0xC1);
    port_out(com1 + 4, 0x0B);
    EXPECT_TRUE(port_in(com1 + 6) & 0x80);

    ASSERT_EQ(write(pair[1], "hi", 2), 2);
    dos_delay(1);
    EXPECT_EQ(char(port_in(com1)), 'h');
    EXPECT_EQ(char(port_in(com1)), 'i');
    port_out(com1, 'o');
    port_out(com1, 'k');
    dos_delay(1);
    char got[8] = {};
    EXPECT_EQ(read(pair[1], got, sizeof got), 2);
    EXPECT_STREQ(got, "ok");

    // 0x0A drops only DTR and keeps RTS and OUT2. The carrier must still be up after 200 ms and
    // gone by 300 ms.
    port_out(com1 + 4, 0x0A);
    dos_delay(200);
    EXPECT_TRUE(port_in(com1 + 6) & 0x80) << "a short DTR dip does not hang up";
    dos_delay(100);
    EXPECT_FALSE(port_in(com1 + 6) & 0x80);
    EXPECT_EQ(read(pair[1], got, sizeof got), 0) << "the caller sees the end of the connection";
    close(pair[1]);
    machine_test_reset();
}

TEST_F(ComPortsTest, ACallerWhoLeavesTakesTheCarrier)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::string setting = "fd:" + std::to_string(pair[0]);
    machine_test_reset({{"KELV_COM1", setting.c_str()}});
    port_out(com1 + 4, 0x0B);
    ASSERT_EQ(write(pair[1], "xyz", 3), 3);
    // Bytes written before the close can still be read at the other end, so the machine gets all
    // three before it sees the end of the connection.
    close(pair[1]);
    dos_delay(1);
    EXPECT_TRUE(port_in(com1 + 6) & 0x80) << "bytes still on their way to the UART";
    EXPECT_EQ(char(port_in(com1)), 'x');
    EXPECT_EQ(char(port_in(com1)), 'y');
    // No FIFO is enabled here, so the bytes come one at a time: reading y lets z into the UART,
    // nothing is left on the way and the carrier falls with z still unread.
    EXPECT_FALSE(port_in(com1 + 6) & 0x80);
    EXPECT_EQ(char(port_in(com1)), 'z') << "the last byte is still there to be read";
    machine_test_reset();
}

// A caller who sends faster than the port's rate: the UART receives no
// more than the rate lets it, the rest waits in the socket, and nothing is
// lost or reordered.
TEST_F(ComPortsTest, ALineIsReadNoFasterThanThePortsRate)
{
    constexpr int64_t seconds = 2;
    constexpr int64_t tick_us = 54925;
    // A driver that polls between delays, and one that idles to the next tick.
    for (auto [divisor, idles] : {std::pair{48, false}, {3, false}, {1, false}, {3, true}, {1, true}}) {
        const int64_t bytes_per_second = 115200 / divisor / 10;
        SCOPED_TRACE(std::to_string(bytes_per_second) + (idles ? " B/s, idling" : " B/s"));
        // Half as much again as the port can take in two seconds, so that bytes must be left over
        // at the first check, while the two further seconds are enough for the rest.
        const size_t flood = size_t(bytes_per_second * seconds * 3 / 2);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The send buffer has to hold the whole flood, because nobody reads the other end while
        // the single write below runs.
        int buffer = int(flood) * 4;
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        std::string setting = "fd:" + std::to_string(pair[0]);
        machine_test_reset({{"KELV_COM1", setting.c_str()}});
        port_out(com1 + 3, 0x83);
        port_out(com1, uint8_t(divisor));
        port_out(com1 + 1, 0);
        port_out(com1 + 3, 0x03);
        port_out(com1 + 2, 0xC1);
        port_out(com1 + 4, 0x0B);
        std::string sent;
        // A pattern of 251 values is out of step with buffers sized in powers of two, so a lost or
        // swapped block changes the text.
        for (size_t i = 0; i < flood; ++i)
            sent += char(i % 251);
        ASSERT_EQ(write(pair[1], sent.data(), sent.size()), ssize_t(sent.size()));

        std::string got;
        auto take_until = [&](int64_t until_ms) {
            while (machine_test_now_ms() < until_ms) {
                if (port_in(com1 + 5) & 0x01)
                    got += char(port_in(com1));
                else if (idles)
                    machine_idle();
                else
                    dos_delay(1);
            }
        };
        take_until(seconds * 1000);
        // At most the rate, and what the line carries in a tick besides
        // (taken at the start); at least all but the last tick's worth.
        EXPECT_LE(int64_t(got.size()), bytes_per_second * (seconds * 1000000 + tick_us) / 1000000 + 1);
        // At 3840 bytes a second, the two bounds allow from 7469 to 7891 bytes, out of 11520 sent.
        EXPECT_GE(int64_t(got.size()), bytes_per_second * (seconds * 1000000 - tick_us) / 1000000);
        // Asks the machine's own end how much it has not read yet, which tells bytes left in the
        // socket from bytes taken in early and kept inside the machine.
        int waiting = 0;
        ioctl(pair[0], FIONREAD, &waiting);
        EXPECT_GT(waiting, 0) << "the rest waits in the socket";
        take_until(seconds * 2000);
        EXPECT_EQ(got, sent) << "nothing lost";
        close(pair[1]);
        machine_test_reset();
    }
}

// A pty as the device behind COM1: no modem lines, so carrier is its other
// side being open, and dropping DTR closes it.
TEST_F(ComPortsTest, APtyDeviceCarriesTheLine)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string device = ttyname(slave);
    // Only the name is needed. With this descriptor closed, the test no longer holds the device
    // side open and the machine opens it by path.
    close(slave);
    machine_test_reset({{"KELV_COM1", device.c_str()}});
    port_out(com1 + 4, 0x0B);
    EXPECT_TRUE(port_in(com1 + 6) & 0x10) << "CTS";
    EXPECT_TRUE(port_in(com1 + 6) & 0x80) << "carrier";
    // The line feed is there because a terminal that is not in raw mode could alter it on the way.
    ASSERT_EQ(write(master, "p\n", 2), 2);
    dos_delay(1);
    EXPECT_EQ(char(port_in(com1)), 'p');
    EXPECT_EQ(char(port_in(com1)), '\n') << "raw: nothing translated";
    port_out(com1, 'q');
    dos_delay(1);
    char got = 0;
    EXPECT_EQ(read(master, &got, 1), 1);
    EXPECT_EQ(got, 'q');
    // Closing the master is how the other side hangs up: there is no modem line to drop, so the
    // carrier must follow from this alone.
    close(master);
    dos_delay(1);
    EXPECT_FALSE(port_in(com1 + 6) & 0x80) << "the other side is gone";
    machine_test_reset();
}

}  // namespace
