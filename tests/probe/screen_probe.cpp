// A program of the machine for the terminal's process tests: known cells in
// screen memory, the cursor placed through the BIOS, each key it is given
// shown as its BIOS pair in hex; Alt-D runs the sysop's shell, Enter ends.
#include <cstdio>

#include "machine/cpu.h"
#include "machine/program.h"
#include "machine/runtime.h"

namespace {

constexpr uint16_t screen_segment = 0xB800;
constexpr uint16_t key_alt_d = 0x2000;
constexpr uint16_t key_enter = 0x1C0D;
constexpr int first_key_row = 10;
constexpr int key_rows = 10;
constexpr int shell_row = 22;

void put_cell(int row, int col, uint8_t character, uint8_t attribute)
{
    uint8_t* cell = mem_far(screen_segment, uint16_t((row * 80 + col) * 2));
    cell[0] = character;
    cell[1] = attribute;
}

void put_text(int row, int col, const char* text)
{
    for (; *text; ++text, ++col)
        put_cell(row, col, uint8_t(*text), 0x07);
}

void move_cursor(int row, int col)
{
    CpuRegs regs{};
    regs.ax = 0x0200;
    regs.dx = reg_pair(uint8_t(row), uint8_t(col));
    cpu_int(0x10, regs);
}

uint16_t wait_key()
{
    CpuRegs regs{};
    regs.ax = 0x0000;
    cpu_int(0x16, regs);
    return regs.ax;
}

}  // namespace

int dos_main(int, char**)
{
    put_text(0, 0, "Screen probe: keys in hex, Alt-D a shell, Enter ends.");
    put_cell(2, 10, 'A', 0x1E);   // bright yellow on blue
    put_cell(2, 11, 0xC9, 0x4F);  // double box corner, bright white on red
    put_cell(2, 12, 0x01, 0x8A);  // smiling face, blinking bright green on black
    put_cell(2, 13, 0xDB, 0x06);  // full block, brown on black
    move_cursor(5, 20);
    char text[32];
    for (int n = 0;; ++n) {
        uint16_t key = wait_key();
        std::snprintf(text, sizeof text, "%04X", key);
        put_text(first_key_row + n % key_rows, 0, text);
        if (key == key_enter)
            return 0;
        if (key == key_alt_d) {
            std::snprintf(text, sizeof text, "shell %d", dos_run_shell());
            put_text(shell_row, 0, text);
        }
    }
}
