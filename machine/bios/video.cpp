#include "machine/bios/video.h"

#include <algorithm>

#include "machine/bios/console_link.h"
#include "machine/cpu/low_memory.h"
#include "machine/devices/cga_registers.h"

ConsoleLink bios_console;

namespace {

VideoAdapter adapter;  // the one this PC has

constexpr uint16_t colour_segment = 0xB800;
constexpr uint16_t mono_segment = 0xB000;
// Pages start 4096 bytes apart, though 80 x 25 cells of two bytes fill only 4000 of them.
constexpr uint16_t page_size = 0x1000;
constexpr uint16_t row_bytes = screen_columns * 2;

constexpr uint16_t cursor_shape_colour = 0x0607;  // start line 6, end line 7
constexpr uint16_t cursor_shape_mono = 0x0B0C;
constexpr uint8_t cursor_start_hidden = 0x20;  // CH bit 5: no cursor
constexpr uint8_t cursor_line_mask = 0x1F;

constexpr uint16_t crtc_colour = 0x3D4;
constexpr uint16_t crtc_mono = 0x3B4;
constexpr uint8_t palette_default = 0x30;

constexpr uint8_t set_mode_keep_memory = 0x80;  // AL bit 7 of function 00h
constexpr uint8_t ega_info_request = 0x10;      // BL of function 12h
constexpr uint8_t ega_memory_256k = 0x03;

constexpr uint8_t char_bell = 0x07;
constexpr uint8_t char_backspace = 0x08;
constexpr uint8_t char_line_feed = 0x0A;
constexpr uint8_t char_carriage_return = 0x0D;

struct TextMode {
    uint8_t number;
    uint8_t mode_control;  // the BIOS's value for the mode-control register
    bool mono;
};

constexpr TextMode text_modes[] = {
    {2, 0x2D, false},  // 80 x 25, colour burst off
    {3, 0x29, false},  // 80 x 25 colour
    {7, 0x29, true},   // 80 x 25 monochrome
};

// Decides which modes set_mode accepts: an MDA takes only mode 7, a CGA only 2 and 3, a VGA all
// three.
bool adapter_has(const TextMode& mode)
{
    switch (adapter) {
    case VideoAdapter::mda: return mode.mono;
    case VideoAdapter::cga: return !mode.mono;
    case VideoAdapter::vga: return true;
    }
    return false;
}

uint8_t pages_of(VideoAdapter adapter)
{
    switch (adapter) {
    case VideoAdapter::mda: return 1;
    case VideoAdapter::cga: return 4;
    case VideoAdapter::vga: return 8;
    }
    return 1;
}

int page_count()
{
    return bios_video.pages;
}

uint8_t current_mode()
{
    return mem_peekb(bios_data_segment, bda_video_mode);
}

uint8_t active_page()
{
    return mem_peekb(bios_data_segment, bda_active_page);
}

uint16_t cursor_slot(uint8_t page)
{
    return uint16_t(bda_cursor_positions + page * 2);
}

// The adapter's pages lie one after another from the segment's start, all
// within it, so they are filled as one run of cells.
void clear_pages(uint16_t segment)
{
    uint8_t* cells = mem_far(segment, 0);
    const int count = page_count() * page_size / 2;
    for (int cell = 0; cell < count; ++cell) {
        cells[cell * 2] = ' ';
        cells[cell * 2 + 1] = attribute_normal;
    }
}

void set_mode(uint8_t al)
{
    // Bit 7 is a request and not part of the number: 0x83 sets mode 3 and leaves the screen's
    // contents.
    uint8_t number = al & uint8_t(~set_mode_keep_memory);
    const TextMode* mode = std::find_if(std::begin(text_modes), std::end(text_modes),
                                        [&](const TextMode& m) { return m.number == number; });
    // A mode that is unknown or not the adapter's changes nothing, so the old mode stays fully
    // described.
    if (mode == std::end(text_modes) || !adapter_has(*mode))
        return;

    // 1. The BIOS data area describes the new mode, cursors home on every page.
    uint16_t equipment = mem_peekw(bios_data_segment, bda_equipment) & uint16_t(~equipment_video_mask);
    // Only the video bits are replaced; the serial port count in the same word is kept.
    mem_pokew(bios_data_segment, bda_equipment,
              equipment | (mode->mono ? equipment_video_mono : equipment_video_colour80));
    mem_pokeb(bios_data_segment, bda_video_mode, mode->number);
    mem_pokew(bios_data_segment, bda_video_columns, screen_columns);
    mem_pokew(bios_data_segment, bda_video_page_size, page_size);
    mem_pokew(bios_data_segment, bda_video_page_start, 0);
    // All eight cursor slots are cleared, even on an adapter with fewer pages.
    for (uint8_t page = 0; page < 8; ++page)
        mem_pokew(bios_data_segment, cursor_slot(page), 0);
    mem_pokew(bios_data_segment, bda_cursor_shape, mode->mono ? cursor_shape_mono : cursor_shape_colour);
    mem_pokeb(bios_data_segment, bda_active_page, 0);
    mem_pokew(bios_data_segment, bda_crtc_base, mode->mono ? crtc_mono : crtc_colour);
    mem_pokeb(bios_data_segment, bda_crt_mode_control, mode->mode_control);
    mem_pokeb(bios_data_segment, bda_crt_palette, palette_default);
    if (adapter == VideoAdapter::vga) {
        // This field holds the number of the last row, hence one less than the count.
        mem_pokeb(bios_data_segment, bda_video_rows, screen_rows - 1);
        mem_pokew(bios_data_segment, bda_char_height, mode->mono ? 14 : 16);
    }

    // 2. The adapter's mode-control register.
    if (!mode->mono)
        cga_set_mode_control(mode->mode_control);

    // 3. Blank pages unless the caller asked to keep them.
    if (!(al & set_mode_keep_memory))
        clear_pages(bios_video_segment());
}

void select_page(uint8_t page)
{
    // A page the adapter lacks is ignored. Page 2, where it exists, starts at offset 0x2000.
    if (page >= page_count())
        return;
    mem_pokeb(bios_data_segment, bda_active_page, page);
    mem_pokew(bios_data_segment, bda_video_page_start, uint16_t(page * page_size));
}

void report_ega_info(CpuRegs& regs)
{
    // On other adapters BX and CX come back unchanged, by which a program can tell that no EGA or
    // VGA answered.
    if (reg_low(regs.bx) != ega_info_request || adapter != VideoAdapter::vga)
        return;
    regs.bx = reg_pair(current_mode() == 7 ? 1 : 0, ega_memory_256k);
    regs.cx = 0;
}

void scroll_page_up(uint8_t* page)
{
    // The ranges overlap, but the target lies before the source, so a forward copy is correct.
    // Every row moves up by one and the last is then blanked.
    std::copy(page + row_bytes, page + screen_bytes, page);
    for (int col = 0; col < screen_columns; ++col) {
        page[screen_bytes - row_bytes + col * 2] = ' ';
        page[screen_bytes - row_bytes + col * 2 + 1] = attribute_normal;
    }
}

}  // namespace

uint16_t bios_video_segment()
{
    return current_mode() == 7 ? mono_segment : colour_segment;
}

uint8_t* bios_video_active_page()
{
    return mem_far(bios_video_segment(), uint16_t(active_page() * page_size));
}

TerminalCursor bios_video_cursor()
{
    uint16_t position = mem_peekw(bios_data_segment, cursor_slot(active_page()));
    uint16_t shape = mem_peekw(bios_data_segment, bda_cursor_shape);
    TerminalCursor cursor;
    // The position comes from emulated memory and may hold any byte. Limiting it keeps the
    // teletype's writes inside the page: row 200 becomes 24.
    cursor.row = std::min<int>(reg_high(position), screen_rows - 1);
    cursor.col = std::min<int>(reg_low(position), screen_columns - 1);
    cursor.visible = !(reg_high(shape) & cursor_start_hidden);
    cursor.start = reg_high(shape) & cursor_line_mask;
    cursor.end = reg_low(shape) & cursor_line_mask;
    return cursor;
}

void bios_video_power_on(VideoAdapter installed)
{
    adapter = installed;
    bios_video.pages = pages_of(adapter);
    set_mode(adapter == VideoAdapter::mda ? 7 : 3);
}

// CR, LF (scrolling the whole page at the bottom), BS and BEL act; any other
// byte is drawn in the cell's own attribute and the cursor wraps at the end
// of the row.
void bios_video_teletype(uint8_t character)
{
    uint8_t page_number = active_page();
    uint8_t* page = bios_video_active_page();
    TerminalCursor cursor = bios_video_cursor();
    int row = cursor.row;
    int col = cursor.col;
    switch (character) {
    // The bell leaves without storing the cursor, which has not moved.
    case char_bell: bios_console.bell(); return;
    case char_backspace:
        // Only the cursor moves back, stopping at column 0; the character there is not erased.
        if (col > 0)
            --col;
        break;
    case char_carriage_return: col = 0; break;
    case char_line_feed: ++row; break;
    default:
        // Writes the even byte of the cell only, so the attribute in the odd byte after it stays.
        page[(row * screen_columns + col) * 2] = character;
        if (++col == screen_columns) {
            col = 0;
            ++row;
        }
        break;
    }
    // The row starts at 24 at most and grows by at most one, so one scroll is enough. A character
    // drawn at row 24, column 79 moves the cursor to row 25, column 0; the page scrolls and the
    // cursor ends at row 24, column 0.
    if (row == screen_rows) {
        scroll_page_up(page);
        row = screen_rows - 1;
    }
    mem_pokew(bios_data_segment, cursor_slot(page_number), reg_pair(uint8_t(row), uint8_t(col)));
}

void bios_video_int10(CpuRegs& regs)
{
    // Comes before the function is looked at, so even a call that does nothing else takes the
    // terminal.
    bios_console.take_terminal();
    switch (reg_high(regs.ax)) {
    case 0x00: set_mode(reg_low(regs.ax)); break;
    case 0x01: mem_pokew(bios_data_segment, bda_cursor_shape, regs.cx); break;
    case 0x02: bios_video_set_cursor(reg_high(regs.bx), regs.dx); break;
    case 0x03:
        regs.dx = bios_video_cursor_of(reg_high(regs.bx));
        regs.cx = mem_peekw(bios_data_segment, bda_cursor_shape);
        break;
    case 0x05: select_page(reg_low(regs.ax)); break;
    case 0x0E: bios_video_teletype(reg_low(regs.ax)); break;
    case 0x0F:
        // AH gets the columns and AL the mode, while BL keeps the caller's value below the active
        // page in BH.
        regs.ax = reg_pair(uint8_t(mem_peekw(bios_data_segment, bda_video_columns)), current_mode());
        reg_set_high(regs.bx, active_page());
        break;
    case 0x12: report_ega_info(regs); break;
    default: break;
    }
}
