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
    // Nothing to do in local operation or once the caller has gone.
    if (door_session.connect_baud == 0 || !serial_carrier())
        return;
    // DTR down, and the modem hangs up.
    serial_set_dtr(0);
    wait_for_carrier_loss();
    // DTR up again, for the BBS and the next caller.
    serial_set_dtr(1);
    // A modem that ignores DTR is told in words.
    if (serial_carrier()) {
        serial_modem_command(hangup_command);
        wait_for_carrier_loss();
    }
}
