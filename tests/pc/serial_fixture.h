// A remote caller on a scripted modem behind COMn, with the serial driver's
// record as the program loads it and the settings a remote session opens it with.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "machine/testing.h"
#include "pc/serial.h"

inline bool operator==(const PortAccess& a, const PortAccess& b)
{
    return a.port == b.port && a.value == b.value && a.write == b.write;
}

inline void PrintTo(const PortAccess& a, std::ostream* os)
{
    *os << std::hex << a.port << "<-" << int(a.value);
}

class SerialFixture : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    // The other tests of the program expect no port to be open.
    void TearDown() override { serial_port = SerialPort{}; }

    // What open_port hands the driver: a caller on the port, the UART's standard IRQ.
    static inline SerialSettings port_settings;

    // The machine with these settings and a modem on the port.
    static void start(std::initializer_list<MachineSetting> settings, int16_t com = 1)
    {
        machine_test_reset(settings);
        serial_port = SerialPort{};
        port_settings = SerialSettings{};
        port_settings.local = false;
        port_settings.port = com;
        machine_test_modem(com);
    }

    // The port opened as the door opens it, at 38400 bits per second.
    static void open_port()
    {
        port_settings.fossil = serial_detect_fossil() != 0;
        open_with(port_settings);
    }

    static SerialSettings on_port(int16_t port)
    {
        SerialSettings settings = port_settings;
        settings.port = port;
        return settings;
    }

    static void open_with(const SerialSettings& settings)
    {
        serial_open(settings);
        serial_set_port(38400, 8, 0, 1);
        machine_test_clear_logs();
    }

    static std::vector<PortAccess> port_writes() { return machine_test_port_log(); }

    static std::vector<PortAccess> writes_to(uint16_t port)
    {
        std::vector<PortAccess> found;
        for (const PortAccess& access : machine_test_port_log())
            if (access.port == port)
                found.push_back(access);
        return found;
    }

    static std::vector<InterruptCall> calls_of(uint8_t vector)
    {
        std::vector<InterruptCall> found;
        for (const InterruptCall& call : machine_test_int_log())
            if (call.vector == vector)
                found.push_back(call);
        return found;
    }

    // What serial_getc hands out until it reports an empty ring.
    static std::string take_all()
    {
        std::string got;
        for (int16_t c; (c = serial_getc()) >= 0;)
            got += char(c);
        return got;
    }

    static uint8_t last_modem_control(int com)
    {
        const std::vector<ModemControlChange>& controls = machine_test_modem_controls(com);
        return controls.empty() ? 0 : controls.back().mcr;
    }
};
