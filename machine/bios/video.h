// The video BIOS and the text screen of the adapter the PC has.
#pragma once
#include <cstdint>

#include "machine/bios/video_cursor.h"
#include "machine/host/terminal.h"

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr int screen_bytes = screen_columns * screen_rows * 2;
constexpr uint8_t attribute_normal = 0x07;

enum class VideoAdapter : uint8_t { vga, cga, mda };

// The adapter's start-up mode: 3, or 7 on a monochrome adapter.
void bios_video_power_on(VideoAdapter installed);
void bios_video_int10(CpuRegs& regs);
// Teletype output at the active page's cursor, as INT 10h/0Eh.
void bios_video_teletype(uint8_t character);
// The active page: 25 rows of 80 cells, character then attribute.
uint8_t* bios_video_active_page();
uint16_t bios_video_segment();
TerminalCursor bios_video_cursor();
