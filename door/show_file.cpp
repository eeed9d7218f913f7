#include "door/show_file.h"

#include <cstdint>

#include "door/input.h"
#include "door/output.h"
#include "machine/runtime.h"

namespace {

constexpr uint16_t lines_per_page = 22;
constexpr char more_prompt[] = "<N>onstop or <ENTER> for more? ";
constexpr char prompt_erase[] = "\r                               \r";

uint8_t ascii_upper(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
}

// Returns true when the caller chose non-stop.
bool more_prompt_answer()
{
    door_puts(more_prompt);
    bool nonstop = false;
    for (;;) {
        // Other keys are ignored. The loop needs no limit of its own, as door_getc ends the
        // session on lost carrier, inactivity or expired time.
        uint8_t key = ascii_upper(uint8_t(door_getc() & 0xFF));
        if (key == '\r')
            break;
        if (key == 'N') {
            nonstop = true;
            break;
        }
    }
    door_puts(prompt_erase);
    return nonstop;
}

}  // namespace

void door_show_file(const char* path)
{
    DosFile* file = dos_fopen(path, "rt");
    if (!file)
        return;
    uint16_t lines = 0;
    bool nonstop = false;
    for (int c = dos_getc(file); c != dos_eof; c = dos_getc(file)) {
        // A caller who is gone would only have the rest drawn on the local
        // screen before the next key wait ended the session: it ends now.
        if (!door_putc_carried(uint8_t(c)))
            door_end_if_carrier_lost();
        if (c != '\n' || nonstop)
            continue;
        if (++lines == lines_per_page) {
            lines = 0;
            nonstop = more_prompt_answer();
        }
    }
    dos_fclose(file);
}
