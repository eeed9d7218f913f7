// The 16550A UART's core: registers, the 16-byte receive FIFO and the
// interrupt logic. Where it sits on the bus and what is behind its pins is
// the PC glue's business (machine/board/com_ports.cpp).
//
// The receiver never overruns: the glue holds back what the FIFO has no room
// for, as a flow-controlled line would, and framing, parity and break do not
// occur on the lines behind it. So LSR's error bits stay clear and the line
// status interrupt (ELSI) never comes; IER keeps the bit as written.
#pragma once
#include <cstdint>

// Register offsets from the base address.
constexpr int uart_rbr = 0;  // receiver buffer (read), transmitter holding (write); DLL while DLAB
constexpr int uart_ier = 1;  // interrupt enable; DLM while DLAB
constexpr int uart_iir = 2;  // interrupt identification (read), FIFO control (write)
constexpr int uart_lcr = 3;  // line control
constexpr int uart_mcr = 4;  // modem control
constexpr int uart_lsr = 5;  // line status
constexpr int uart_msr = 6;  // modem status
constexpr int uart_scr = 7;  // scratch

constexpr uint8_t uart_ier_erbfi = 0x01;  // received data available (and FIFO time-out)
constexpr uint8_t uart_ier_etbei = 0x02;  // transmitter holding register empty
constexpr uint8_t uart_ier_elsi = 0x04;   // receiver line status
constexpr uint8_t uart_ier_edssi = 0x08;  // modem status

constexpr uint8_t uart_iir_no_interrupt = 0x01;  // bit 0 set: nothing pending
constexpr uint8_t uart_iir_modem_status = 0x00;
constexpr uint8_t uart_iir_thr_empty = 0x02;
constexpr uint8_t uart_iir_rx_data = 0x04;
constexpr uint8_t uart_iir_rx_timeout = 0x0C;
constexpr uint8_t uart_iir_fifos_enabled = 0xC0;

constexpr uint8_t uart_fcr_enable = 0x01;    // FIFOs on
constexpr uint8_t uart_fcr_clear_rx = 0x02;  // empty the receive FIFO
constexpr uint8_t uart_fcr_clear_tx = 0x04;  // empty the transmit FIFO
constexpr uint8_t uart_fcr_trigger = 0xC0;   // receive trigger level: 1, 4, 8, 14 bytes

constexpr uint8_t uart_lcr_word_length = 0x03;  // 5-8 data bits
constexpr uint8_t uart_lcr_stop_bits = 0x04;    // 2 stop bits (1.5 with 5 data bits)
constexpr uint8_t uart_lcr_parity = 0x08;       // parity bit present
constexpr uint8_t uart_lcr_dlab = 0x80;         // divisor latch access

constexpr uint8_t uart_mcr_dtr = 0x01;
constexpr uint8_t uart_mcr_rts = 0x02;
constexpr uint8_t uart_mcr_out1 = 0x04;
constexpr uint8_t uart_mcr_out2 = 0x08;  // on a PC: gates the interrupt onto the bus
constexpr uint8_t uart_mcr_loop = 0x10;  // local loopback
constexpr uint8_t uart_mcr_writable = 0x1F;

constexpr uint8_t uart_lsr_dr = 0x01;    // data ready
constexpr uint8_t uart_lsr_thre = 0x20;  // transmitter holding register empty
constexpr uint8_t uart_lsr_temt = 0x40;  // transmitter empty

constexpr uint8_t uart_msr_dcts = 0x01;  // delta CTS
constexpr uint8_t uart_msr_ddsr = 0x02;  // delta DSR
constexpr uint8_t uart_msr_teri = 0x04;  // trailing edge of RI
constexpr uint8_t uart_msr_ddcd = 0x08;  // delta DCD
constexpr uint8_t uart_msr_deltas = 0x0F;
constexpr uint8_t uart_msr_cts = 0x10;
constexpr uint8_t uart_msr_dsr = 0x20;
constexpr uint8_t uart_msr_ri = 0x40;
constexpr uint8_t uart_msr_dcd = 0x80;

constexpr int uart_fifo_size = 16;

// A change of the modem-control outputs, as the modem behind the pins sees it.
struct ModemControlChange {
    int64_t at_ms;  // virtual time
    uint8_t mcr;    // DTR bit 0, RTS bit 1, OUT2 bit 3
};

struct Uart16550;
using UartModemControl = void (*)(Uart16550& uart, uint8_t mcr);

struct Uart16550 {
    uint8_t rx_fifo[uart_fifo_size];
    int rx_head;  // next byte to read
    int rx_count;
    uint8_t ier, fcr, lcr, mcr, lsr, msr, scr;
    uint16_t divisor;
    bool thr_empty_pending;  // the THRE interrupt condition
    bool rx_timeout_pending;
    int64_t rx_last_activity_us;     // last byte received or read, for the FIFO time-out
    uint8_t line_inputs;             // CTS, DSR, RI, DCD as the line drives them (MSR bit layout)
    uint8_t iir;                     // as last recomputed
    bool intr;                       // the chip's INTRPT output, before OUT2
    UartModemControl modem_control;  // DTR, RTS, OUT1, OUT2 changed
    void* owner;                     // the glue's record for this chip
};

void uart_reset(Uart16550& uart);
uint8_t uart_read(Uart16550& uart, int reg, int64_t now_us);

// The reads that change nothing, listed once: every register but RBR and
// IIR, whose reads take a byte or clear a condition, and MSR only while no
// delta bit is set, since its read clears them. A quiet read needs neither
// the time advance nor the interrupt recompute (uart_read_quiet), and the
// glue may answer it from the register's byte (uart_register_byte) while
// none of uart_read_changing_bits is set in it.
constexpr uint8_t uart_read_changing_bits(int reg)
{
    return reg == uart_msr ? uart_msr_deltas : 0;
}

// The byte of the record a read of the register gives, for the registers
// that are one: LCR, MCR, LSR, MSR, SCR. RBR and IIR have none, nor IER,
// which is DLM while DLAB is set.
inline const uint8_t* uart_register_byte(const Uart16550& uart, int reg)
{
    switch (reg) {
    case uart_lcr: return &uart.lcr;
    case uart_mcr: return &uart.mcr;
    case uart_lsr: return &uart.lsr;
    case uart_msr: return &uart.msr;
    case uart_scr: return &uart.scr;
    default: return nullptr;
    }
}

// A read that changes nothing gives its value; false for any other, which
// takes uart_read.
inline bool uart_read_quiet(const Uart16550& uart, int reg, uint8_t& value)
{
    if (reg == uart_ier)
        value = (uart.lcr & uart_lcr_dlab) ? uint8_t(uart.divisor >> 8) : uart.ier;
    else if (const uint8_t* byte = uart_register_byte(uart, reg))
        value = *byte;
    else
        return false;
    return !(value & uart_read_changing_bits(reg));
}

// The status registers, which a driver polls.
constexpr bool uart_status_register(int reg)
{
    return reg == uart_lsr || reg == uart_msr;
}

// True when the write was a byte for THR that left through the TX pin: the
// caller takes it to what is behind the pins.
bool uart_write(Uart16550& uart, int reg, uint8_t value, int64_t now_us);
// IIR and the interrupt output recomputed from the state.
void uart_update_interrupt(Uart16550& uart);
// Loopback: the byte written to THR comes back to the receiver.
void uart_loop_back(Uart16550& uart, uint8_t byte, int64_t now_us);

// A byte left THR: the holding register is free again, and only the THRE
// interrupt can follow from that (the FIFO time-out is left to its
// deadline). Inline for the glue's THR write, made for every byte outside
// loopback.
inline void uart_thr_emptied(Uart16550& uart)
{
    uart.lsr |= uart_lsr_thre | uart_lsr_temt;
    uart.thr_empty_pending = true;
    if (uart.ier & uart_ier_etbei)
        uart_update_interrupt(uart);
}

// A write of the data register goes to THR and out of the TX pin: no
// divisor latch, no loopback.
inline bool uart_thr_write_sends(const Uart16550& uart)
{
    return !(uart.lcr & uart_lcr_dlab) && !(uart.mcr & uart_mcr_loop);
}

// ... and changes nothing else of the chip: the holding register empty and
// its THRE condition standing already, no THRE interrupt enabled whose
// state a write would recompute. Such a write may bypass the model.
inline bool uart_thr_write_only_sends(const Uart16550& uart)
{
    constexpr uint8_t empty = uart_lsr_thre | uart_lsr_temt;
    return uart_thr_write_sends(uart) && !(uart.ier & uart_ier_etbei) && uart.thr_empty_pending &&
        (uart.lsr & empty) == empty;
}

// A write of THR (DLAB clear). The byte leaves at once. True when it went out
// of the TX pin, false when loopback took it.
inline bool uart_transmit(Uart16550& uart, uint8_t byte, int64_t now_us)
{
    bool sent = !(uart.mcr & uart_mcr_loop);
    if (!sent)
        uart_loop_back(uart, byte, now_us);
    uart_thr_emptied(uart);
    return sent;
}

// A byte arrives on the RX pin; false when the FIFO is full (the glue keeps it).
bool uart_receive(Uart16550& uart, uint8_t byte, int64_t now_us);
bool uart_rx_room(const Uart16550& uart);
// The modem drives CTS, DSR, RI and DCD (MSR bits 4-7).
void uart_set_line_inputs(Uart16550& uart, uint8_t inputs);
// Lets the FIFO time-out run out: four character times without activity.
void uart_advance_time(Uart16550& uart, int64_t now_us);
// When the FIFO time-out runs out; INT64_MAX while it is not running.
int64_t uart_timeout_due_us(const Uart16550& uart);

// One character time on the line, from the divisor and the line control.
int64_t uart_character_time_us(const Uart16550& uart);
