#include "pc/serial.h"

#include "machine/machine.h"
#include "machine/runtime.h"

SerialPort serial_port;

namespace {

// UART registers, offsets from uart_base.
constexpr uint16_t reg_data = 0;        // receive / transmit holding; divisor low while DLAB
constexpr uint16_t reg_int_enable = 1;  // divisor high while DLAB
constexpr uint16_t reg_int_id = 2;      // FIFO control on write
constexpr uint16_t reg_line_control = 3;

constexpr uint8_t lcr_divisor_latch = 0x80;
constexpr uint8_t lcr_two_stop_bits = 0x04;
constexpr uint8_t lcr_even_parity = 0x18;
constexpr uint8_t lcr_odd_parity = 0x08;
constexpr uint8_t mcr_dtr = 0x01;
constexpr uint8_t mcr_rts = 0x02;
constexpr uint8_t mcr_out2 = 0x08;  // connects the UART's interrupt to the bus
constexpr uint8_t ier_received_data = 0x01;
constexpr uint8_t lsr_data_ready = 0x01;
constexpr uint8_t iir_source = 0x07;
constexpr uint8_t iir_received = 0x04;  // received data, or the FIFO's character time-out

constexpr uint8_t fcr_off = 0x00;
constexpr uint8_t fcr_trigger_1 = 0x01;
constexpr uint8_t fcr_trigger_4 = 0x41;
constexpr uint8_t fcr_trigger_8 = 0x81;
constexpr uint8_t fcr_trigger_14 = 0xC1;

constexpr uint16_t pic_master = 0x20;
constexpr uint16_t pic_slave = 0xA0;
constexpr uint8_t pic_eoi = 0x20;
constexpr int pic_slave_first_irq = 8;

constexpr uint8_t xon = 0x11;
constexpr uint8_t xoff = 0x13;

constexpr int32_t uart_clock_rate = 115200;

constexpr uint8_t fossil_vector = 0x14;
constexpr uint16_t fossil_signature = 0x1954;
constexpr uint16_t fossil_signature_offset = 6;

constexpr unsigned modem_pause_ms = 500;      // '~'
constexpr unsigned modem_char_pause_ms = 50;  // after each character

struct PortAddress {
    uint16_t base;
    int irq;
};
constexpr PortAddress port_table[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

// FOSSIL functions (AH) and the rate codes of function 00h.
constexpr uint8_t fossil_set_rate = 0x00;
constexpr uint8_t fossil_transmit = 0x01;
constexpr uint8_t fossil_receive = 0x02;
constexpr uint8_t fossil_status = 0x03;
constexpr uint8_t fossil_init = 0x04;
constexpr uint8_t fossil_release = 0x05;
constexpr uint8_t fossil_dtr = 0x06;
constexpr uint8_t fossil_flow = 0x0F;
constexpr uint8_t fossil_flow_xon_xoff_cts = 0x03;
constexpr uint8_t fossil_ah_rx_ready = 0x01;
constexpr uint8_t fossil_ah_failure = 0x80;
constexpr uint8_t fossil_al_carrier = 0x80;

struct RateCode {
    int32_t rate;
    uint8_t code;  // 8 data bits, no parity, 1 stop bit
};
constexpr RateCode fossil_rates[] = {{300, 0x43},  {1200, 0x83},  {2400, 0xA3}, {4800, 0xC3},
                                     {9600, 0xE3}, {19200, 0x03}, {38400, 0x23}};

bool local_operation()
{
    return serial_port.settings.local;
}
bool fossil()
{
    return serial_port.settings.fossil;
}
// No UART address is known before a port was opened; nothing may be touched then.
bool uart_known()
{
    return serial_port.uart_base != 0;
}

uint16_t uart(uint16_t reg)
{
    return serial_uart_port(serial_port.uart_base, reg);
}
uint16_t pic_mask_port()
{
    return uint16_t(serial_port.pic_base + 1);
}

CpuRegs fossil_call_on(uint16_t dx, uint8_t function, uint8_t al = 0)
{
    CpuRegs r{};
    r.ax = reg_pair(function, al);
    r.dx = dx;
    cpu_int(fossil_vector, r);
    return r;
}

CpuRegs fossil_call(uint8_t function, uint8_t al = 0)
{
    return fossil_call_on(uint16_t(serial_port.settings.port - 1), function, al);
}

void modem_control_set(uint8_t bits)
{
    port_out(uart(serial_reg_modem_control), uint8_t(port_in(uart(serial_reg_modem_control)) | bits));
}

void modem_control_clear(uint8_t bits)
{
    port_out(uart(serial_reg_modem_control), uint8_t(port_in(uart(serial_reg_modem_control)) & ~bits));
}

int16_t serial_rx_take()
{
    if (serial_port.rx_tail == serial_port.rx_head)
        return -1;
    uint8_t b = serial_port.rx_ring[serial_port.rx_tail];
    serial_port.rx_tail = uint16_t((serial_port.rx_tail + 1) % serial_ring_size);
    return b;
}

// A full ring keeps what it has: the newest byte is dropped.
void ring_store(uint8_t b)
{
    uint16_t head = serial_port.rx_head;
    uint16_t next = uint16_t((head + 1) % serial_ring_size);
    if (next == serial_port.rx_tail)
        return;
    serial_port.rx_ring[head] = b;
    serial_port.rx_head = next;
}

void serial_isr()
{
    // Drain everything the UART holds; XON and XOFF end the drain.
    if ((port_in(uart(reg_int_id)) & iir_source) == iir_received) {
        do {
            uint8_t b = port_in(uart(reg_data));
            if (serial_port.xon_xoff_flow && (b == xoff || b == xon)) {
                serial_port.xoff_received = b == xoff;
                break;
            }
            serial_port.xoff_received = false;
            ring_store(b);
        } while (port_in(uart(serial_reg_line_status)) & lsr_data_ready);
    }
    // End of interrupt, the second controller first.
    if (serial_port.irq_on_slave)
        port_out(pic_slave, pic_eoi);
    port_out(pic_master, pic_eoi);
}

void fossil_open(int16_t p)
{
    uint16_t dx = uint16_t(p - 1);
    CpuRegs init{};
    init.ax = reg_pair(fossil_init, 0);
    init.bx = 0;  // no break-key checking
    init.dx = dx;
    cpu_int(fossil_vector, init);
    fossil_call_on(dx, fossil_flow, fossil_flow_xon_xoff_cts);
}

void uart_open(int16_t p)
{
    // IRQs 8-15 belong to the second controller.
    serial_port.irq_on_slave = serial_port.settings.nonstandard_irq >= pic_slave_first_irq;
    serial_port.pic_base = serial_port.irq_on_slave ? pic_slave : pic_master;
    // The port's address, and its standard IRQ unless the settings name another.
    const PortAddress& address = port_table[p - 1];
    serial_port.uart_base = address.base;
    int irq = serial_port.settings.nonstandard_irq ? serial_port.settings.nonstandard_irq : address.irq;
    serial_port.irq_vector = uint16_t(irq < pic_slave_first_irq ? irq + 0x08 : irq + 0x68);
    serial_port.irq_mask = uint8_t(1 << (irq % 8));
    // Pending conditions cleared.
    port_in(uart(reg_data));
    port_in(uart(reg_int_id));
    // Our handler on the IRQ's vector, the old one kept for the close.
    cpu_disable();
    serial_port.saved_vector = dos_getvect(uint8_t(serial_port.irq_vector));
    dos_setvect(uint8_t(serial_port.irq_vector), cpu_handler_address(serial_isr));
    // An empty ring.
    serial_port.rx_head = 0;
    serial_port.rx_tail = 0;
    // The line raised, and the UART interrupting on received data only.
    modem_control_set(serial_mcr_raised);
    port_out(uart(reg_int_enable), ier_received_data);
    // The IRQ unmasked; only the owning controller's mask changes.
    port_out(pic_mask_port(), uint8_t(port_in(pic_mask_port()) & ~serial_port.irq_mask));
    // Interrupts on again, and the FIFO at its highest trigger level.
    cpu_enable();
    serial_set_fifo(14);
}

void uart_close()
{
    serial_set_fifo(0);
    cpu_disable();
    port_out(pic_mask_port(), uint8_t(port_in(pic_mask_port()) | serial_port.irq_mask));
    port_out(uart(reg_int_enable), 0);
    modem_control_clear(mcr_out2);
    dos_setvect(uint8_t(serial_port.irq_vector), serial_port.saved_vector);
    cpu_enable();
    // DTR stays: the caller is not hung up when the door ends.
    modem_control_clear(mcr_rts);
}

}  // namespace

int16_t serial_detect_fossil()
{
    FarPtr entry = dos_getvect(fossil_vector);
    uint16_t word = mem_peekw(entry.segment, uint16_t(entry.offset + fossil_signature_offset));
    return word == fossil_signature ? 1 : 0;
}

void serial_open(const SerialSettings& settings)
{
    if (serial_port.port_open)
        return;
    serial_port.settings = settings;
    int16_t p = settings.port;
    if (p < 1 || p > 4)
        return;
    if (fossil())
        fossil_open(p);
    else
        uart_open(p);
    serial_port.port_open = true;
    serial_port.on_uart = !settings.local && !settings.fossil;
}

const char* serial_missing_line(int16_t port)
{
    return machine_com_missing_line(port);
}

void serial_set_port(int32_t rate, int16_t data_bits, int16_t parity, int16_t stop_bits)
{
    if (!serial_port.port_open)
        return;
    serial_set_baud(rate);
    serial_set_format(data_bits, parity, stop_bits);
}

void serial_set_baud(int32_t rate)
{
    if (rate == 0)
        return;
    if (fossil()) {
        // A rate without a code (115200, say) leaves the driver's rate alone.
        for (const RateCode& r : fossil_rates) {
            if (r.rate == rate) {
                fossil_call(fossil_set_rate, r.code);
                break;
            }
        }
        return;
    }
    if (!uart_known())
        return;
    uint16_t divisor = uint16_t(uart_clock_rate / rate);
    cpu_disable();
    uint8_t lcr = port_in(uart(reg_line_control));
    port_out(uart(reg_line_control), uint8_t(lcr | lcr_divisor_latch));
    port_out(uart(reg_data), uint8_t(divisor & 0xFF));
    port_out(uart(reg_int_enable), uint8_t(divisor >> 8));
    port_out(uart(reg_line_control), lcr);
    cpu_enable();
}

void serial_set_format(int16_t data_bits, int16_t parity, int16_t stop_bits)
{
    if (fossil() || !uart_known())
        return;
    if (data_bits < 5 || data_bits > 8 || parity < 0 || parity > 2 || stop_bits < 1 || stop_bits > 2)
        return;
    uint8_t lcr = uint8_t(data_bits - 5);
    if (stop_bits == 2)
        lcr |= lcr_two_stop_bits;
    if (parity == 1)
        lcr |= lcr_even_parity;
    else if (parity == 2)
        lcr |= lcr_odd_parity;
    cpu_disable();
    port_out(uart(reg_line_control), lcr);
    cpu_enable();
}

// Written whether or not the chip has a FIFO.
void serial_set_fifo(int16_t level)
{
    if (fossil() || !uart_known())
        return;
    uint8_t fcr = fcr_off;
    switch (level) {
    case 1: fcr = fcr_trigger_1; break;
    case 4: fcr = fcr_trigger_4; break;
    case 8: fcr = fcr_trigger_8; break;
    case 14: fcr = fcr_trigger_14; break;
    default: break;
    }
    port_out(uart(reg_int_id), fcr);
}

void serial_close()
{
    if (!serial_port.port_open)
        return;
    serial_port.port_open = false;
    serial_port.on_uart = false;
    if (fossil())
        fossil_call(fossil_release);
    else
        uart_close();
}

int16_t serial_getc()
{
    if (local_operation())
        return 0;
    if (!serial_port.port_open)
        return -1;
    if (fossil()) {
        CpuRegs r = fossil_call(fossil_receive);
        return (reg_high(r.ax) & fossil_ah_failure) ? 0 : reg_low(r.ax);
    }
    return serial_rx_take();
}

void serial_fossil_putc(uint8_t c)
{
    fossil_call(fossil_transmit, c);
}

namespace {

// One allowance of timer ticks (about 119 seconds) for a byte's CTS and
// holding-register waits; a wait that uses it up drops the byte.
constexpr int tx_tick_allowance = 2160;

struct TxAllowance {
    uint16_t last_tick;
    int left;
};

// The full way of the byte's steps: a wait for a register's bit uses up one
// allowed tick change each time the tick count moves, and fails when none
// is left.
struct TxFullWay : SerialFullAccess {
    TxAllowance allowance = {serial_bios_ticks(), tx_tick_allowance};

    bool ready(uint16_t port, uint8_t bit)
    {
        while (!(port_in(port) & bit)) {
            uint16_t now = serial_bios_ticks();
            if (now != allowance.last_tick) {
                allowance.last_tick = now;
                if (--allowance.left <= 0)
                    return false;
            }
        }
        return true;
    }
    static bool not_stopped()
    {
        while (serial_port.xoff_received && serial_uart_carrier()) { }
        return true;
    }
    static bool send(uint16_t port, uint8_t byte)
    {
        cpu_disable();
        port_out(port, byte);
        cpu_enable();
        return true;
    }
};

}  // namespace

void serial_tx_full(uint8_t b)
{
    TxFullWay way;
    serial_tx_steps(way, b);
}

void serial_puts(const char* s)
{
    for (; *s; ++s)
        serial_putc(uint8_t(*s));
}

int16_t serial_rx_ready()
{
    if (local_operation() || !serial_port.port_open)
        return 0;
    if (fossil())
        return (reg_high(fossil_call(fossil_status).ax) & fossil_ah_rx_ready) ? 1 : 0;
    return serial_port.rx_tail != serial_port.rx_head ? 1 : 0;
}

int16_t serial_carrier_off_uart()
{
    if (local_operation())
        return 1;
    if (!serial_port.port_open)
        return 0;
    return (reg_low(fossil_call(fossil_status).ax) & fossil_al_carrier) ? 1 : 0;
}

void serial_set_dtr(int16_t raise)
{
    if (local_operation() || !serial_port.port_open)
        return;
    if (fossil())
        fossil_call(fossil_dtr, raise ? 1 : 0);
    else if (raise)
        modem_control_set(mcr_dtr);
    else
        modem_control_clear(mcr_dtr);
}

// '~' pauses half a second; '^c' sends the control character c - 64; every
// other character is sent; each character but '~' is followed by 50 ms.
void serial_modem_command(const char* text)
{
    if (local_operation())
        return;
    for (const char* t = text; *t; ++t) {
        if (*t == '~') {
            dos_delay(modem_pause_ms);
            continue;
        }
        if (*t == '^') {
            if (t[1]) {
                ++t;
                serial_putc(uint8_t(*t - 64));
            }
        } else {
            serial_putc(uint8_t(*t));
        }
        dos_delay(modem_char_pause_ms);
    }
}
