/*
 * Checks the UART model alone, with the test supplying the clock, the received bytes and the modem
 * inputs. Most register behaviour is written as scripts: short helpers build the steps, Chip plays
 * them in order against one model and checks each read on the way, and the parameterized test then
 * compares the interrupt output. Direct tests cover the character time, transmission and the room
 * for received bytes. The last two tests take a reproducible set of chip snapshots and compare the
 * shortcuts that bypass the model with what uart_read and uart_write do to a copy.
 */
#include "machine/devices/uart16550.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// One step of a script run against the chip alone.
enum class Op { write, read, receive, inputs, wait_chars };

struct Step {
    Op op;
    int reg;        // write, read
    uint8_t value;  // written, expected, received byte, line inputs, or character times
};

// The register number is an offset, and a write there can reach another register than the name
// says. Offset 2 reads as IIR but writes as FCR, so w(uart_iir, 0xC1) turns the FIFO on. Offset 0
// is THR on a write, and offsets 0 and 1 are the divisor bytes while bit 7 of LCR is set.
Step w(int reg, uint8_t value)
{
    return {Op::write, reg, value};
}
Step r(int reg, uint8_t expected)
{
    return {Op::read, reg, expected};
}
Step rx(uint8_t byte)
{
    return {Op::receive, 0, byte};
}
Step in(uint8_t inputs)
{
    return {Op::inputs, 0, inputs};
}
Step chars(uint8_t count)
{
    return {Op::wait_chars, 0, count};
}

struct Script {
    // Becomes the suffix of the gtest name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    std::vector<Step> steps;
    bool intr;  // the INTRPT output at the end
};

struct Chip {
    Uart16550 uart{};
    int64_t now_us = 0;
    std::string sent;

    Chip() { uart_reset(uart); }

    void run(const std::vector<Step>& steps)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            switch (s.op) {
            case Op::write:
                // A true result means the byte left on the TX pin, so sent collects only those and
                // not, for example, the divisor bytes.
                if (uart_write(uart, s.reg, s.value, now_us))
                    sent += char(s.value);
                break;
            case Op::read:
                // Reads can change the chip, as a read of IIR that reports THRE clears it, so
                // steps cannot be reordered or repeated freely. The casts make a failure print
                // numbers instead of characters.
                EXPECT_EQ(int(uart_read(uart, s.reg, now_us)), int(s.value)) << "step " << i << ": reg " << s.reg;
                break;
            // The chip must accept the byte, so a script cannot be used to overfill it.
            case Op::receive: EXPECT_TRUE(uart_receive(uart, s.value, now_us)) << "step " << i; break;
            case Op::inputs: uart_set_line_inputs(uart, s.value); break;
            case Op::wait_chars:
                // The wait is measured with the divisor in force at this step. Moving now_us alone
                // tells the chip nothing; uart_advance_time lets a receive time-out come due
                // without a register access.
                now_us += s.value * uart_character_time_us(uart);
                uart_advance_time(uart, now_us);
                break;
            }
        }
    }
};

class UartScript : public testing::TestWithParam<Script> { };

TEST_P(UartScript, EndsWithTheExpectedInterruptState)
{
    Chip chip;
    chip.run(GetParam().steps);
    EXPECT_EQ(chip.uart.intr, GetParam().intr);
}

// In the time-out script two bytes lie below the trigger level, so IIR stays 0xC1 after three
// character times and turns 0xCC after the fourth. Reading 'a' ends the time-out and starts a new
// wait of four for 'b'; with the FIFO empty, even eight raise nothing. In the modem script MSR
// reads 0x99, then 0x90 because the read cleared the delta bits, and dropping DCD gives 0x18: CTS
// still on, plus the DCD delta.
INSTANTIATE_TEST_SUITE_P(
    Registers, UartScript,
    testing::Values(
        Script{"PowerOnHasNothingPending", {r(uart_iir, 0x01), r(uart_lsr, 0x60), r(uart_lcr, 0x03)}, false},
        Script{"ReceivedByteWithoutFifo",
               {w(uart_ier, 0x01), rx('a'), r(uart_iir, 0x04), r(uart_lsr, 0x61), r(uart_rbr, 'a'), r(uart_iir, 0x01),
                r(uart_lsr, 0x60)},
               false},
        Script{"DataWaitsWithItsInterruptDisabled", {rx('a'), r(uart_iir, 0x01), r(uart_lsr, 0x61)}, false},
        // Received data outranks THRE, and reading IIR while it reports
        // received data leaves THRE pending.
        Script{"ThreSurvivesAnIirReadThatReportsData",
               {w(uart_ier, 0x03), rx('a'), r(uart_iir, 0x04), r(uart_rbr, 'a'), r(uart_iir, 0x02), r(uart_iir, 0x01)},
               false},
        Script{"ThreIsRaisedWhenItsInterruptIsEnabled", {w(uart_ier, 0x02)}, true},
        Script{
            "ThreIsClearedByTheIirReadThatReportsIt", {w(uart_ier, 0x02), r(uart_iir, 0x02), r(uart_iir, 0x01)}, false},
        Script{"ThreReturnsAfterTheNextByteGoesOut",
               {w(uart_ier, 0x02), r(uart_iir, 0x02), r(uart_iir, 0x01), w(uart_rbr, 'x')},
               true},
        // The output is a level: IER written back raises it again.
        Script{"DataInterruptReturnsWhenIerIsWrittenBack",
               {w(uart_ier, 0x01), rx('a'), r(uart_iir, 0x04), w(uart_ier, 0x00), r(uart_iir, 0x01), w(uart_ier, 0x01),
                r(uart_iir, 0x04)},
               true},
        Script{"FifoBelowTriggerLevelWaitsForItsTimeOut",
               {w(uart_iir, 0xC1), w(uart_ier, 0x01), rx('a'), rx('b'), r(uart_iir, 0xC1), chars(3), r(uart_iir, 0xC1),
                chars(1), r(uart_iir, 0xCC), r(uart_rbr, 'a'), r(uart_iir, 0xC1), chars(4), r(uart_iir, 0xCC),
                r(uart_rbr, 'b'), r(uart_iir, 0xC1), chars(8), r(uart_iir, 0xC1)},
               false},
        Script{"FifoTriggerLevelFour",
               {w(uart_iir, 0x41), w(uart_ier, 0x01), rx('1'), rx('2'), rx('3'), r(uart_iir, 0xC1), rx('4'),
                r(uart_iir, 0xC4)},
               true},
        Script{"FifoOffAgainEmptiesIt",
               {w(uart_iir, 0xC1), rx('a'), w(uart_iir, 0x00), r(uart_lsr, 0x60), r(uart_iir, 0x01)},
               false},
        Script{"ModemStatusChangeAndItsDeltas",
               {w(uart_ier, 0x08), in(uart_msr_cts | uart_msr_dcd), r(uart_iir, 0x00), r(uart_msr, 0x99),
                r(uart_iir, 0x01), r(uart_msr, 0x90), in(uart_msr_cts), r(uart_msr, 0x18)},
               false},
        Script{"LoopbackTurnsOutputsIntoInputs",
               {w(uart_mcr, uart_mcr_loop | uart_mcr_dtr | uart_mcr_rts), r(uart_msr, 0x33), w(uart_rbr, 'z'),
                r(uart_lsr, 0x61), r(uart_rbr, 'z')},
               false},
        Script{"DivisorLatchHidesDataAndIer",
               {w(uart_ier, 0x01), w(uart_lcr, 0x83), w(uart_rbr, 0x30), w(uart_ier, 0x00), r(uart_rbr, 0x30),
                r(uart_ier, 0x00), w(uart_lcr, 0x03), r(uart_ier, 0x01)},
               false}),
    [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(Uart16550, DivisorLatchSetsTheCharacterTime)
{
    Chip chip;
    // LCR 0x83 opens the divisor latch, the next two writes are its low and high byte, and 0x03
    // closes it with 8 data bits, no parity and one stop bit. Divisor 3 gives 115200 / 3 = 38400
    // bit/s, so ten bits take 260.4 us, held as 260.
    chip.run({w(uart_lcr, 0x83), w(uart_rbr, 3), w(uart_ier, 0), w(uart_lcr, 0x03)});
    EXPECT_EQ(chip.uart.divisor, 3);
    EXPECT_EQ(uart_character_time_us(chip.uart), 260);  // 10 bits at 38400 bit/s
    EXPECT_TRUE(chip.sent.empty()) << "divisor bytes are not transmitted";
}

TEST(Uart16550, TransmittedBytesLeaveAtOnce)
{
    Chip chip;
    // No time passes between the steps, so LSR 0x60 right after a write shows that the transmitter
    // is empty again without waiting a character time.
    chip.run({w(uart_rbr, 'h'), r(uart_lsr, 0x60), w(uart_rbr, 'i')});
    EXPECT_EQ(chip.sent, "hi");
}

TEST(Uart16550, FullFifoRefusesTheNextByte)
{
    Chip chip;
    // Bit 0 of FCR enables the FIFO; without it the chip would refuse the second byte.
    chip.run({w(uart_iir, 0x01)});
    for (int i = 0; i < uart_fifo_size; ++i)
        EXPECT_TRUE(uart_receive(chip.uart, uint8_t(i), 0));
    // The refused byte must not displace a queued one: the reads below expect the first bytes, in
    // order.
    EXPECT_FALSE(uart_receive(chip.uart, 0xEE, 0));
    EXPECT_FALSE(uart_rx_room(chip.uart));
    for (int i = 0; i < uart_fifo_size; ++i)
        EXPECT_EQ(uart_read(chip.uart, uart_rbr, 0), i);
    EXPECT_TRUE(uart_rx_room(chip.uart));
}

TEST(Uart16550, WithoutFifoOneByteIsHeld)
{
    Chip chip;
    EXPECT_TRUE(uart_receive(chip.uart, 'a', 0));
    EXPECT_FALSE(uart_receive(chip.uart, 'b', 0));
    EXPECT_EQ(uart_read(chip.uart, uart_rbr, 0), 'a');
}

// Chips in many states, reached by writes of every register, bytes received,
// modem inputs changing and time passing, from a fixed seed.
std::vector<Uart16550> chip_states()
{
    std::vector<Uart16550> states;
    Chip chip;
    uint32_t seed = 12345;
    auto next = [&seed] {
        // The unsigned product wraps, which keeps the sequence the same on every platform. The
        // result comes from bits 16 to 23 because the low bits of such a generator repeat after
        // short periods.
        seed = seed * 1103515245 + 12345;
        return uint8_t(seed >> 16);
    };
    for (int i = 0; i < 2000; ++i) {
        uint8_t what = next();
        uint8_t value = next();
        // One byte picks both action and register: 36 gives 36 % 5 = 1, a write, and 36 / 5 % 8 =
        // 7, register 7. Writes have two of the five cases.
        switch (what % 5) {
        case 0:
        case 1: uart_write(chip.uart, what / 5 % 8, value, chip.now_us); break;
        // The result is ignored on purpose: a full receiver that refuses a byte is one of the
        // states wanted.
        case 2: uart_receive(chip.uart, value, chip.now_us); break;
        case 3: uart_set_line_inputs(chip.uart, value); break;
        // Moves the clock by 0 to 3.5 character times in half steps. The chip learns of it only at
        // the next write or received byte.
        case 4: chip.now_us += value % 8 * uart_character_time_us(chip.uart) / 2; break;
        }
        states.push_back(chip.uart);
    }
    return states;
}

auto chip_fields(const Uart16550& u)
{
    // The tuple holds references into u, so it must not outlive the chip. A field added to
    // Uart16550 has to be added here too, or same_chip will miss changes to it. The FIFO array is
    // left out because arrays in a tuple would compare by address.
    return std::tie(u.rx_head, u.rx_count, u.ier, u.fcr, u.lcr, u.mcr, u.lsr, u.msr, u.scr, u.divisor,
                    u.thr_empty_pending, u.rx_timeout_pending, u.rx_last_activity_us, u.line_inputs, u.iir, u.intr);
}

bool same_chip(const Uart16550& a, const Uart16550& b)
{
    return chip_fields(a) == chip_fields(b) && std::memcmp(a.rx_fifo, b.rx_fifo, sizeof a.rx_fifo) == 0;
}

// What the glue answers without the model (a quiet read, the byte of a
// register, a write of THR that only sends) is what the model does: the
// same value, the chip left as it was, the byte out of the TX pin. The
// quiet reads are all but those of RBR and IIR, and of MSR with a delta bit.
TEST(Uart16550, TheQuietReadsAreTheReadsThatChangeNothing)
{
    int quiet = 0;
    for (const Uart16550& state : chip_states()) {
        for (int reg = uart_rbr; reg <= uart_scr; ++reg) {
            uint8_t value = 0;
            // Reading MSR clears its low four delta bits, so 0x99 is not a quiet read while 0x90
            // is.
            bool expected = reg != uart_rbr && reg != uart_iir && !(reg == uart_msr && (state.msr & 0x0F));
            ASSERT_EQ(uart_read_quiet(state, reg, value), expected) << "reg " << reg;
            if (!expected)
                continue;
            ++quiet;
            // A null result means there is no single byte to point at, and then only the value is
            // compared.
            if (const uint8_t* byte = uart_register_byte(state, reg)) {
                EXPECT_EQ(*byte, value) << "reg " << reg;
            }
            // The real read runs on a copy, so the snapshot stays the reference for the comparison
            // and for the next register.
            Uart16550 read = state;
            EXPECT_EQ(uart_read(read, reg, 0), value) << "reg " << reg;
            EXPECT_TRUE(same_chip(read, state)) << "reg " << reg << ": a quiet read changed the chip";
        }
    }
    // Guards against a test that passes by checking nothing. Five of the eight registers are quiet
    // in every state, so 2000 states give at least 10000 quiet reads.
    EXPECT_GT(quiet, 5000);
}

TEST(Uart16550, AWriteOfThrThatOnlySendsChangesNothingElse)
{
    int only_sends = 0;
    for (const Uart16550& state : chip_states()) {
        Uart16550 chip = state;
        bool sent = uart_write(chip, uart_rbr, 'x', 0);
        // The prediction is asked of the untouched snapshot, since chip has already taken the
        // write.
        EXPECT_EQ(sent, uart_thr_write_sends(state));
        // A write can send and still change the chip, for instance by making THRE pending again,
        // so these states are left out of the comparison.
        if (!uart_thr_write_only_sends(state))
            continue;
        ++only_sends;
        EXPECT_TRUE(same_chip(chip, state)) << "the write changed the chip";
    }
    EXPECT_GT(only_sends, 100);
}

}  // namespace
