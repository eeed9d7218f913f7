/*
 * Drives the PC from a test: a reset puts it in test mode and powers it on, keys and random
 * numbers are queued ahead, and a run executes a function until it returns or unwinds. The results
 * are then read back from screen memory, the BIOS data area, the captured standard output and the
 * logs. All of this is the machine's own global state, so what one run leaves behind is still
 * there for the next unless it is reset.
 */
#include "machine/testing.h"

#include <cassert>

#include "machine/bios/data_area.h"
#include "machine/bios/keyboard.h"
#include "machine/bios/video.h"
#include "machine/host/files.h"
#include "machine/host/keys.h"
#include "machine/host/settings.h"
#include "machine/board/machine_state.h"
#include "machine/devices/clock.h"
#include "machine/runtime.h"
#include "machine/dos/runtime_services.h"
#include "machine/dos/standard_output.h"

namespace {

// Two bytes a cell, character then attribute, row by row: with 80 columns, row 2, column 3 lies
// (80 + 2) * 2 = 164 bytes into the active page.
const uint8_t* cell(int row, int col)
{
    assert(row >= 1 && row <= screen_rows && col >= 1 && col <= screen_columns);
    return bios_video_active_page() + ((row - 1) * screen_columns + (col - 1)) * 2;
}

uint16_t page0_cursor()
{
    return mem_peekw(bios_data_segment, bda_cursor_positions);
}

}  // namespace

void machine_test_reset(std::initializer_list<MachineSetting> settings)
{
    // Set first, so that configuration and power-on already run in test mode.
    machine.test_mode = true;
    settings_for_test(settings);
    machine_configure_or_exit();
    machine_power_on();
    machine_open_console_or_exit();
    dos_fcloseall();  // the run-time's streams first, then the handles under them
    files_reset();
}

// Gives -1 when fn returns by itself, otherwise the status the unwind carries, such as -2 when the
// scripted keys ran out. Other exceptions pass through.
int machine_test_run(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const MachineUnwind& unwind) {
        dos_exit_state.exiting = false;
        return unwind.status;
    }
    return -1;
}

void machine_test_next_rand(int value)
{
    dos_rand_state.queued.push_back(value);
}

void machine_test_key(uint8_t scan, uint8_t character)
{
    bios_keyboard_push(scan, character);
}

void machine_test_type(const char* text)
{
    for (; *text; ++text) {
        // The cast keeps characters above 127 from turning negative where char is signed.
        BiosKey key = key_for_character(uint8_t(*text));
        bios_keyboard_push(key.scan, key.character);
    }
}

// Character 0 is what marks a key as extended.
void machine_test_extended_key(uint8_t scan)
{
    bios_keyboard_push(scan, 0);
}

size_t machine_test_keys_left()
{
    return bios_keyboard_count();
}

uint8_t machine_test_char(int row, int col)
{
    return cell(row, col)[0];
}

uint8_t machine_test_attr(int row, int col)
{
    return cell(row, col)[1];
}

std::string machine_test_row_text(int row)
{
    std::string text(screen_columns, ' ');
    for (int col = 1; col <= screen_columns; ++col)
        text[col - 1] = char(machine_test_char(row, col));
    return text;
}

// The row is the high byte, counted from 0: a word of 0x0409 reads as row 5, column 10.
int machine_test_cursor_row()
{
    return reg_high(page0_cursor()) + 1;
}

int machine_test_cursor_col()
{
    return reg_low(page0_cursor()) + 1;
}

std::string machine_test_stdout()
{
    return standard_output.captured;
}

void machine_test_clear_stdout()
{
    standard_output.captured.clear();
}

int64_t machine_test_now_ms()
{
    return clock_elapsed_us() / 1000;
}

void machine_test_advance_ms(int64_t ms)
{
    clock_advance_us(ms * 1000);
}

const std::vector<PortAccess>& machine_test_port_log()
{
    return ports_test_log();
}

const std::vector<InterruptCall>& machine_test_int_log()
{
    return interrupts_test_log();
}

void machine_test_unlogged()
{
    ports_test_direct();
    bios_video.cursor_way = video_cursor_quick;
}

void machine_test_cursor_runs_only()
{
    bios_video.cursor_way = video_cursor_runs;
}

void machine_test_trace_ports()
{
    ports_test_start_trace();
}

const std::vector<PortTrace>& machine_test_port_trace()
{
    return ports_test_trace();
}

// The port trace is not emptied here.
void machine_test_clear_logs()
{
    ports_test_log().clear();
    interrupts_test_log().clear();
}
