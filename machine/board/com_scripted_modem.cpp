// The test mode's modem behind a COM port: what the test has the caller type
// (at once or at a moment of virtual time), its carrier and CTS, and a record
// of what the door sent and of every change of the modem control outputs.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "machine/board/com_ports.h"
#include "machine/cpu/entry_point.h"
#include "machine/devices/clock.h"
#include "machine/testing.h"

namespace {

// One scripted step, either a carrier change or bytes typed by the caller. The flag carrier_change
// picks which of the other two fields counts, and apply_scheduled ignores the one that does not.
struct ScheduledModemEvent {
    int64_t at_us;  // virtual time
    bool carrier_change;
    bool carrier;       // carrier_change: the new carrier
    std::string bytes;  // otherwise: what the caller types then
};

// The whole state of one scripted modem, owned by its port. received and received_at_ms grow
// together, so entry i of the times belongs to byte i of the text.
struct ScriptedModem : ComBackendState {
    bool carrier = true;
    bool cts = true;
    int64_t drop_carrier_after_dtr_us = -1;      // -1: the modem ignores DTR
    std::deque<uint8_t> to_send;                 // what the caller types
    std::vector<ScheduledModemEvent> scheduled;  // in order of time
    std::string received;                        // what the door sent
    std::vector<int64_t> received_at_ms;
    std::vector<ModemControlChange> controls;
};

// The cast is unchecked: it holds only while com_scripted_modem_backend is plugged, because
// scripted() always plugs that backend together with a ScriptedModem.
ScriptedModem& modem_of(ComPort& com)
{
    return static_cast<ScriptedModem&>(*com.state);
}
const ScriptedModem& modem_of(const ComPort& com)
{
    return static_cast<const ScriptedModem&>(*com.state);
}

int64_t now_ms()
{
    return clock_recent_us() / 1000;
}

// Since schedule() keeps the events in order of time, looking at the front is enough. An event due
// exactly now is applied too.
void apply_scheduled(ScriptedModem& modem)
{
    while (!modem.scheduled.empty() && modem.scheduled.front().at_us <= clock_recent_us()) {
        const ScheduledModemEvent& event = modem.scheduled.front();
        if (event.carrier_change)
            modem.carrier = event.carrier;
        else
            modem.to_send.insert(modem.to_send.end(), event.bytes.begin(), event.bytes.end());
        // The erase comes last because event refers to the element it removes.
        modem.scheduled.erase(modem.scheduled.begin());
    }
}

bool idle(const ComPort&)
{
    return false;
}

// Due events are applied first, so bytes scheduled for this moment reach rx_pending in the same
// call. The DTR check comes last, so what was queued is still delivered before the carrier falls.
void service(ComPort& com)
{
    ScriptedModem& modem = modem_of(com);
    apply_scheduled(modem);
    // Without a carrier the typed bytes stay in to_send and are delivered once it returns.
    while (!modem.to_send.empty() && modem.carrier) {
        com.rx_pending.push_back(modem.to_send.front());
        modem.to_send.pop_front();
    }
    int64_t after = modem.drop_carrier_after_dtr_us;
    // Both values use negative numbers for "not applicable", hence the two tests before the
    // subtraction. With DTR low since 2000000 and a delay of 500000, the carrier falls at the
    // first service from 2500000 on.
    if (com.dtr_low_since_us >= 0 && after >= 0 && clock_recent_us() - com.dtr_low_since_us >= after)
        modem.carrier = false;
}

int64_t next_due_us(const ComPort& com)
{
    const ScriptedModem& modem = modem_of(com);
    int64_t next = modem.scheduled.empty() ? clock_no_deadline : modem.scheduled.front().at_us;
    // The carrier test matters: once the carrier has dropped, this deadline lies in the past and
    // would otherwise be reported as due again and again.
    if (com.dtr_low_since_us >= 0 && modem.carrier && modem.drop_carrier_after_dtr_us >= 0)
        next = std::min(next, com.dtr_low_since_us + modem.drop_carrier_after_dtr_us);
    return next;
}

void transmit(ComPort& com, uint8_t byte)
{
    ScriptedModem& modem = modem_of(com);
    // Bytes sent without a carrier are lost, as on a dead line, and leave no trace in the record.
    if (!modem.carrier)
        return;
    modem.received.push_back(char(byte));
    modem.received_at_ms.push_back(now_ms());
}

bool carrier(const ComPort& com)
{
    return modem_of(com).carrier;
}

bool cts(const ComPort& com)
{
    return modem_of(com).cts;
}

void nothing(ComPort&) { }

// Only changes are recorded: writing 0x0B, 0x0B, 0x0A leaves two entries. The first write is
// always kept, as there is nothing to compare it with.
void modem_control(ComPort& com, uint8_t mcr)
{
    std::vector<ModemControlChange>& controls = modem_of(com).controls;
    if (controls.empty() || controls.back().mcr != mcr)
        controls.push_back({now_ms(), mcr});
}

void set_rate(ComPort&, uint32_t) { }

// The modem behind COM1-COM4, put there at the test's first call for it.
ScriptedModem& scripted(int com)
{
    // COM1-COM4 become indexes 0-3. The mask keeps other numbers inside the array, so 5 means COM1
    // again.
    ComPort& port = com_ports.com[(com - 1) & 3];
    machine_request_service();  // what the test changed is seen at the next entry point
    // Plugging only when another backend is there lets later calls reach the same modem with its
    // queues and records intact.
    if (port.backend != &com_scripted_modem_backend)
        com_port_plug(port, com_scripted_modem_backend, std::make_unique<ScriptedModem>());
    return modem_of(port);
}

void schedule(int com, ScheduledModemEvent event)
{
    std::vector<ScheduledModemEvent>& events = scripted(com).scheduled;
    auto later = events.begin();
    // Stepping past equal times keeps events of the same moment in the order they were scheduled.
    while (later != events.end() && later->at_us <= event.at_us)
        ++later;
    events.insert(later, std::move(event));
}

}  // namespace

// The modem lives entirely in its ScriptedModem, so flush, close and release have nothing to do.
// dtr_raised needs no work either, as service() times the drop from dtr_low_since_us.
const ComBackend com_scripted_modem_backend = {
    .idle = idle,
    .service = service,
    .next_due_us = next_due_us,
    .transmit = transmit,
    .direct_line = com_no_direct_line,
    .on_stream = com_no_stream,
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
    ScriptedModem& modem = scripted(com);
    modem.to_send.insert(modem.to_send.end(), bytes.begin(), bytes.end());
}

// A time already past is not refused: the bytes are typed at the next service.
void machine_test_modem_send_at(int com, int64_t at_ms, const std::string& bytes)
{
    schedule(com, {at_ms * 1000, false, false, bytes});
}

void machine_test_modem_carrier(int com, bool present)
{
    scripted(com).carrier = present;
}

void machine_test_modem_carrier_at(int com, int64_t at_ms, bool present)
{
    schedule(com, {at_ms * 1000, true, present, {}});
}

void machine_test_modem_cts(int com, bool present)
{
    scripted(com).cts = present;
}

// Any negative delay makes the modem ignore DTR. Zero drops the carrier at the first service that
// finds DTR low.
void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms)
{
    scripted(com).drop_carrier_after_dtr_us = after_ms < 0 ? -1 : after_ms * 1000;
}

std::string machine_test_modem_received(int com)
{
    return scripted(com).received;
}

std::vector<int64_t> machine_test_modem_received_ms(int com)
{
    return scripted(com).received_at_ms;
}

// This is the live record, not a copy: later control changes appear in it, and may move its
// elements.
const std::vector<ModemControlChange>& machine_test_modem_controls(int com)
{
    return scripted(com).controls;
}
