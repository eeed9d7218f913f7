#include "machine/cpu/ports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/cpu.h"
#include "machine/testing.h"

namespace {

// A device of the test's own: what it keeps, and every call of its handlers.
struct Device {
    uint8_t reg = 0x42;
    uint8_t status = 0x60;
    std::vector<std::pair<uint16_t, int>> reads;   // port, -1
    std::vector<std::pair<uint16_t, int>> writes;  // port, value
    uint8_t line[8] = {};
    size_t line_len = 0;
    size_t line_limit = sizeof line;
    PortSink sink{};
};

uint8_t device_read(void* device, uint16_t port)
{
    Device& d = *static_cast<Device*>(device);
    d.reads.push_back({port, -1});
    return uint8_t(port);
}

void device_write(void* device, uint16_t port, uint8_t value)
{
    static_cast<Device*>(device)->writes.push_back({port, value});
}

constexpr uint16_t data_port = 0x300;
constexpr uint16_t reg_port = 0x301;
constexpr uint16_t status_port = 0x302;
constexpr uint16_t range_first = 0x310;

// The bus as the real machine has it (no logger), with the test's device on
// a range of four ports and three ports of its own: a data port with a
// sink, a register in a cell whose writes of the value it holds change
// nothing, a status register in a cell whose bit 0 makes a read take the
// handler.
class PortBusTest : public ::testing::Test {
protected:
    Device device;

    void SetUp() override
    {
        machine_test_reset();
        power_on(false);
    }
    void TearDown() override { machine_test_reset(); }

    void power_on(bool logged)
    {
        ports_power_on(logged);
        device = Device{};
        ports_attach(range_first, 4, device_read, device_write, &device);
        ports_attach(data_port, 1, device_read, device_write, &device);
        ports_attach(reg_port, 1, device_read, device_write, &device, {&device.reg, 0, false, &device.reg});
        ports_attach(status_port, 1, device_read, device_write, &device, {&device.status, 0x01, true, nullptr});
        device.sink.buf = device.line;
        device.sink.len = &device.line_len;
        device.sink.limit = &device.line_limit;
        machine_entry.countdown = 1000;
    }

    void open_sink(std::initializer_list<uint8_t> handled = {})
    {
        for (uint8_t byte : handled)
            device.sink.handled[byte] = true;
        ports_set_sink(data_port, &device.sink);
    }

    std::string line() const { return std::string(reinterpret_cast<const char*>(device.line), device.line_len); }
    size_t handler_calls() const { return device.reads.size() + device.writes.size(); }
};

TEST_F(PortBusTest, APortNobodyDecodesReadsAllOnesAndTakesNothing)
{
    EXPECT_FALSE(ports_decoded(0x2FF));
    EXPECT_EQ(port_in(0x2FF), 0xFF);
    port_out(0x2FF, 0x12);
    EXPECT_EQ(handler_calls(), 0u);
    EXPECT_EQ(ports_cell(0x2FF), nullptr);
    EXPECT_EQ(port_bus.full_accesses, 2u) << "both made one by one";
}

TEST_F(PortBusTest, EachPortOfARangeReachesItsDeviceWithItsOwnNumber)
{
    for (uint16_t port = range_first; port < range_first + 4; ++port) {
        EXPECT_TRUE(ports_decoded(port));
        EXPECT_EQ(port_in(port), uint8_t(port));
        port_out(port, uint8_t(port + 1));
    }
    EXPECT_FALSE(ports_decoded(range_first - 1));
    EXPECT_FALSE(ports_decoded(range_first + 4));
    ASSERT_EQ(device.writes.size(), 4u);
    EXPECT_EQ(device.writes[3], (std::pair<uint16_t, int>{range_first + 3, uint8_t(range_first + 4)}));
    EXPECT_EQ(ports_cell(range_first), nullptr) << "a range has no cell to change";
}

TEST_F(PortBusTest, ACellAnswersReadsAndHeldWritesWithoutTheDevice)
{
    struct Case {
        const char* what;
        uint16_t port;
        bool write;
        uint8_t value;      // written, or kept in the cell before a read
        bool handler;       // the device's handler is called
        uint8_t read_back;  // a read's value
    };
    const Case cases[] = {
        {"a register read", reg_port, false, 0x42, false, 0x42},
        {"a write of the value held", reg_port, true, 0x42, false, 0},
        {"a write of another value", reg_port, true, 0x43, true, 0},
        {"a status read without the handler's bit", status_port, false, 0x60, false, 0x60},
        {"a status read with the handler's bit", status_port, false, 0x61, true, uint8_t(status_port)},
        {"a write of a cell that holds nothing", status_port, true, 0x60, true, 0},
        {"a read of a port without a cell", data_port, false, 0, true, uint8_t(data_port)},
    };
    for (const Case& c : cases) {
        power_on(false);
        if (!c.write && c.port == status_port)
            device.status = c.value;
        if (c.write)
            port_out(c.port, c.value);
        else
            EXPECT_EQ(port_in(c.port), c.read_back) << c.what;
        EXPECT_EQ(handler_calls(), c.handler ? 1u : 0u) << c.what;
    }
}

TEST_F(PortBusTest, ACellCanBeChangedOnceTheDeviceIsSetUp)
{
    PortCell* cell = ports_cell(status_port);
    ASSERT_NE(cell, nullptr);
    device.status = 0x80;
    EXPECT_EQ(port_in(status_port), 0x80);
    cell->read_full = 0x80;
    EXPECT_EQ(port_in(status_port), uint8_t(status_port));
    EXPECT_EQ(device.reads.size(), 1u) << "the cell's new bit takes the handler";
}

TEST_F(PortBusTest, ASinkTakesTheBytesItMayUpToItsLimit)
{
    port_out(data_port, 'a');
    EXPECT_EQ(device.writes.size(), 1u) << "no sink yet";
    open_sink({0xFF});
    for (char c : std::string("bcd"))
        port_out(data_port, uint8_t(c));
    port_out(data_port, 0xFF);
    EXPECT_EQ(line(), "bcd");
    EXPECT_EQ(device.writes.size(), 2u) << "a byte the device marked takes its handler";
    device.line_limit = 5;
    for (char c : std::string("efg"))
        port_out(data_port, uint8_t(c));
    EXPECT_EQ(line(), "bcdef");
    EXPECT_EQ(device.writes.size(), 3u) << "a full buffer leaves the bytes to the handler";
    ports_set_sink(data_port, nullptr);
    device.line_len = 0;
    port_out(data_port, 'h');
    EXPECT_EQ(line(), "");
    EXPECT_EQ(device.writes.size(), 4u);
    EXPECT_EQ(device.reads.size(), 0u);
}

// 64 status reads with nothing else of the device in between, and the
// machine waits with the program, to the next timer tick; any other access
// starts the count again.
TEST_F(PortBusTest, StatusPollsIdleTheMachineAfterSixtyFour)
{
    int64_t start = machine_test_now_ms();
    for (int i = 0; i < ports_polls_before_idle - 1; ++i)
        port_in(status_port);
    EXPECT_EQ(machine_test_now_ms(), start);
    port_in(reg_port);
    for (int i = 0; i < ports_polls_before_idle - 1; ++i)
        port_in(status_port);
    EXPECT_EQ(machine_test_now_ms(), start) << "a read of another register ended the poll";
    port_in(status_port);
    EXPECT_GT(machine_test_now_ms(), start);
    EXPECT_LE(machine_test_now_ms(), start + 55);
    EXPECT_EQ(port_bus.polls_left, ports_polls_before_idle - 1);
    EXPECT_EQ(handler_calls(), 0u);
}

// A run makes its accesses only at its end, as one by one: the entry
// points counted, the poll count, the sink's byte, but none of them counted
// as made one by one; refused, it leaves nothing.
TEST_F(PortBusTest, ARunMakesItsAccessesAtItsEnd)
{
    open_sink();
    PortRun run;
    uint8_t reg = 0;
    uint8_t status = 0;
    ASSERT_TRUE(port_run_begin(run, 4));
    ASSERT_TRUE(port_run_read(run, reg_port, reg));
    ASSERT_TRUE(port_run_write(run, reg_port, reg));
    ASSERT_TRUE(port_run_read(run, status_port, status));
    ASSERT_TRUE(port_run_write(run, data_port, 'x'));
    EXPECT_EQ(reg, 0x42);
    EXPECT_EQ(status, 0x60);
    EXPECT_EQ(line(), "") << "nothing before the end";
    EXPECT_EQ(machine_entry.countdown, 1000);
    port_run_done(run);
    EXPECT_EQ(line(), "x");
    EXPECT_EQ(machine_entry.countdown, 996);
    EXPECT_EQ(port_bus.polls_left, ports_polls_before_idle - 1) << "the sink's write ended the poll";
    EXPECT_EQ(port_bus.full_accesses, 0u);
    EXPECT_EQ(handler_calls(), 0u);
}

TEST_F(PortBusTest, ARunRefusesWhatItCannotMakeAsTheAccessesWouldBe)
{
    struct Case {
        const char* what;
        int limit;
        int32_t countdown;
        std::vector<uint16_t> reads;  // then a write of 'x' to the data port, and one of 0x42 to the register
        bool sink_open;
        bool made;
    };
    const Case cases[] = {
        {"all of it", 3, 1000, {status_port}, true, true},
        {"an access past the limit", 2, 1000, {status_port}, true, false},
        {"a limit that the countdown does not reach", 3, 2, {status_port}, true, false},
        {"a countdown that just reaches it", 3, 3, {status_port}, true, true},
        {"a read that takes the handler", 3, 1000, {data_port}, true, false},
        {"a write that no sink takes", 3, 1000, {status_port}, false, false},
    };
    for (const Case& c : cases) {
        power_on(false);
        if (c.sink_open)
            open_sink();
        machine_entry.countdown = c.countdown;
        PortRun run;
        uint8_t value;
        bool made = port_run_begin(run, c.limit);
        for (uint16_t port : c.reads)
            made = made && port_run_read(run, port, value);
        made = made && port_run_write(run, data_port, 'x') && port_run_write(run, reg_port, 0x42);
        if (made)
            port_run_done(run);
        EXPECT_EQ(made, c.made) << c.what;
        EXPECT_EQ(line(), c.made ? "x" : "") << c.what;
        EXPECT_EQ(machine_entry.countdown, c.made ? c.countdown - 3 : c.countdown) << c.what;
        EXPECT_EQ(port_bus.full_accesses, 0u) << c.what;
        EXPECT_EQ(handler_calls(), 0u) << c.what;
    }
}

TEST_F(PortBusTest, ARunRefusesReadsAndWritesPastItsLimit)
{
    PortRun run;
    uint8_t value;
    ASSERT_TRUE(port_run_begin(run, 1));
    EXPECT_TRUE(port_run_read(run, reg_port, value));
    EXPECT_FALSE(port_run_read(run, reg_port, value));
    ASSERT_TRUE(port_run_begin(run, 1));
    EXPECT_TRUE(port_run_write(run, reg_port, 0x42));
    EXPECT_FALSE(port_run_write(run, reg_port, 0x42));
}

TEST_F(PortBusTest, ARunFillsOneSinkAtMost)
{
    open_sink();
    PortRun run;
    ASSERT_TRUE(port_run_begin(run, 2));
    EXPECT_TRUE(port_run_write(run, data_port, 'a'));
    EXPECT_FALSE(port_run_write(run, data_port, 'b'));
}

// A run over a device's ports finds their slots once: only where each port
// decodes to a slot of its own, the ones after the first's in order, as the
// bus decodes now. Elsewhere the run is refused and the full way serves.
TEST_F(PortBusTest, ARunOverADevicesPortsIsMadeOnlyWhereEachHasItsSlotInOrder)
{
    open_sink();
    PortRun run;
    uint8_t reg = 0;
    uint8_t status = 0;
    ASSERT_TRUE(port_run_begin_on(run, 4, data_port, 3));
    ASSERT_TRUE(port_run_read(run, reg_port, reg));
    ASSERT_TRUE(port_run_read(run, status_port, status));
    ASSERT_TRUE(port_run_write(run, data_port, 'x'));
    uint8_t past;
    EXPECT_FALSE(port_run_read(run, status_port + 1, past)) << "past the three, a port nobody decodes";
    port_run_done(run);
    EXPECT_EQ(reg, 0x42);
    EXPECT_EQ(status, 0x60);
    EXPECT_EQ(line(), "x");
    EXPECT_EQ(handler_calls(), 0u);

    struct Case {
        const char* what;
        uint16_t first;
        uint16_t count;
        bool made;
    };
    const Case cases[] = {
        {"more ports than have a slot in order", data_port, 4, false},
        {"a range of ports in one slot", range_first, 2, false},
        {"the one port of a range's slot", range_first, 1, true},
        {"a port nobody decodes", 0x2FF, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(port_run_begin_on(run, 1, c.first, c.count), c.made) << c.what;

    Device other;
    ports_attach(reg_port, 1, device_read, device_write, &other, {&other.reg, 0, false, &other.reg});
    EXPECT_FALSE(port_run_begin_on(run, 1, data_port, 3)) << "the register attached again, in a slot of its own";
    EXPECT_TRUE(port_run_begin_on(run, 1, data_port, 1));
    EXPECT_TRUE(port_run_begin_on(run, 1, status_port, 1));

    power_on(true);
    EXPECT_FALSE(port_run_begin_on(run, 1, data_port, 3)) << "on the logged bus every port is the logger's";
    ports_test_direct();
    EXPECT_TRUE(port_run_begin_on(run, 1, data_port, 3)) << "without the logger, the devices' slots";
}

// A run's status reads count down as the reads one by one would, and the
// last before the machine waits is not the run's: it waits in full.
TEST_F(PortBusTest, ARunLeavesTheLastPollToTheFullWay)
{
    port_bus.polls_left = 1;
    PortRun run;
    uint8_t value;
    ASSERT_TRUE(port_run_begin(run, 2));
    EXPECT_TRUE(port_run_read(run, status_port, value));
    EXPECT_FALSE(port_run_read(run, status_port, value));
    EXPECT_EQ(port_bus.polls_left, 1) << "nothing done before the end";
}

// In test mode every access goes through the logger: it takes a bus cycle
// of virtual time, writes are logged, and the trace holds every access with
// its value; the cells and the sink answer behind it as on the real bus.
TEST_F(PortBusTest, TheLoggerTimesLogsAndTracesEveryAccess)
{
    power_on(true);
    open_sink();
    ports_test_start_trace();
    EXPECT_EQ(port_in(reg_port), 0x42);
    port_out(data_port, 'z');
    EXPECT_EQ(port_in(0x2FF), 0xFF);
    const std::vector<PortTrace>& trace = ports_test_trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].port, reg_port);
    EXPECT_EQ(trace[0].value, 0x42);
    EXPECT_FALSE(trace[0].write);
    EXPECT_TRUE(trace[1].write);
    EXPECT_EQ(trace[1].value, 'z');
    EXPECT_EQ(trace[2].value, 0xFF);
    EXPECT_LT(trace[0].at_us, trace[1].at_us);
    EXPECT_LT(trace[1].at_us, trace[2].at_us);
    ASSERT_EQ(ports_test_log().size(), 1u);
    EXPECT_EQ(ports_test_log()[0].port, data_port);
    EXPECT_EQ(line(), "z");
    EXPECT_EQ(handler_calls(), 0u);
    PortRun run;
    uint8_t value;
    EXPECT_TRUE(port_run_begin(run, 1));
    EXPECT_FALSE(port_run_read(run, reg_port, value)) << "the logger's slot has no cell: no run is made";
    ports_test_direct();
    EXPECT_TRUE(port_run_read(run, reg_port, value)) << "without the logger, the device's cell";
}

}  // namespace
