// The local ANSI interpreter on any bytes of door output: the cursor stays on
// the screen, a sequence stays within its buffer, the colour within the IBM
// colours, and nothing is written outside the 4000 bytes of the text screen.
#include <cstring>
#include <vector>

#include "door/ansi.h"
#include "door/session.h"
#include "door/status_line.h"
#include "fuzz/fuzz_target.h"
#include "machine/cpu.h"
#include "machine/runtime.h"
#include "machine/testing.h"
#include "pc/multitask.h"
#include "pc/video.h"

namespace {

constexpr size_t screen_bytes = 4000;
constexpr uint32_t video_memory_start = 0xA0000;  // EGA/VGA graphics, MDA and CGA memory
constexpr uint32_t video_memory_end = 0xC0000;

// The door's screen as door_init leaves it.
void start_door_screen()
{
    machine_test_reset();
    multitasker_kind = multitasker_none;
    multitasker_detect();
    video_init();
    ansi_state = 0;
    ansi_saved_row = ansi_saved_col = 1;
    local_fg = 7;
    local_bg = 0;
    status_help_shown = 0;
    door_session = door_session_defaults();
    std::strcpy(door_session.caller_name, "Ann Tester");
    video_fill(1, 1, video_rows, video_columns, ' ', 7);
    video_cursor_move(1, 1);
    door_status_line();
}

// Video memory apart from the screen in use.
std::vector<uint8_t> video_memory_around_screen()
{
    uint32_t screen = uint32_t(video_segment) << 4;
    std::vector<uint8_t> bytes(machine_memory + video_memory_start, machine_memory + screen);
    bytes.insert(bytes.end(), machine_memory + screen + screen_bytes, machine_memory + video_memory_end);
    return bytes;
}

void check_state()
{
    fuzz_check(video_cursor_row() >= 1 && video_cursor_row() <= video_rows && video_cursor_col() >= 1 &&
                   video_cursor_col() <= video_columns,
               "the cursor is on the screen");
    fuzz_check(ansi_state >= 0 && size_t(ansi_state) < sizeof ansi_buf, "the sequence fits its buffer");
    fuzz_check(ansi_saved_row >= 1 && ansi_saved_row <= video_rows && ansi_saved_col >= 1 &&
                   ansi_saved_col <= video_columns,
               "the saved position is on the screen");
    fuzz_check(local_fg >= 0 && local_fg <= 15 && local_bg >= 0 && local_bg <= 15, "the colour is an IBM colour");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    start_door_screen();
    const std::vector<uint8_t> around = video_memory_around_screen();
    int status = machine_test_run([&] {
        for (size_t i = 0; i < size; ++i) {
            ansi_local_putc(data[i]);
            check_state();
        }
    });
    fuzz_check(status == -1, "the interpreter returns");
    fuzz_check(video_memory_around_screen() == around, "nothing is written outside the text screen");
    return 0;
}
