/*
 * Serves INT 21h: the dispatcher picks a handler by AH, which takes its arguments from the
 * caller's registers and puts its results back there. Directory and lock calls report failure by
 * the carry flag with a code in AX, while a refused date is told by AL alone. Dates and times come
 * from the machine's clock, drives, directories and locks from the file layer.
 */
#include "machine/dos/services.h"

#include "machine/bios/data_area.h"
#include "machine/devices/calendar.h"
#include "machine/devices/clock.h"
#include "machine/dos/runtime_services.h"
#include "machine/dos/standard_output.h"
#include "machine/host/files.h"

namespace {

constexpr uint16_t dos_error_invalid_function = 1;
constexpr uint16_t dos_error_invalid_drive = 15;
constexpr uint8_t dos_logical_drives = 26;  // LASTDRIVE=Z
constexpr size_t dos_path_size = 128;
constexpr size_t dos_dir_size = 64;
constexpr uint8_t dos_date_invalid = 0xFF;
constexpr int dos_first_year = 1980;
constexpr int dos_last_year = 2099;

// DESQview answers a set-date request for the impossible date "DESQ" with its version.
constexpr uint16_t desqview_probe_cx = 0x4445;
constexpr uint16_t desqview_probe_dx = 0x5351;
constexpr uint16_t desqview_version = 0x0200;

constexpr uint8_t dos_oem_microsoft = 0xFF;

void succeed(CpuRegs& regs)
{
    regs.flags &= uint16_t(~cpu_flag_carry);
}

void fail(CpuRegs& regs, uint16_t error)
{
    regs.ax = error;
    regs.flags |= cpu_flag_carry;
}

int64_t today()
{
    return clock_day(clock_now_us());
}

void get_date(CpuRegs& regs)
{
    int64_t day = today();
    CalendarDate date = calendar_date_of(day);
    regs.cx = uint16_t(date.year);
    regs.dx = reg_pair(uint8_t(date.month), uint8_t(date.day));
    reg_set_low(regs.ax, uint8_t(calendar_weekday(day)));
}

void set_date(CpuRegs& regs)
{
    // Tested before the range check, which would refuse the probe: its CX, read as a year, is
    // 17477.
    if (machine_board.multitasker == Multitasker::desqview && regs.cx == desqview_probe_cx &&
        regs.dx == desqview_probe_dx) {
        regs.ax = desqview_version;
        return;
    }
    CalendarDate date = {regs.cx, reg_high(regs.dx), reg_low(regs.dx)};
    if (date.year < dos_first_year || date.year > dos_last_year || !calendar_valid(date)) {
        reg_set_low(regs.ax, dos_date_invalid);
        return;
    }
    // The difference is taken before the clock moves, and in whole days, so the time of day is
    // kept. With today the 7th, asking for the 10th gives 3; an earlier date gives a negative
    // shift. The BIOS timer gets the same shift.
    int64_t days = calendar_day_number(date) - today();
    clock_shift_date(days);
    bios_timer_shift_day(days);
    reg_set_low(regs.ax, 0);
}

void get_time(CpuRegs& regs)
{
    int64_t now = clock_now_us();
    // At 13:45:30.25 this is 49,530,250,000 microseconds, or 49530 whole seconds: CH 13, CL 45, DH
    // 30, and the remaining 250,000 microseconds make DL 25 hundredths.
    int64_t of_day = now - today() * us_per_day;
    int64_t seconds = of_day / us_per_second;
    regs.cx = reg_pair(uint8_t(seconds / 3600), uint8_t(seconds / 60 % 60));
    regs.dx = reg_pair(uint8_t(seconds % 60), uint8_t(of_day % us_per_second / 10000));
}

void get_version(CpuRegs& regs)
{
    switch (machine_board.multitasker) {
    // AL holds the major version and AH the minor, so the pairs read 20.00, 20.10 and 6.22.
    case Multitasker::os2_20: regs.ax = reg_pair(0, 20); break;
    case Multitasker::os2_21: regs.ax = reg_pair(10, 20); break;
    default: regs.ax = reg_pair(22, 6); break;
    }
    regs.bx = reg_pair(dos_oem_microsoft, 0);
    regs.cx = 0;
}

void set_vector(CpuRegs& regs)
{
    uint8_t vector = reg_low(regs.ax);
    // A vector takes four bytes in segment 0, offset word first: 21h has its offset at 0084h and
    // its segment at 0086h. The getter reads them in the same order.
    mem_pokew(0, uint16_t(vector * 4), regs.dx);
    mem_pokew(0, uint16_t(vector * 4 + 2), regs.ds);
}

void get_vector(CpuRegs& regs)
{
    uint8_t vector = reg_low(regs.ax);
    regs.bx = mem_peekw(0, uint16_t(vector * 4));
    regs.es = mem_peekw(0, uint16_t(vector * 4 + 2));
}

void select_drive(CpuRegs& regs)
{
    files_select_drive(reg_low(regs.dx));
    reg_set_low(regs.ax, dos_logical_drives);
}

void current_drive(CpuRegs& regs)
{
    reg_set_low(regs.ax, uint8_t(files_current_drive()));
}

// The caller's buffer is 64 bytes at DS:SI; DL 0 is the current drive, 1 is A.
void current_dir(CpuRegs& regs)
{
    uint8_t dl = reg_low(regs.dx);
    // File layer drives count from 0, so DL 3 becomes 2, drive C.
    int drive = dl == 0 ? files_current_drive() : dl - 1;
    char dir[dos_dir_size];
    if (!files_current_dir(drive, dir, sizeof dir)) {
        fail(regs, dos_error_invalid_drive);
        return;
    }
    for (size_t i = 0; i < sizeof dir; ++i) {
        // The copy ends with the terminator; the rest of the caller's buffer is left as it was.
        mem_pokeb(regs.ds, uint16_t(regs.si + i), uint8_t(dir[i]));
        if (dir[i] == '\0')
            break;
    }
    regs.ax = 0x0100;
    succeed(regs);
}

// A path that is not terminated within DOS's limit is cut there.
void change_dir(CpuRegs& regs)
{
    char path[dos_path_size];
    size_t i = 0;
    // Stops at index 127 at the latest, which leaves room for the terminator written below.
    for (; i + 1 < sizeof path; ++i) {
        path[i] = char(mem_peekb(regs.ds, uint16_t(regs.dx + i)));
        if (path[i] == '\0')
            break;
    }
    path[i] = '\0';
    int error = files_change_dir(path);
    if (error) {
        fail(regs, uint16_t(error));
        return;
    }
    succeed(regs);
}

void lock_region(CpuRegs& regs)
{
    uint8_t action = reg_low(regs.ax);
    if (action > 1) {
        fail(regs, dos_error_invalid_function);
        return;
    }
    // CX and SI are the high words: CX 1 with DX 0 is offset 65536.
    uint32_t offset = uint32_t(regs.cx) << 16 | regs.dx;
    uint32_t length = uint32_t(regs.si) << 16 | regs.di;
    // AL 0 locks the region and AL 1 unlocks it.
    int error = files_lock(regs.bx, offset, length, action == 0);
    if (error) {
        fail(regs, uint16_t(error));
        return;
    }
    succeed(regs);
}

}  // namespace

void dos_services_int21(CpuRegs& regs)
{
    switch (reg_high(regs.ax)) {
    case 0x0E: select_drive(regs); break;
    case 0x19: current_drive(regs); break;
    case 0x25: set_vector(regs); break;
    case 0x2A: get_date(regs); break;
    case 0x2B: set_date(regs); break;
    case 0x2C: get_time(regs); break;
    case 0x30: get_version(regs); break;
    case 0x35: get_vector(regs); break;
    case 0x3B: change_dir(regs); break;
    case 0x47: current_dir(regs); break;
    case 0x5C: lock_region(regs); break;
    default:
        // An unknown function clears only AL, so AH still holds its number, and the carry flag
        // marks the failure.
        reg_set_low(regs.ax, 0);
        regs.flags |= cpu_flag_carry;
        break;
    }
}

void dos_power_on(const DosSetup& setup)
{
    multiplex_power_on(setup.share_loaded);
    runtime_services_power_on();
    standard_output_power_on(setup.stdout_is_line);
    conio_power_on();
}
