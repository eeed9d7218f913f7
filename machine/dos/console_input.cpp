/*
 * Reads one line of input for the program. While the screen is in use the line is built from
 * keyboard codes, with its own echo and erasing; otherwise it comes byte by byte from the
 * process's standard input. Either way the line end is not stored and the buffer ends in a zero.
 */
#include "machine/bios/console_link.h"
#include "machine/bios/keyboard.h"
#include "machine/bios/video.h"
#include "machine/host/process_io.h"
#include "machine/runtime.h"

namespace {

constexpr uint8_t key_backspace = 0x08;
constexpr uint8_t key_enter = 0x0D;

void echo(const char* text)
{
    for (; *text; ++text)
        bios_video_teletype(uint8_t(*text));
}

// Control keys other than Enter and Backspace (and extended keys, which
// carry character 0) are not part of a line.
char* line_from_keyboard(char* buf, size_t size)
{
    size_t length = 0;
    for (;;) {
        uint8_t character = reg_low(bios_keyboard_wait());
        if (character == key_enter) {
            echo("\r\n");
            buf[length] = '\0';
            return buf;
        }
        if (character == key_backspace) {
            if (length > 0) {
                --length;
                // Backspace only moves the cursor, so a space blanks the character and a second
                // Backspace returns to its place.
                echo("\b \b");
            }
        } else if (character >= 0x20) {
            // One byte is kept for the terminator: with size 4, three characters are stored and a
            // fourth rings the bell.
            if (length + 1 < size) {
                buf[length++] = char(character);
                const char shown[] = {char(character), '\0'};
                echo(shown);
            } else {
                bios_console.bell();
            }
        }
    }
}

// What does not fit is read and dropped, so the next call starts on the next line.
char* line_from_stdin(char* buf, size_t size)
{
    machine_board.before_wait();
    size_t length = 0;
    bool any = false;
    for (;;) {
        int c = process_read_stdin_byte();
        if (c == process_input_interrupted) {
            machine_board.service();
            continue;
        }
        if (c == process_input_end) {
            // A last line without a newline is still returned; null means that nothing at all was
            // read.
            if (!any)
                return nullptr;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (length + 1 < size)
            buf[length++] = char(c);
    }
    if (length > 0 && buf[length - 1] == '\r')
        --length;
    buf[length] = '\0';
    return buf;
}

}  // namespace

char* dos_gets(char* buf, size_t size)
{
    if (size == 0)
        return nullptr;
    machine_entry_point();
    bios_console.take_terminal();
    return bios_console.screen_in_use() ? line_from_keyboard(buf, size) : line_from_stdin(buf, size);
}
