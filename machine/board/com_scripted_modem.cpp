// The test mode's modem behind a COM port: what the test has the caller type
// (at once or at a moment of virtual time), its carrier and CTS, and a record
// of what the door sent and of every change of the modem control outputs.
#include <algorithm>

#include "machine/board/com_ports.h"
#include "machine/cpu/entry_point.h"
#include "machine/devices/clock.h"

namespace {

int64_t now_ms()
{
    return clock_recent_us() / 1000;
}

void apply_scheduled(ScriptedModem& modem)
{
    while (!modem.scheduled.empty() && modem.scheduled.front().at_us <= clock_recent_us()) {
        const ScheduledModemEvent& event = modem.scheduled.front();
        if (event.carrier_change)
            modem.carrier = event.carrier;
        else
            modem.to_send.insert(modem.to_send.end(), event.bytes.begin(), event.bytes.end());
        modem.scheduled.erase(modem.scheduled.begin());
    }
}

bool idle(const ComPort&)
{
    return false;
}

void service(ComPort& com)
{
    ScriptedModem& modem = com.modem;
    apply_scheduled(modem);
    while (!modem.to_send.empty() && modem.carrier) {
        com.rx_pending.push_back(modem.to_send.front());
        modem.to_send.pop_front();
    }
    int64_t after = modem.drop_carrier_after_dtr_us;
    if (com.dtr_low_since_us >= 0 && after >= 0 && clock_recent_us() - com.dtr_low_since_us >= after)
        modem.carrier = false;
}

int64_t next_due_us(const ComPort& com)
{
    const ScriptedModem& modem = com.modem;
    int64_t next = modem.scheduled.empty() ? clock_no_deadline : modem.scheduled.front().at_us;
    if (com.dtr_low_since_us >= 0 && modem.carrier && modem.drop_carrier_after_dtr_us >= 0)
        next = std::min(next, com.dtr_low_since_us + modem.drop_carrier_after_dtr_us);
    return next;
}

void transmit(ComPort& com, uint8_t byte)
{
    ScriptedModem& modem = com.modem;
    if (!modem.carrier)
        return;
    modem.received.push_back(char(byte));
    modem.received_at_ms.push_back(now_ms());
}

bool carrier(const ComPort& com)
{
    return com.modem.carrier;
}

bool cts(const ComPort& com)
{
    return com.modem.cts;
}

void nothing(ComPort&) { }

void modem_control(ComPort& com, uint8_t mcr)
{
    std::vector<ModemControlChange>& controls = com.modem.controls;
    if (controls.empty() || controls.back().mcr != mcr)
        controls.push_back({now_ms(), mcr});
}

void set_rate(ComPort&, uint32_t) { }

ComPort& scripted(int com)
{
    ComPort& port = com_ports.com[(com - 1) & 3];
    machine_request_service();  // what the test changed is seen at the next entry point
    if (port.backend != &com_scripted_modem_backend) {
        port.backend = &com_scripted_modem_backend;
        port.modem = ScriptedModem{};
        port.modem.carrier = true;
        port.modem.cts = true;
        port.modem.drop_carrier_after_dtr_us = -1;
    }
    return port;
}

void schedule(int com, ScheduledModemEvent event)
{
    std::vector<ScheduledModemEvent>& events = scripted(com).modem.scheduled;
    auto later = events.begin();
    while (later != events.end() && later->at_us <= event.at_us)
        ++later;
    events.insert(later, std::move(event));
}

}  // namespace

const ComBackend com_scripted_modem_backend = {
    .idle = idle,
    .service = service,
    .next_due_us = next_due_us,
    .transmit = transmit,
    .direct_line = com_no_direct_line,
    .carrier = carrier,
    .cts = cts,
    .dtr_raised = nothing,
    .modem_control = modem_control,
    .set_rate = set_rate,
    .flush = nothing,
    .close = nothing,
    .release = nothing,
};

void machine_test_modem(int com)
{
    scripted(com);
}

void machine_test_modem_send(int com, const std::string& bytes)
{
    ComPort& port = scripted(com);
    port.modem.to_send.insert(port.modem.to_send.end(), bytes.begin(), bytes.end());
}

void machine_test_modem_send_at(int com, int64_t at_ms, const std::string& bytes)
{
    schedule(com, {at_ms * 1000, false, false, bytes});
}

void machine_test_modem_carrier(int com, bool present)
{
    scripted(com).modem.carrier = present;
}

void machine_test_modem_carrier_at(int com, int64_t at_ms, bool present)
{
    schedule(com, {at_ms * 1000, true, present, {}});
}

void machine_test_modem_cts(int com, bool present)
{
    scripted(com).modem.cts = present;
}

void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms)
{
    scripted(com).modem.drop_carrier_after_dtr_us = after_ms < 0 ? -1 : after_ms * 1000;
}

std::string machine_test_modem_received(int com)
{
    return scripted(com).modem.received;
}

std::vector<int64_t> machine_test_modem_received_ms(int com)
{
    return scripted(com).modem.received_at_ms;
}

const std::vector<ModemControlChange>& machine_test_modem_controls(int com)
{
    return scripted(com).modem.controls;
}
