// The UART as the driver and a program see it, on any sequence of register
// accesses, bytes sent and typed, modem inputs and pauses: through the bus's
// cells, THR's sink and the driver's runs of accesses, and through the full
// register model, where none of them serves. On the logged bus both give the
// same trace (every access, its value and virtual time); on the real
// machine's bus they leave the same entry points, polls and time after every
// step. Both send the caller the same bytes and hand the driver the same.
#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "machine/cpu.h"
#include "machine/runtime.h"
#include "machine/board/com_ports.h"
#include "machine/testing.h"
#include "pc/serial.h"

namespace {

constexpr uint16_t base = 0x3F8;
const char* const line_kinds[] = {"", ",telnet", ",utf8"};
constexpr int32_t rates[] = {300, 2400, 9600, 19200, 38400, 115200};

struct Step {
    int32_t countdown;
    int polls_left;
    int64_t now_ms;
    bool operator==(const Step&) const = default;
};

struct Outcome {
    std::vector<PortTrace> trace;
    std::vector<Step> steps;
    std::string sent;      // what reached the caller
    std::string received;  // what the driver handed out
};

bool same_trace(const std::vector<PortTrace>& a, const std::vector<PortTrace>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].port != b[i].port || a[i].value != b[i].value || a[i].write != b[i].write || a[i].at_us != b[i].at_us)
            return false;
    return true;
}

Outcome run(const uint8_t* data, size_t size, bool full_model)
{
    int pair[2];
    fuzz_check(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "a socket pair for the line");
    bool logged = data[0] & 1;
    std::string line = "fd:" + std::to_string(pair[0]) + line_kinds[data[0] / 2 % 3];
    machine_test_reset({{"KELV_COM1", line.c_str()}});
    serial_port = SerialPort{};
    SerialSettings settings;
    settings.local = false;
    settings.port = 1;
    if (!logged)
        machine_test_unlogged();
    if (full_model)
        machine_test_uart_full_model();
    serial_open(settings);
    serial_set_port(38400, 8, 0, 1);
    // A caller's XOFF would hold the driver until the next byte it types:
    // the tests of the driver take that up.
    serial_port.xon_xoff_flow = false;
    machine_test_trace_ports();
    Outcome out;
    for (size_t i = 1; i + 1 < size; i += 2) {
        uint8_t arg = data[i + 1];
        switch (data[i] % 10) {
        case 0: serial_putc(arg); break;
        case 1: {
            int16_t carrier;
            if (!serial_carrier_quick(carrier))
                serial_carrier();
            break;
        }
        case 2: {
            // Any register but the data register, whose bytes the driver
            // sends, and LCR without DLAB, which the driver sets only with
            // interrupts off (below): a receive interrupt would read the
            // divisor for data for ever, as on a PC.
            int reg = 1 + arg % 7;
            uint8_t value = uint8_t(arg * 37 + data[i]);
            if (reg == uart_lcr)
                value &= uint8_t(~uart_lcr_dlab);
            port_out(uint16_t(base + reg), value);
            break;
        }
        case 3: port_in(uint16_t(base + arg % 8)); break;
        case 4: dos_delay(arg % 16); break;
        case 5:
            // The modem's inputs change; the line's own come back at the
            // glue's next look.
            uart_set_line_inputs(com_ports.com[0].uart, arg);
            break;
        case 6:
            // The caller types; once a hang-up has closed the line, into
            // nothing, without a SIGPIPE.
            fuzz_check(send(pair[1], &arg, 1, MSG_NOSIGNAL) == 1 || errno == EPIPE, "the caller types");
            break;
        case 7:
            for (int16_t c; (c = serial_getc()) >= 0;)
                out.received += char(c);
            break;
        case 8: serial_set_baud(rates[arg % 6]); break;
        case 9: {
            // The byte sent only while the carrier is there.
            bool carrier;
            if (!serial_carrier_tx_quick(arg, carrier) && serial_carrier())
                serial_putc(arg);
            break;
        }
        }
        if (!logged)
            out.steps.push_back({machine_entry.countdown, port_bus.polls_left, machine_test_now_ms()});
    }
    dos_delay(1);
    out.trace = machine_test_port_trace();
    serial_port = SerialPort{};
    machine_test_reset();
    char buf[4096];
    for (ssize_t n; (n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        out.sent.append(buf, size_t(n));
    close(pair[1]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 2048)
        return 0;
    Outcome quick = run(data, size, false);
    Outcome full = run(data, size, true);
    fuzz_check(same_trace(quick.trace, full.trace), "the same accesses, values and times");
    fuzz_check(quick.steps == full.steps, "the same entry points, polls and times after every step");
    fuzz_check(quick.sent == full.sent, "the caller gets the same bytes");
    fuzz_check(quick.received == full.received, "the driver hands out the same bytes");
    return 0;
}
