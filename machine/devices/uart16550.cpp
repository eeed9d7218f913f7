/*
 * Keeps the chip as a plain record of register bytes plus a receive ring, and derives IIR and the
 * interrupt output from that state after every event that may alter them. Register accesses first
 * let a due FIFO time-out take effect, then act on the register, then recompute the interrupt; a
 * byte for THR skips this path and goes through uart_transmit. Time comes in as now_us from the
 * caller, so the calls need instants of one common time base.
 */
#include "machine/devices/uart16550.h"

#include <climits>
#include <cstring>

namespace {

// Divided by 16 and by the divisor this gives the bit rate: 1843200 / 16 / 12 = 9600.
constexpr int64_t uart_clock_hz = 1843200;

bool fifo_enabled(const Uart16550& u)
{
    return (u.fcr & uart_fcr_enable) != 0;
}

int rx_trigger_level(const Uart16550& u)
{
    // Indexed by FCR bits 6-7: 80h >> 6 = 2, so 8 bytes. With the FIFOs off a single byte is
    // enough.
    static const int levels[4] = {1, 4, 8, 14};
    return fifo_enabled(u) ? levels[(u.fcr & uart_fcr_trigger) >> 6] : 1;
}

uint8_t modem_status_inputs(const Uart16550& u)
{
    if (!(u.mcr & uart_mcr_loop))
        return u.line_inputs;
    // Loopback: DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD.
    uint8_t in = 0;
    if (u.mcr & uart_mcr_rts)
        in |= uart_msr_cts;
    if (u.mcr & uart_mcr_dtr)
        in |= uart_msr_dsr;
    if (u.mcr & uart_mcr_out1)
        in |= uart_msr_ri;
    if (u.mcr & uart_mcr_out2)
        in |= uart_msr_dcd;
    return in;
}

// New input levels: the delta bits record every change (RI only on its trailing edge).
void latch_modem_inputs(Uart16550& u)
{
    // The upper half of MSR still holds the previous levels, so callers change line_inputs or MCR
    // first. Old deltas stay until MSR is read. Example: before 40h (RI), now 10h (CTS) gives
    // deltas 05h and MSR 15h.
    uint8_t now = modem_status_inputs(u);
    uint8_t before = u.msr & 0xF0;
    uint8_t changed = uint8_t(now ^ before);
    uint8_t deltas = 0;
    if (changed & uart_msr_cts)
        deltas |= uart_msr_dcts;
    if (changed & uart_msr_dsr)
        deltas |= uart_msr_ddsr;
    if ((before & uart_msr_ri) && !(now & uart_msr_ri))
        deltas |= uart_msr_teri;
    if (changed & uart_msr_dcd)
        deltas |= uart_msr_ddcd;
    u.msr = uint8_t(now | (u.msr & uart_msr_deltas) | deltas);
}

}  // namespace

// The one place where IIR and the interrupt output follow from the state,
// highest priority first.
void uart_update_interrupt(Uart16550& u)
{
    uint8_t id = uart_iir_no_interrupt;
    if ((u.ier & uart_ier_erbfi) && u.rx_count >= rx_trigger_level(u))
        id = uart_iir_rx_data;
    else if ((u.ier & uart_ier_erbfi) && u.rx_timeout_pending)
        id = uart_iir_rx_timeout;
    else if ((u.ier & uart_ier_etbei) && u.thr_empty_pending)
        id = uart_iir_thr_empty;
    else if ((u.ier & uart_ier_edssi) && (u.msr & uart_msr_deltas))
        id = uart_iir_modem_status;
    u.iir = uint8_t(id | (fifo_enabled(u) ? uart_iir_fifos_enabled : 0));
    u.intr = id != uart_iir_no_interrupt;
}

namespace {

// DR is set exactly while rx_count is nonzero, so both are cleared together.
void clear_rx_fifo(Uart16550& u)
{
    u.rx_head = 0;
    u.rx_count = 0;
    u.rx_timeout_pending = false;
    u.lsr &= uint8_t(~uart_lsr_dr);
}

uint8_t read_rbr(Uart16550& u, int64_t now_us)
{
    if (u.rx_count == 0)
        return 0;
    uint8_t byte = u.rx_fifo[u.rx_head];
    u.rx_head = (u.rx_head + 1) % uart_fifo_size;
    u.rx_count--;
    u.rx_timeout_pending = false;
    // Taking a byte restarts the time-out for those left behind; a read of the empty FIFO does
    // not.
    u.rx_last_activity_us = now_us;
    if (u.rx_count == 0)
        u.lsr &= uint8_t(~uart_lsr_dr);
    return byte;
}

uint8_t read_iir(Uart16550& u)
{
    uint8_t value = u.iir;
    // Reading IIR clears the THRE condition only when that is what it reports.
    if ((value & 0x0F) == uart_iir_thr_empty)
        u.thr_empty_pending = false;
    return value;
}

uint8_t read_msr(Uart16550& u)
{
    uint8_t value = u.msr;
    u.msr &= uint8_t(~uart_msr_deltas);
    return value;
}

void write_ier(Uart16550& u, uint8_t value)
{
    uint8_t before = u.ier;
    u.ier = value & 0x0F;
    // Enabling ETBEI while the holding register is empty raises THRE again.
    if ((u.ier & uart_ier_etbei) && !(before & uart_ier_etbei) && (u.lsr & uart_lsr_thre))
        u.thr_empty_pending = true;
}

void write_fcr(Uart16550& u, uint8_t value)
{
    bool was_enabled = fifo_enabled(u);
    // The clear bits act once and are not kept. Switching the FIFOs on or off empties the receiver
    // too, while a new trigger level alone leaves its bytes in place.
    u.fcr = value & (uart_fcr_enable | uart_fcr_trigger);
    if ((value & uart_fcr_clear_rx) || was_enabled != fifo_enabled(u))
        clear_rx_fifo(u);
}

void write_mcr(Uart16550& u, uint8_t value)
{
    u.mcr = value & uart_mcr_writable;
    // MSR is latched before the hook runs, so the hook finds it matching the new MCR. The hook is
    // called on every MCR write, even of the same value.
    latch_modem_inputs(u);
    if (u.modem_control)
        u.modem_control(u, u.mcr);
}

}  // namespace

void uart_reset(Uart16550& u)
{
    // The hook, the owner and the line levels belong to the surroundings and must survive the
    // memset.
    UartModemControl modem_control = u.modem_control;
    void* owner = u.owner;
    uint8_t inputs = u.line_inputs;
    std::memset(&u, 0, sizeof u);
    u.modem_control = modem_control;
    u.owner = owner;
    u.line_inputs = inputs;
    u.lsr = uart_lsr_thre | uart_lsr_temt;
    u.divisor = 12;  // 9600 bit/s after power-on, as the BIOS leaves it
    u.lcr = 0x03;
    latch_modem_inputs(u);
    // Latching against the zeroed MSR marks lines that are already high as changes; a reset must
    // not report those.
    u.msr &= uint8_t(~uart_msr_deltas);
    uart_update_interrupt(u);
}

int64_t uart_character_time_us(const Uart16550& u)
{
    // Start bit, 5-8 data bits, stop bits, parity. LCR 03h and divisor 12 give 10 bits: 10 * 12 *
    // 16 * 1000000 / 1843200 = 1041 us, rounded down. A divisor of 0 counts as 65536.
    int bits = 1 + 5 + (u.lcr & uart_lcr_word_length) + ((u.lcr & uart_lcr_stop_bits) ? 2 : 1) +
        ((u.lcr & uart_lcr_parity) ? 1 : 0);
    int64_t divisor = u.divisor ? u.divisor : 65536;
    return bits * divisor * 16 * 1000000 / uart_clock_hz;
}

uint8_t uart_read(Uart16550& u, int reg, int64_t now_us)
{
    uart_advance_time(u, now_us);
    uint8_t value;
    // A quiet read leaves only RBR, IIR and an MSR with delta bits for the switch. IIR's value is
    // taken before the recompute below, so the program sees the cause that its read clears.
    if (!uart_read_quiet(u, reg, value)) {
        switch (reg) {
        case uart_rbr: value = (u.lcr & uart_lcr_dlab) ? uint8_t(u.divisor & 0xFF) : read_rbr(u, now_us); break;
        case uart_iir: value = read_iir(u); break;
        case uart_msr: value = read_msr(u); break;
        default: value = 0; break;
        }
    }
    uart_update_interrupt(u);
    return value;
}

bool uart_write(Uart16550& u, int reg, uint8_t value, int64_t now_us)
{
    bool dlab = (u.lcr & uart_lcr_dlab) != 0;
    if (reg == uart_rbr && !dlab)
        return uart_transmit(u, value, now_us);
    uart_advance_time(u, now_us);
    switch (reg) {
    // Reached only with DLAB set, so this is the divisor's low byte.
    case uart_rbr: u.divisor = uint16_t((u.divisor & 0xFF00) | value); break;
    case uart_ier:
        if (dlab)
            u.divisor = uint16_t((u.divisor & 0x00FF) | (value << 8));
        else
            write_ier(u, value);
        break;
    case uart_iir: write_fcr(u, value); break;
    case uart_lcr: u.lcr = value; break;
    case uart_mcr: write_mcr(u, value); break;
    case uart_scr: u.scr = value; break;
    default: break;  // LSR and MSR are read-only
    }
    uart_update_interrupt(u);
    return false;
}

void uart_loop_back(Uart16550& u, uint8_t byte, int64_t now_us)
{
    uart_receive(u, byte, now_us);
}

bool uart_rx_room(const Uart16550& u)
{
    return u.rx_count < (fifo_enabled(u) ? uart_fifo_size : 1);
}

bool uart_receive(Uart16550& u, uint8_t byte, int64_t now_us)
{
    if (!uart_rx_room(u))
        return false;
    // The ring wraps: head 14 with 3 bytes held stores at 17 % 16 = 1.
    u.rx_fifo[(u.rx_head + u.rx_count) % uart_fifo_size] = byte;
    u.rx_count++;
    u.lsr |= uart_lsr_dr;
    u.rx_timeout_pending = false;
    u.rx_last_activity_us = now_us;
    uart_update_interrupt(u);
    return true;
}

void uart_set_line_inputs(Uart16550& u, uint8_t inputs)
{
    u.line_inputs = inputs & 0xF0;
    latch_modem_inputs(u);
    uart_update_interrupt(u);
}

int64_t uart_timeout_due_us(const Uart16550& u)
{
    // At the trigger level the data interrupt already covers the bytes, and a pending time-out
    // must not fire again.
    if (!fifo_enabled(u) || u.rx_count == 0 || u.rx_count >= rx_trigger_level(u) || u.rx_timeout_pending)
        return INT64_MAX;
    return u.rx_last_activity_us + 4 * uart_character_time_us(u);
}

void uart_advance_time(Uart16550& u, int64_t now_us)
{
    if (now_us >= uart_timeout_due_us(u)) {
        u.rx_timeout_pending = true;
        uart_update_interrupt(u);
    }
}
