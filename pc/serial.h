// The serial port driver: a 16550 UART with an interrupt-driven receive ring,
// or a FOSSIL driver on INT 14h. In local operation (connect_baud 0) the byte
// and line operations do nothing; while no port is open a remote session has
// no carrier and nothing is sent.
#pragma once
#include <cstdint>

int16_t serial_carrier();
int16_t serial_rx_ready();
int16_t serial_getc();
void serial_putc(uint8_t c);
void serial_puts(const char* s);
