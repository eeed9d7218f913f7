// Interrupt vectors, the models behind software interrupts, our handlers'
// entry points, and the delivery of hardware interrupts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine/cpu/registers.h"

// A BIOS, DOS or driver model answering INT n.
using InterruptService = void (*)(CpuRegs& regs);
// An interrupt controller: the vector it wants served next, the request
// taken in service; false when nothing may be served now.
using InterruptAcknowledge = bool (*)(uint8_t& vector);

constexpr FarPtr interrupt_default_vector = {0xF000, 0xFF53};  // an IRET in the BIOS ROM
// Each service has its own 16-byte entry in the ROM, F000:1000h + 16 * vector,
// starting with an IRET; a driver may keep its signature after it.
constexpr uint16_t interrupt_service_segment = 0xF000;
constexpr uint16_t interrupt_service_base = 0x1000;
constexpr uint16_t interrupt_service_entry_size = 16;
constexpr uint16_t interrupt_handler_segment = 0xF800;  // our handlers' entry points
constexpr size_t interrupt_handler_slots = 64;
constexpr uint8_t opcode_iret = 0xCF;

struct InterruptState {
    InterruptService services[256];
    InterruptAcknowledge controller;
    uint64_t delivered;  // hardware interrupts served since power-on
    // Entry points are code addresses: they stay put across a power cycle.
    InterruptHandler handlers[interrupt_handler_slots];
    size_t handler_count;
};

extern InterruptState interrupts_state;

// Test mode: every software interrupt called, in order.
struct InterruptCall {
    uint8_t vector;
    CpuRegs in;
};
std::vector<InterruptCall>& interrupts_test_log();

// Every vector at the default IRET, no services, no controller, IF set.
void interrupts_power_on();
// Installs the model behind INT n: the vector then points at its entry.
// INT n reaches the model only while the vector does.
void interrupts_set_service(uint8_t vector, InterruptService service);
constexpr FarPtr interrupts_service_entry(uint8_t vector)
{
    return {interrupt_service_segment, uint16_t(interrupt_service_base + vector * interrupt_service_entry_size)};
}
void interrupts_attach_controller(InterruptAcknowledge acknowledge);
// The controller's output to the CPU may have gone up (a request line rose,
// a mask or an end of interrupt changed what it may serve): it is asked at
// the next entry point, and again at STI while IF was clear.
void interrupts_request();
// Entry points: serves the interrupt the controller has pending, while IF is
// set; false when there was none (and, IF set, the controller's request is
// taken as down until interrupts_request).
bool interrupts_deliver_one();
