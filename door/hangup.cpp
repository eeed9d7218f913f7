#include "door/hangup.h"

#include "door/session.h"
#include "machine/runtime.h"
#include "pc/serial.h"

namespace {

constexpr double carrier_drop_wait_seconds = 10.0;
constexpr char hangup_command[] = "~~~+++~~~ATH0^M";

// Polls the carrier without pause until it goes or the wait has run out.
void wait_for_carrier_loss()
{
    long start = dos_clock();
    while ((dos_clock() - start) / dos_clocks_per_sec < carrier_drop_wait_seconds && serial_carrier()) { }
}

}  // namespace

void door_hangup()
{
    // 1-2.
    if (door_session.connect_baud == 0 || !serial_carrier())
        return;
    // 3-4.
    serial_set_dtr(0);
    wait_for_carrier_loss();
    // 5.
    serial_set_dtr(1);
    // 6. A modem that ignores DTR is told in words.
    if (serial_carrier()) {
        serial_modem_command(hangup_command);
        wait_for_carrier_loss();
    }
}
