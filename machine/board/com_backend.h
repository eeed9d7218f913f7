// What stands behind a COM port's pins: the host line of its KELV_COMn
// setting, the scripted modem of the test mode, or nothing. The port's glue
// (com_ports.cpp) talks to each through the same few calls; a new kind of
// line is one more record of them, and its state, in a file of its own.
#pragma once
#include <cstdint>

struct ComPort;
struct HostLine;

// What a backend keeps of the line behind a port (ComPort::state): a type
// of the backend's own, made by whoever puts the backend there.
struct ComBackendState {
    virtual ~ComBackendState() = default;
};

struct ComBackend {
    // Nothing to do while nothing is pending in the port either: a line not
    // yet opened, no line at all.
    bool (*idle)(const ComPort& com);
    // Entry-point work: what the far side sent into com.rx_pending, its modem
    // inputs, and what DTR held low since com.dtr_low_since_us does to it.
    void (*service)(ComPort& com);
    // Machine time of its next time-driven work, clock_no_deadline for none.
    int64_t (*next_due_us)(const ComPort& com);
    // A byte from the TX pin.
    void (*transmit)(ComPort& com, uint8_t byte);
    // The host line that takes the TX pin's bytes as they are, while its
    // buffer lets it (line_write); nullptr for none.
    HostLine* (*direct_line)(ComPort& com);
    // The line is the process's standard stream 0, 1 or 2 (line_is_stream).
    bool (*on_stream)(const ComPort& com, int stream);
    bool (*carrier)(const ComPort& com);
    bool (*cts)(const ComPort& com);
    // The driver raised DTR (the UART's MCR or the FOSSIL driver).
    void (*dtr_raised)(ComPort& com);
    // The UART's modem control outputs as they are now.
    void (*modem_control)(ComPort& com, uint8_t mcr);
    void (*set_rate)(ComPort& com, uint32_t bits_per_second);
    // Everything transmitted goes out now; received bytes are looked for
    // again at the next entry point.
    void (*flush)(ComPort& com);
    // At exit (the process keeps the descriptors until it ends).
    void (*close)(ComPort& com);
    // Before the port is configured again: everything released.
    void (*release)(ComPort& com);
};

// com_line.cpp: the host line.
extern const ComBackend com_line_backend;
// com_scripted_modem.cpp: the test's modem.
extern const ComBackend com_scripted_modem_backend;
// com_no_line.cpp: no cable.
extern const ComBackend com_no_line_backend;
// The direct_line and on_stream of a backend without a host line.
HostLine* com_no_direct_line(ComPort& com);
bool com_no_stream(const ComPort& com, int stream);
