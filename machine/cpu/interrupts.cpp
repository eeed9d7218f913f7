/*
 * Routes interrupts through the vector table in low memory. Our handlers and the installed
 * services have entry addresses holding just an IRET, and the address found in a vector is matched
 * back to the function to call. Hardware interrupts come from the attached controller and can run
 * our handlers; software interrupts can also reach a service. Power-on clears the services and the
 * controller, so both are attached after it.
 */
#include "machine/cpu/interrupts.h"

#include <cassert>

#include "machine/cpu/entry_point.h"
#include "machine/devices/clock.h"

InterruptState interrupts_state;

namespace {

std::vector<InterruptCall> test_log;

// Four bytes a vector, offset word first: INT 10h has its offset at 0000:0040 and its segment at
// 0000:0042.
FarPtr vector_of(uint8_t vector)
{
    return {mem_peekw(0, uint16_t(vector * 4 + 2)), mem_peekw(0, uint16_t(vector * 4))};
}

void set_vector(uint8_t vector, FarPtr target)
{
    mem_pokew(0, uint16_t(vector * 4), target.offset);
    mem_pokew(0, uint16_t(vector * 4 + 2), target.segment);
}

FarPtr handler_entry(size_t slot)
{
    return {interrupt_handler_segment, uint16_t(slot * 4)};
}

// The reverse of handler_entry: F800:000C is slot 3. An address between entries or past the last
// slot in use gives null.
InterruptHandler handler_at(FarPtr address)
{
    const InterruptState& state = interrupts_state;
    if (address.segment != interrupt_handler_segment || address.offset % 4 != 0)
        return nullptr;
    size_t slot = address.offset / 4;
    return slot < state.handler_count ? state.handlers[slot] : nullptr;
}

// As the CPU enters an interrupt gate: IF cleared, and IRET restores it.
void call_handler(InterruptHandler handler)
{
    // The old state is put back rather than IF simply set, so a software interrupt called with IF
    // clear returns with it clear.
    bool enabled = machine_entry.interrupts_enabled;
    machine_entry.interrupts_enabled = false;
    handler();
    machine_entry.interrupts_enabled = enabled;
}

}  // namespace

void interrupts_power_on()
{
    InterruptState& state = interrupts_state;
    machine_entry.interrupts_enabled = true;
    for (InterruptService& service : state.services)
        service = nullptr;
    state.controller = nullptr;
    state.delivered = 0;
    test_log.clear();
    mem_pokeb(interrupt_default_vector.segment, interrupt_default_vector.offset, opcode_iret);
    for (int vector = 0; vector < 256; ++vector)
        set_vector(uint8_t(vector), interrupt_default_vector);
    // Handlers keep their slots, so addresses handed out before a power cycle stay valid; only
    // their IRET bytes are written again.
    for (size_t slot = 0; slot < state.handler_count; ++slot) {
        FarPtr entry = handler_entry(slot);
        mem_pokeb(entry.segment, entry.offset, opcode_iret);
    }
}

// A null service sends the vector back to the default IRET. INT 21h's entry is F000:1210.
void interrupts_set_service(uint8_t vector, InterruptService service)
{
    interrupts_state.services[vector] = service;
    FarPtr entry = service ? interrupts_service_entry(vector) : interrupt_default_vector;
    mem_pokeb(entry.segment, entry.offset, opcode_iret);
    set_vector(vector, entry);
}

void interrupts_attach_controller(InterruptAcknowledge acknowledge)
{
    interrupts_state.controller = acknowledge;
}

void interrupts_request()
{
    machine_entry.interrupt_request = true;
    machine_request_service();
}

bool interrupts_deliver_one()
{
    InterruptState& state = interrupts_state;
    uint8_t vector;
    // Checked before the controller is asked, because asking takes the request in service. The
    // request flag stays up, so cpu_enable can ask for service later.
    if (!machine_entry.interrupts_enabled)
        return false;
    if (!state.controller || !state.controller(vector)) {
        machine_entry.interrupt_request = false;
        return false;
    }
    ++state.delivered;
    // Anything but one of our handlers there is an IRET for a hardware interrupt.
    if (InterruptHandler handler = handler_at(vector_of(vector)))
        call_handler(handler);
    return true;
}

// A handler already known gets its old address again; a new one takes the next of the 64 slots.
FarPtr cpu_handler_address(InterruptHandler handler)
{
    InterruptState& state = interrupts_state;
    for (size_t slot = 0; slot < state.handler_count; ++slot) {
        if (state.handlers[slot] == handler)
            return handler_entry(slot);
    }
    assert(state.handler_count < interrupt_handler_slots);
    size_t slot = state.handler_count++;
    state.handlers[slot] = handler;
    FarPtr entry = handler_entry(slot);
    mem_pokeb(entry.segment, entry.offset, opcode_iret);
    return entry;
}

void machine_note_int_call(uint8_t vector, const CpuRegs& regs)
{
    test_log.push_back({vector, regs});
    clock_bus_cycle();
}

void cpu_int_dispatch(uint8_t vector, CpuRegs& regs)
{
    if (machine_entry.test_mode)
        machine_note_int_call(vector, regs);
    machine_entry_point();
    // Read after the entry point, so a vector changed by a handler served there already counts.
    FarPtr target = vector_of(vector);
    if (InterruptHandler handler = handler_at(target)) {
        call_handler(handler);
        return;
    }
    InterruptService service = interrupts_state.services[vector];
    // A service answers only while the vector still points at its own entry; with any other target
    // that is not our handler, the registers come back unchanged.
    if (service && target == interrupts_service_entry(vector))
        service(regs);
}

std::vector<InterruptCall>& interrupts_test_log()
{
    return test_log;
}
