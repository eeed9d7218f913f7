// Test mode of the machine: headless, virtual clock, scripted keys, direct
// reads of screen memory, captured standard output, logs of port writes and
// interrupt calls. Only tests include this.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "machine/cpu.h"
#include "machine/cpu/interrupts.h"
#include "machine/cpu/ports.h"
#include "machine/devices/uart16550.h"
#include "machine/host/settings.h"

// Puts the whole machine back to power-on in test mode: memory cleared, BIOS
// data area set up, virtual clock at KELV_CLOCK_START (default
// 2026-01-01T12:00:00), no keys, no exit handlers, nothing captured. Only the
// given settings count; the environment is not read.
void machine_test_reset(std::initializer_list<MachineSetting> settings = {});

// Runs fn; an exit through dos_exit inside it (after the exit handlers ran)
// comes back here as its status. Returns -1 when fn returned normally.
int machine_test_run(const std::function<void()>& fn);
// machine_test_run returns machine_test_keys_exhausted (machine/cpu/board_link.h)
// when the program waited for a key (or a console line) that the script no
// longer holds.

// The next values dos_rand returns, in order, before the generator goes on.
void machine_test_next_rand(int value);

// Scripted keys, queued behind each other in the BIOS keyboard buffer as the
// program takes them.
void machine_test_key(uint8_t scan, uint8_t character);
void machine_test_type(const char* text);      // characters with their PC scan codes; '\r' is Enter
void machine_test_extended_key(uint8_t scan);  // character 0
size_t machine_test_keys_left();

// Screen memory of the active adapter, rows and columns from 1.
uint8_t machine_test_char(int row, int col);
uint8_t machine_test_attr(int row, int col);
std::string machine_test_row_text(int row);  // the 80 characters of the row
int machine_test_cursor_row();               // BIOS cursor of page 0, from 1
int machine_test_cursor_col();

std::string machine_test_stdout();  // everything written to standard output
void machine_test_clear_stdout();

int64_t machine_test_now_ms();  // virtual milliseconds since the reset
void machine_test_advance_ms(int64_t ms);

const std::vector<PortAccess>& machine_test_port_log();

// Every port access from the call on (machine/cpu/ports.h).
void machine_test_trace_ports();
const std::vector<PortTrace>& machine_test_port_trace();
// The UARTs' registers all through the register model, without the quick
// ways of the registers a driver touches for every byte (their cells and
// THR's sink): what those ways must not change a driver's view of.
void machine_test_uart_full_model();
// Port accesses and INT 10h's cursor calls from now on as on the real
// machine, without the logger: none is logged, timed or traced, and the
// quick ways (the bus's cells, sinks and runs of accesses, the cursor calls
// answered inline) serve as they do there, for a test that checks them by
// what they leave.
void machine_test_unlogged();
// Then the cursor calls made through INT 10h take the full way (logged and
// timed), while the runs of them (video_cursor_run_begin) are still made
// by the quick way: a call that a run took is not in the log, so a test
// sees which calls the runs took.
void machine_test_cursor_runs_only();

const std::vector<InterruptCall>& machine_test_int_log();
void machine_test_clear_logs();

// A scripted modem behind COMn (1-4), in place of the host line: the caller's
// bytes, carrier and CTS as the test sets them; what the door sent and every
// change of the modem-control outputs, observed.
void machine_test_modem(int com);  // attached with carrier and CTS present
void machine_test_modem_send(int com, const std::string& bytes);
void machine_test_modem_carrier(int com, bool present);
// The same at a moment of virtual time, while the program runs.
void machine_test_modem_send_at(int com, int64_t at_ms, const std::string& bytes);
void machine_test_modem_carrier_at(int com, int64_t at_ms, bool present);
void machine_test_modem_cts(int com, bool present);
// The modem drops carrier this long after DTR falls; -1: it ignores DTR.
void machine_test_modem_drop_carrier_on_dtr(int com, int64_t after_ms);
std::string machine_test_modem_received(int com);
// When each of those bytes reached the modem, in virtual milliseconds.
std::vector<int64_t> machine_test_modem_received_ms(int com);
const std::vector<ModemControlChange>& machine_test_modem_controls(int com);
