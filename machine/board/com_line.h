// The state of com_line_backend (com_line.cpp): the host line behind a port
// and what the glue keeps of it. The board's configuration makes it from the
// port's KELV_COMn setting.
#pragma once
#include <cstdint>

#include "machine/board/com_backend.h"
#include "machine/host/lines.h"
#include "machine/host/recording.h"

struct ComLine : ComBackendState {
    HostLine host{};
    bool opened = false;
    int watched_fd = -1;        // the descriptor the host's waits watch, -1 none
    int64_t next_poll_us = 0;   // the line is read again from then on
    uint32_t rate = 0;          // bit/s the port was set to: what its receiver can take
    int64_t rx_credit = 0;      // what the receiver may take now, in bit-microseconds
    int64_t rx_credit_us = 0;   // machine time the credit was counted up to
    bool rx_held = false;       // bytes were left on the line for want of credit or room
    RecordingSettings record;   // where the call is recorded (KELV_RECORD...)
    RecordingPtr recording;     // the call's, while it goes
    bool carrier_seen = false;  // the recorded call has had carrier
};
