// The run-time's own records: the exit handlers and the termination hold,
// the random generator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

constexpr size_t exit_handler_slots = 64;

struct ExitState {
    void (*handlers[exit_handler_slots])();
    size_t count;
    bool exiting;
    int status;
    int termination_holds;  // termination waits while above 0
};

struct RandState {
    uint32_t seed;
    std::deque<int> queued;  // test mode: returned first
};

extern ExitState dos_exit_state;
extern RandState dos_rand_state;

void runtime_services_power_on();
